#include "scan/Worker.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "block/Params.h"
#include "exec/Executive.h"
#include "exec/OutputLogging.h"
#include "model/DetectorModel.h"
#include "platform/HostHooks.h"
#include "platform/HostPath.h"
#include "platform/HostSignals.h"
#include "scan/Decode.h"
#include "scan/Results.h"
#include "scan/StartTime.h"

namespace fs = std::filesystem;

namespace qv::scan {

namespace {

// Parameter of From Wave File that names its recording.
constexpr int kWaveFileNameParam = 4;
constexpr const char* kDefaultRecordingName = "c:\\My Recordings\\Soundfile.wav";

std::string ModelRecordingName() {
    RegisterModel();
    ParamTextBuf buf;
    std::string name = ReadParamText(ModelBlock(blk::kFromWaveFile), kWaveFileNameParam, buf);
    return name.empty() ? kDefaultRecordingName : name;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Moves from to a new file at dir/stem + ext, or stem_2 + ext, ... never
// replacing a file; returns the name used, empty on failure.
std::string MoveNoReplace(const std::string& from, const std::string& dir, const std::string& stem,
                          const std::string& ext) {
    for (int n = 1; n < 1000; ++n) {
        const std::string name = n == 1 ? stem + ext : stem + "_" + std::to_string(n) + ext;
        const std::string to = dir + "/" + name;
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return name;
        }
        if (errno == EEXIST) continue;
        // File systems without hard links (FAT, exFAT, some network ones):
        // this worker is the only writer in its folder, so a check before
        // the rename suffices.
        if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK) return {};
        if (::access(to.c_str(), F_OK) == 0) continue;
        if (::rename(from.c_str(), to.c_str()) == 0) return name;
        return {};
    }
    return {};
}

}  // namespace

void ClipSamples(int64_t updateCount, int64_t inFrameSize, int64_t windowSize, int64_t firstRow, int64_t endRow,
                 int64_t& first, int64_t& last) {
    const int64_t row0 = updateCount * inFrameSize - (windowSize - inFrameSize);
    first = row0 + firstRow - kClipChainDelay;
    last = row0 + endRow - 1 - kClipChainDelay;
}

std::string ClipName(int64_t firstSample, const int64_t* startMicros) {
    if (startMicros != nullptr) {
        const int64_t us = *startMicros + static_cast<int64_t>(std::llround(SampleSeconds(firstSample) * 1e6));
        return CompactTime(us);
    }
    char text[64];
    const double s = SampleSeconds(firstSample);
    std::snprintf(text, sizeof text, "%c%011.3fs", s < 0 ? '-' : '+', std::fabs(s));
    return text;
}

std::vector<std::string> WorkerArgs(const WorkerTask& t) {
    return {kWorkerFlag, std::to_string(t.parentPid), t.recording, t.absPath, t.key, t.workDir,
            std::to_string(t.channel), t.timeZone, t.timestamps ? "1" : "0"};
}

bool ParseWorkerArgs(int argc, const char* const* argv, WorkerTask& t) {
    if (argc != 10 || std::strcmp(argv[1], kWorkerFlag) != 0) return false;
    t.parentPid = std::atoi(argv[2]);
    t.recording = argv[3];
    t.absPath = argv[4];
    t.key = argv[5];
    t.workDir = argv[6];
    t.channel = std::atoi(argv[7]);
    t.timeZone = argv[8];
    t.timestamps = std::strcmp(argv[9], "1") == 0;
    return true;
}

