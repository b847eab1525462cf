/*
 * Runs a model from the command line to the exit status. Run rejects bad arguments before the
 * model is touched, then calls RunModel with the stop signals installed around it. RunModel
 * registers and initialises the model, starts the log, and loops over OneStep until the final
 * time, a stop request, a signal or an error; RunEnd then saves the log and picks the status.
 * OneStep ends the loop through stopExecution_, and an overrunCount_ left above zero tells RunEnd
 * that a step was re-entered.
 */
#include "exec/Executive.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "block/NonFinite.h"
#include "exec/SampleTimeEngine.h"
#include "platform/HostSignals.h"

namespace qv {

namespace {

constexpr double kEps = 2.220446049250313e-16;

bool OnlySpaceLeft(const char* s) {
    while (*s != '\0') {
        // The cast keeps bytes above 127 from reaching isspace as negative values, which is
        // undefined.
        if (!std::isspace(static_cast<unsigned char>(*s))) return false;
        ++s;
    }
    return true;
}

// A number followed by nothing but white space (as "%lf%1s" with exactly one
// conversion). NaN is no usable time and is refused.
bool ParseFinalTime(const char* s, double& out) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s, &end);
    if (end == s || !OnlySpaceLeft(end)) return false;
    if (std::isnan(v) || v < 0.0) return false;
    out = v;
    return true;
}

// An integer followed by nothing but white space (as "%d%1s"), range-checked
// without overflow.
bool ParsePort(const char* s, int& out) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s, &end, 10);
    if (end == s || !OnlySpaceLeft(end)) return false;
    if (errno == ERANGE || v < 256 || v > 65535) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
    CommandLine cl;
    if (argc > 3) return cl;
    if (argc >= 2) {
        if (!ParseFinalTime(argv[1], cl.finalTime)) return cl;
        cl.haveFinalTime = true;
    }
    if (argc == 3 && !ParsePort(argv[2], cl.port)) return cl;
    cl.ok = true;
    return cl;
}

void PrintUsage(std::FILE* out) {
    std::fprintf(out, "usage: %s [finaltime] [TCPport]\n", kModelName);
    std::fprintf(out, "arguments:\n");
    std::fprintf(out, "  finaltime - overrides final time specified in Tarvomyn (0 for no limit)\n");
    std::fprintf(out, "  ExternModeTCPport - overrides 17725 default port, valid range 256 to 65535");
    std::fflush(out);
}

void Executive::OneStep() {
    const int previous = overrunCount_++;
    // Entered while another step is in progress: the count is deliberately not lowered here, so it
    // stays above zero and RunEnd reports the overrun.
    if (previous != 0) {
        stopExecution_ = true;
        return;
    }
    if (root_->errorStatus != nullptr) {
        stopExecution_ = true;
        // Lowered on this path too, or RunEnd would report an overrun instead of the error status.
        --overrunCount_;
        return;
    }
    ModelInfo* info = root_->modelInfo;
    info->nextBaseTime = NextBaseHitTime();
    model_.ModelOutputs(0);
    // Logged between outputs and update, so the recorded states still belong to the current time.
    logging_.Step(root_);
    model_.ModelUpdate(0);
    UpdateSampleHits(root_);
    if (root_->samplePeriods[0] == 0.0) info->rateTime[0] = info->nextBaseTime;
    --overrunCount_;
}

int Executive::Run(int argc, const char* const* argv) {
    stopSignal_ = 0;
    const CommandLine cl = ParseCommandLine(argc, argv);
    if (!cl.ok) {
        PrintUsage(out_);
        return 1;
    }
    host::InstallStopSignals();
    const int status = RunModel(cl);
    // A signal that came during the run end still ends the process by it.
    stopSignal_ = host::PendingStopSignal();
    host::RemoveStopSignals();
    return status;
}

bool Executive::SignalledToStop() {
    stopSignal_ = host::PendingStopSignal();
    return stopSignal_ != 0;
}

int Executive::RunModel(const CommandLine& cl) {
    InitNonFinite();
    root_ = model_.RegisterModel();
    ModelInfo* info = root_->modelInfo;
    // Must precede the start of logging, which sizes its buffers from the final time. An explicit
    // 0 also replaces the model's own value and lifts the limit.
    if (cl.haveFinalTime) info->finalTime = cl.finalTime;
    model_.InitModelSizes();
    model_.InitModelSampleTimes();

    if (const char* e = InitSampleTimeEngine(root_)) {
        std::fprintf(err_, "Failed to initialize sample time engine: %s\n", e);
        return 1;
    }
    info->solverName = "FixedStepDiscrete";

    if (const char* e = logging_.Start(root_, "rt_")) {
        std::fprintf(err_, "Error starting data logging: %s\n", e);
        return 1;
    }

    model_.ModelStart();
    if (root_->errorStatus != nullptr) stopExecution_ = true;

    while (!stopExecution_) {
        // A stop signal ends the run between steps, like the stop file.
        if (SignalledToStop()) break;
        const double t = info->rateTime[0];
        // The margin is relative, so rounding in t adds no extra step: for a final time of 10, t =
        // 9.999999999999998 leaves about 1.8e-15, within t * kEps = 2.2e-15. The step at the final
        // time itself still runs.
        if (info->finalTime != 0.0 && info->finalTime - t <= t * kEps) {
            if (!stopExecution_ && info->stopRequested == 0) OneStep();
            break;
        }
        OneStep();
        if (info->stopRequested != 0) break;
    }
    return RunEnd();
}

int Executive::RunEnd() {
    // Comes before the checks so that a run ended by an error keeps its recorded steps.
    logging_.Stop("quelvarn5.vqx", root_);
    if (overrunCount_ != 0) {
        std::fprintf(err_, "%s: ISR overrun - base sampling rate is too fast\n", kModelName);
        return 1;
    }
    if (root_->errorStatus != nullptr) {
        std::fprintf(err_, "%s\n", root_->errorStatus);
        return 1;
    }
    model_.ModelTerminate();
    return 0;
}

}  // namespace qv
