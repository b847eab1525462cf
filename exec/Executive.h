// Program entry logic: command line, start-up, the run loop and the run end.
// Streams and the model are passed in so that the whole run can be driven by
// tests with models of their own.
#pragma once

#include <cstdio>

#include "block/ModelOps.h"

namespace qv {

inline constexpr const char* kModelName = "quelvarn5";
inline constexpr int kDefaultPort = 17725;

struct CommandLine {
    bool ok = false;
    bool haveFinalTime = false;
    double finalTime = 0.0;
    int port = kDefaultPort;
};

// Applies the acceptance rules to argv[1..argc-1].
CommandLine ParseCommandLine(int argc, const char* const* argv);

void PrintUsage(std::FILE* out);

class Executive {
public:
    Executive(const ModelOps& model, const LoggingOps& logging, std::FILE* out, std::FILE* err)
        : model_(model), logging_(logging), out_(out), err_(err) {}

    // The whole run; returns the exit status. SIGINT, SIGTERM and SIGHUP
    // during the run end it as the stop file does (after the step in
    // progress, blocks terminated normally); StopSignal then tells which
    // signal it was, and the caller ends the process by it (RaiseDefault in
    // platform/HostSignals.h) so that its parent sees the signal.
    int Run(int argc, const char* const* argv);

    // The stop signal that arrived during the last Run, or 0.
    int StopSignal() const { return stopSignal_; }

    // One base step, guarded against re-entry.
    void OneStep();

    ModelRecord* Root() const { return root_; }

private:
    int RunEnd();
    int RunModel(const CommandLine& cl);
    bool SignalledToStop();

    ModelOps model_;
    LoggingOps logging_;
    std::FILE* out_;
    std::FILE* err_;
    ModelRecord* root_ = nullptr;
    bool stopExecution_ = false;
    int overrunCount_ = 0;
    int stopSignal_ = 0;
};

}  // namespace qv