int RunWorker(const WorkerTask& task) {
    if (task.parentPid > 0) {
        // Never outlive the scan: killed with it, even by kill -9.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != task.parentPid) return 3;
    }
    RecordingResult result;
    result.recording = task.recording;
    result.absPath = task.absPath;
    result.key = task.key;
    const std::string resultPath = task.workDir + "/result.tsv";
    const std::string clipDir = task.workDir + "/clips";

    auto finish = [&](bool ok, const std::string& reason) {
        result.ok = ok;
        result.reason = reason;
        struct rusage usage {};
        if (::getrusage(RUSAGE_SELF, &usage) == 0) result.peakKiB = usage.ru_maxrss;
        std::string error;
        if (ok) {
            const std::string labels = clipDir + "/" + BaseName(task.key) + ".labels.txt";
            if (!WriteFileAtomic(labels, AudacityLabels(result), error)) {
                result.ok = false;
                result.reason = error;
            }
        }
        if (!WriteFileAtomic(resultPath, SerializeResult(result), error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        if (!result.ok) std::fprintf(stderr, "%s\n", result.reason.c_str());
        return result.ok ? 0 : 1;
    };

    std::error_code ec;
    fs::create_directories(task.workDir + "/temp/Calls", ec);
    if (!ec) fs::create_directories(clipDir, ec);
    if (ec || ::chdir(task.workDir.c_str()) != 0) return finish(false, "cannot prepare work folder " + task.workDir);

    std::string error;
    SourceOptions options;
    options.channel = task.channel;
    std::unique_ptr<RecordingSource> source = RecordingSource::Open(task.absPath, options, error);
    if (!source) return finish(false, error);
    const AudioInfo info = source->Info();
    result.duration = info.rate > 0 ? static_cast<double>(info.frames) / info.rate : 0.0;
    result.samples = info.outFrames;
    result.format = info.formatName;
    result.rate = info.rate;
    result.channels = info.channels;

    if (task.timestamps) {
        TimeZone tz;
        if (!ParseTimeZone(task.timeZone, tz, error)) return finish(false, error);
        if (auto guano = ReadGuano(task.absPath)) {
            if (auto t = StartFromGuano(*guano, tz)) {
                result.start = t;
                result.startSource = "guano";
            }
        }
        if (!result.start) {
            if (auto t = StartFromName(BaseName(task.recording), tz)) {
                result.start = t;
                result.startSource = "name";
            }
        }
    }

    // The model's recording, as the detector resolves it here.
    const std::string recordingHost = HostPath(ModelRecordingName());
    std::unique_ptr<RecordingSource> first = std::move(source);
    host::MountSource(recordingHost, [&]() -> std::unique_ptr<host::ByteSource> {
        std::unique_ptr<RecordingSource> s = first ? std::move(first) : RecordingSource::Open(task.absPath, options, error);
        return s;
    });

    std::string clipError;
    const std::string clipPrefix = "clips/" + task.key + "/";
    host::SetClipObserver([&](const host::ClipWritten& c) {
        Detection d;
        ClipSamples(c.updateCount, c.inFrameSize, c.windowSize, c.firstRow, c.endRow, d.firstSample, d.lastSample);
        d.peak = c.peak;
        const int64_t* start = result.start ? &*result.start : nullptr;
        const std::string name = MoveNoReplace(c.hostPath, clipDir, ClipName(d.firstSample, start), ".wav");
        if (name.empty()) {
            if (clipError.empty()) clipError = "cannot move clip " + c.hostPath + ": " + std::strerror(errno);
            return;
        }
        d.clip = clipPrefix + name;
        result.detections.push_back(std::move(d));
    });
    int64_t logLines = 0;
    host::SetLogObserver([&](const host::LogWritten& line) {
        LevelLine l;
        l.line = logLines++;
        l.db = line.count > 0 ? line.values[0] : std::nan("");
        result.levels.push_back(l);
    });

    char finalTime[64];
    std::snprintf(finalTime, sizeof finalTime, "%.17g",
                  static_cast<double>(info.outFrames + kTailSamples) / kDetectorRate);
    const char* argv[] = {"quelvarn5", finalTime, nullptr};

    char* messages = nullptr;
    size_t messagesSize = 0;
    std::FILE* err = ::open_memstream(&messages, &messagesSize);
    if (err == nullptr) return finish(false, "out of memory");
    const auto t0 = std::chrono::steady_clock::now();
    int status;
    int stopSignal;
    {
        Executive exec(DetectorModelOps(), OutputLoggingOps(), stdout, err);
        status = exec.Run(2, argv);
        stopSignal = exec.StopSignal();
    }
    if (stopSignal != 0) {
        // Stopped part way: no result at all, so that the scan does the
        // recording again next time; the scan sees how it ended.
        host::ClearHooks();
        host::RaiseDefault(stopSignal);
        return 128 + stopSignal;
    }
    result.runSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fclose(err);
    std::string message = messages ? std::string(messages, messagesSize) : std::string();
    std::free(messages);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    const std::string sourceError = LastSourceError();
    host::ClearHooks();

    if (status != 0) {
        if (message.empty()) message = "the detector ended with status " + std::to_string(status);
        if (!sourceError.empty()) message += ": " + sourceError;
        return finish(false, message);
    }
    if (!clipError.empty()) return finish(false, clipError);
    return finish(true, "");
}

}  // namespace qv::scan
