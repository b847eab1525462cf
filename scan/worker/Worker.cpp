#include "scan/worker/Worker.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "block/Params.h"
#include "exec/Executive.h"
#include "exec/OutputLogging.h"
#include "model/DetectorModel.h"
#include "platform/HostFile.h"
#include "platform/HostHooks.h"
#include "platform/HostIo.h"
#include "platform/HostProcess.h"
#include "platform/HostSystem.h"
#include "platform/HostPath.h"
#include "platform/HostSignals.h"
#include "platform/RoundedMath.h"
#include "scan/audio/ClipPicture.h"
#include "scan/audio/Decode.h"
#include "scan/core/Files.h"
#include "scan/audio/Score.h"
#include "scan/audio/Metadata.h"
#include "scan/core/StartTime.h"
#include "scan/journal/Record.h"
#include "scan/tables/Tables.h"

namespace fs = std::filesystem;

namespace qv::scan {

namespace {

constexpr const char* kDefaultRecordingName = "c:\\My Recordings\\Soundfile.wav";

// The same for every recording: read from the model once per worker, as
// registering it costs as much as a short recording's run.
const std::string& ModelRecordingName() {
    static const std::string name = [] {
        RegisterModel();
        ParamTextBuf buf;
        std::string text = ReadParamText(ModelBlock(blk::kFromWaveFile), facts::kRecordingNameParam, buf);
        return text.empty() ? std::string(kDefaultRecordingName) : text;
    }();
    return name;
}

// Moves from to a new file at dir/stem + ext, or stem_2 + ext, ... never
// replacing a file; returns the name used, empty on failure.
std::string MoveNoReplace(const std::string& from, const std::string& dir, const std::string& stem,
                          const std::string& ext, std::string* error) {
    for (int n = 1; n < 1000; ++n) {
        const std::string name = n == 1 ? stem + ext : stem + "_" + std::to_string(n) + ext;
        switch (host::ClaimName(from, dir + "/" + name)) {
            case host::Claim::kClaimed: return name;
            case host::Claim::kExists: continue;
            case host::Claim::kFailed:
                if (error) *error = host::LastErrorText();
                return {};
        }
    }
    if (error) *error = "no free name";
    return {};
}

// The score of a clip the detector wrote (a 16-bit wave file); left
// unscored when it cannot be read.
void ScoreClipFile(const std::string& path, Detection& d) {
    SF_INFO info{};
    SoundFile file = SoundFile::Open(path, info);
    SNDFILE* f = file.get();
    if (f == nullptr) return;
    std::vector<int16_t> samples(static_cast<size_t>(std::max<sf_count_t>(info.frames, 0)) *
                                 static_cast<size_t>(std::max(info.channels, 1)));
    const sf_count_t got = sf_read_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    file.reset();
    if (info.channels != 1 || got <= 0) return;
    const ClipScore c = ScoreClip(samples.data(), static_cast<size_t>(got));
    d.score = c.score;
    d.snrDb = c.snrDb;
    d.modulationHz = c.modulationHz;
}

// The stream the detector reads, passed through while the audio done is
// told to the scan now and then (a few times a second at most).
class ProgressSource : public host::ByteSource {
public:
    ProgressSource(std::unique_ptr<host::ByteSource> inner, int fd) : inner_(std::move(inner)), fd_(fd) {}
    ~ProgressSource() override { Tell(true); }
    uint64_t Size() const override { return inner_->Size(); }
    long long ReadAt(uint64_t pos, void* buf, size_t n) override {
        const long long got = inner_->ReadAt(pos, buf, n);
        if (got > 0) {
            done_ = std::max(done_, pos + static_cast<uint64_t>(got));
            Tell(false);
        }
        return got;
    }

private:
    void Tell(bool last) {
        if (fd_ < 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (!last && now - told_ < std::chrono::milliseconds(200)) return;
        told_ = now;
        const uint64_t header = kWaveHeaderSize;
        host::WriteProgress(fd_, static_cast<int64_t>(done_ > header ? (done_ - header) / 2 : 0),
                            static_cast<int64_t>(Size() > header ? (Size() - header) / 2 : 0));
    }

    std::unique_ptr<host::ByteSource> inner_;
    int fd_;
    uint64_t done_ = 0;
    std::chrono::steady_clock::time_point told_{};
};

}  // namespace

void ClipSamples(int64_t updateCount, int64_t inFrameSize, int64_t windowSize, int64_t firstRow, int64_t endRow,
                 int64_t& first, int64_t& last) {
    const int64_t row0 = updateCount * inFrameSize - (windowSize - inFrameSize);
    first = row0 + firstRow - facts::kClipDelay;
    last = row0 + endRow - 1 - facts::kClipDelay;
}

std::string ClipName(int64_t firstSample, const int64_t* startMicros) {
    if (startMicros != nullptr) {
        const int64_t us = *startMicros + static_cast<int64_t>(std::llround(SampleSeconds(firstSample) * 1e6));
        const std::string name = CompactTime(us);
        if (!name.empty()) return name;  // past the year 9999: named by offset
    }
    char text[64];
    const double s = SampleSeconds(firstSample);
    std::snprintf(text, sizeof text, "%c%011.3fs", s < 0 ? '-' : '+', std::fabs(s));
    return text;
}

namespace {

// The task's text fields, by their key in the task's text.
constexpr std::pair<std::string_view, std::string WorkerTask::*> kTaskText[] = {
    {"recording", &WorkerTask::recording}, {"path", &WorkerTask::absPath},      {"key", &WorkerTask::key},
    {"work_dir", &WorkerTask::workDir},    {"clip_dir", &WorkerTask::clipDir}, {"timezone", &WorkerTask::timeZone},
};
constexpr std::pair<std::string_view, int WorkerTask::*> kTaskNumbers[] = {
    {"parent_pid", &WorkerTask::parentPid},
    {"channel", &WorkerTask::channel},
    {"progress_fd", &WorkerTask::progressFd},
};

// One line of a task into it; false, saying why, when it cannot be read.
bool ReadTaskLine(const RecordLine& l, WorkerTask& t, std::string* error) {
    for (const auto& [name, field] : kTaskText) {
        if (l.key == name) return l.Text(0, t.*field, error);
    }
    int64_t n = 0;
    for (const auto& [name, field] : kTaskNumbers) {
        if (l.key != name) continue;
        if (!l.Int(0, n, error, -1, 1 << 30)) return false;
        t.*field = static_cast<int>(n);
        return true;
    }
    if (l.key == "timestamps") {
        if (!l.Int(0, n, error, 0, 1)) return false;
        t.timestamps = n == 1;
    } else if (l.key == "note") {
        return l.Text(0, t.notes.emplace_back(), error);
    } else if (l.key == "file") {
        if (!l.FieldCount({5}, error) || !l.Identity(0, t.file, error)) return false;
        t.haveFile = true;
    }
    return true;
}

}  // namespace

std::string SerializeTask(const WorkerTask& t) {
    RecordWriter w("");
    for (const auto& [name, field] : kTaskNumbers) w.Line(name).Int(t.*field);
    for (const auto& [name, field] : kTaskText) w.Line(name).Text(t.*field);
    w.Line("timestamps").Int(t.timestamps ? 1 : 0);
    if (t.haveFile) w.Line("file").Identity(t.file);
    for (const std::string& n : t.notes) w.Line("note").Text(n);
    return w.Finish();
}

bool ParseTask(std::string_view text, WorkerTask& out, std::string* error) {
    std::vector<RecordLine> lines;
    if (!SplitRecord(text, "", lines, error)) return false;
    WorkerTask t;
    for (const RecordLine& l : lines) {
        if (!ReadTaskLine(l, t, error)) return false;
    }
    const std::pair<const std::string*, const char*> needed[] = {
        {&t.absPath, "path"}, {&t.key, "key"}, {&t.workDir, "work_dir"}, {&t.clipDir, "clip_dir"}};
    for (const auto& [value, name] : needed) {
        if (value->empty()) return Fail(error, std::string("no ") + name);
    }
    out = std::move(t);
    return true;
}

namespace {

// What a result takes from its task, whatever the worker said.
void StampTask(const WorkerTask& task, RecordingResult& result) {
    result.recording = task.recording;
    result.absPath = task.absPath;
    result.key = task.key;
    // The options are the task's own fields: the task carries them once.
    result.options = ResultOptions{task.timeZone, task.channel, task.timestamps};
    result.unreadOptions.clear();
    result.file = task.file;
    result.haveFile = task.haveFile;
}

// Where the recording started, from what the file and its name say:
// GUANO, then an AudioMoth comment, then the name (in the task's zone).
// False only when the zone itself cannot be read.
bool ReadStartTime(const WorkerTask& task, RecordingResult& result, std::string* error) {
    TimeZone tz;
    if (!ParseTimeZone(task.timeZone, tz, error)) return false;
    // A time that the zone skips or repeats is read one way; the note says
    // which, in scan.log.
    std::string note;
    if (auto guano = ReadGuano(task.absPath)) {
        if (auto at = PositionFromGuano(*guano)) result.position = std::make_pair(at->latitude, at->longitude);
        if (auto t = StartFromGuano(*guano, tz, &note)) {
            result.start = t;
            result.startSource = "guano";
        }
    }
    if (!result.start) {
        if (auto comment = ReadComment(task.absPath)) {
            if (auto t = StartFromAudioMothComment(*comment)) {
                result.start = t;
                result.startSource = "comment";
            }
        }
    }
    if (!result.start) {
        if (auto t = StartFromName(BaseName(task.recording), tz, &note)) {
            result.start = t;
            result.startSource = "name";
            // Read again in another zone: a name that carries its zone
            // gives the same instant.
            TimeZone other;
            other.offsetMinutes = tz.name.empty() ? tz.offsetMinutes + 60 : 60;
            result.startZoneAssumed = StartFromName(BaseName(task.recording), other) != t;
        }
    }
    if (result.start && !note.empty()) result.notes.push_back("start time: " + note);
    return true;
}

// The frames of the recording's last hour that no hourly line covers: their
// mean level is the recording's last, partial level.
class PartialHour {
public:
    explicit PartialHour(int64_t samples) : frames_((samples + facts::kFrameSize - 1) / facts::kFrameSize) {}
    // Each frame's energy sum, in order, as the detector's level buffer takes it.
    void Add(double frameEnergySum) {
        const int64_t f = seen_++;
        if (f >= frames_) return;  // the silence after the recording
        if (f % facts::kHourlySteps == 0) sum_ = 0.0;
        sum_ += frameEnergySum;
    }
    // Formed as the hourly line forms its mean: a sum over the frames,
    // scaled to one sample, in decibels. None when the recording ends on a
    // whole hour or was not run to its end.
    std::optional<LevelLine> Level() const {
        const int64_t partial = frames_ % facts::kHourlySteps;
        if (partial == 0 || seen_ < frames_) return std::nullopt;
        LevelLine l;
        l.line = frames_ / facts::kHourlySteps + 1;
        const double mean = sum_ / static_cast<double>(partial * facts::kFrameSize);
        l.db = mean > 0.0 ? 10.0 * rounded::Log10(mean) : -std::numeric_limits<double>::infinity();
        l.seconds = static_cast<double>(partial * facts::kFrameSize) / facts::kSampleRate;
        return l;
    }

private:
    int64_t frames_;
    int64_t seen_ = 0;
    double sum_ = 0.0;
};

}  // namespace

WorkerOutcome ReadOutcome(const WorkerTask& task, const host::ExitStatus& status, bool scanStopping) {
    WorkerOutcome out;
    RecordingResult& result = out.result;
    std::string text;
    const bool exited = status.exited;
    // The work folder outlives its recordings: a result of another one
    // (left when this one could not write its own) is no result.
    const bool haveResult = ReadWholeFile(task.workDir + "/result.tsv", text) && ParseResult(text, result) &&
                            result.key == task.key && result.absPath == task.absPath;
    const bool cleanExit = exited && (status.code == 0 || status.code == 1);
    if (scanStopping && !(exited && status.code == 0 && haveResult && result.Usable())) {
        out.stopped = true;
        return out;
    }
    if (!haveResult || !cleanExit) {
        result = RecordingResult{};
        std::string reason;
        if (ReadWholeFile(task.workDir + "/stderr.txt", text)) {
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            const size_t nl = text.find_last_of('\n');
            reason = nl == std::string::npos ? text : text.substr(nl + 1);
        }
        if (!exited) {
            const std::string sig = "the worker died of " + status.death;
            reason = reason.empty() ? sig : sig + ": " + reason;
        } else if (status.code == kWorkerParentGone) {
            reason = "the worker found its scan gone";
        } else if (reason.empty() || cleanExit) {
            reason = "the worker ended with status " + std::to_string(status.code) +
                     (reason.empty() ? "" : ": " + reason);
        }
        result.outcome = Outcome::kFailed;
        result.reason = reason;
    }
    StampTask(task, result);
    if (!result.Usable()) {
        result.detections.clear();
        result.levels.clear();
    }
    return out;
}

int RunWorker(const WorkerTask& task) {
    // Never outlive the scan: killed with it, even by kill -9.
    if (task.parentPid > 0 && !host::TieToParent(task.parentPid)) return kWorkerParentGone;
    RecordingResult result;
    StampTask(task, result);
    result.notes = task.notes;
    const std::string resultPath = task.workDir + "/result.tsv";
    const std::string& clipDir = task.clipDir;

    auto finish = [&](Outcome outcome, const std::string& reason) {
        result.outcome = outcome;
        result.reason = reason;
        result.peakKiB = host::PeakMemoryKiB();
        std::string error;
        if (result.Usable()) {
            const std::string labels = clipDir + "/" + BaseName(task.key) + ".labels.txt";
            // Made durable with the clips, when the scan commits them.
            if (!host::WriteFileReplacing(labels, AudacityLabels(result), &error, false)) {
                result.outcome = Outcome::kFailed;
                result.reason = error;
            }
        }
        // The scan's to read, and to write again where it counts.
        if (!host::WriteFileReplacing(resultPath, SerializeResult(result), &error, false)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        if (!result.reason.empty()) std::fprintf(stderr, "%s\n", result.reason.c_str());
        return result.Usable() ? 0 : 1;
    };

    std::error_code ec;
    fs::create_directories(host::FsPath(task.workDir + "/temp/Calls"), ec);
    if (!ec && !fs::create_directory(host::FsPath(clipDir), ec)) ec = std::make_error_code(std::errc::file_exists);
    if (ec || !host::ChangeDirectory(task.workDir)) {
        return finish(Outcome::kFailed, "cannot prepare work folder " + task.workDir);
    }

    std::string error;
    SourceOptions options;
    options.channel = task.channel;
    std::unique_ptr<RecordingSource> source = RecordingSource::Open(task.absPath, options, &error);
    if (!source) return finish(Outcome::kFailed, error);
    const AudioInfo info = source->Info();
    std::shared_ptr<const ReadReport> report = source->SharedReport();
    result.duration = info.rate > 0 ? static_cast<double>(info.frames) / info.rate : 0.0;
    result.secondsRead = result.duration;
    result.samples = info.outFrames;
    result.format = info.formatName;
    result.rate = info.rate;
    result.channels = info.channels;

    if (task.timestamps && !ReadStartTime(task, result, &error)) return finish(Outcome::kFailed, error);

    // The model's recording, as the detector resolves it here.
    const std::string recordingHost = HostPath(ModelRecordingName());
    std::unique_ptr<RecordingSource> first = std::move(source);
    host::MountSource(recordingHost, [&]() -> std::unique_ptr<host::ByteSource> {
        std::unique_ptr<host::ByteSource> s;
        if (first) {
            s = std::move(first);
        } else {
            std::unique_ptr<RecordingSource> again = RecordingSource::Open(task.absPath, options, &error);
            if (again) report = again->SharedReport();
            s = std::move(again);
        }
        if (!s) return s;
        return std::make_unique<ProgressSource>(std::move(s), task.progressFd);
    });

    std::string clipError;
    const std::string clipPrefix = "clips/" + task.key + "/";
    host::SetSyncLeftToHost(true);
    host::SetEndWhenSettled(true);
    host::SetStopLeftToHost(true);
    host::SetClipObserver([&](const host::ClipWritten& c) {
        Detection d;
        ClipSamples(c.updateCount, c.inFrameSize, c.windowSize, c.firstRow, c.endRow, d.firstSample, d.lastSample);
        d.peak = c.peak;
        if (d.firstSample >= info.outFrames) {
            // All of it lies past the end: the detector's own silence.
            ++result.pastEnd;
            host::RemoveFile(c.hostPath);
            return;
        }
        const int64_t* start = result.start ? &*result.start : nullptr;
        std::string moveError;
        const std::string name = MoveNoReplace(c.hostPath, clipDir, ClipName(std::max<int64_t>(d.firstSample, 0), start),
                                               ".wav", &moveError);
        if (name.empty()) {
            if (clipError.empty()) clipError = "cannot move clip " + c.hostPath + ": " + moveError;
            return;
        }
        d.clip = clipPrefix + name;
        ScoreClipFile(clipDir + "/" + name, d);
        // The review page's picture, made here where the scan runs in
        // parallel rather than by the page at the end; one that fails is
        // made by the page.
        WriteSpectrogramPng(clipDir + "/" + name, clipDir + "/" + name + ".png", facts::kBandLowHz,
                            facts::kBandHighHz, nullptr);
        result.detections.push_back(std::move(d));
    });
    host::SetHeldCallObserver([&](int64_t n) { result.heldCalls += n; });
    PartialHour lastHour(info.outFrames);
    host::SetFrameLevelObserver([&](double frameEnergySum) { lastHour.Add(frameEnergySum); });
    int64_t logLines = 0;
    host::SetLogObserver([&](const host::LogWritten& line) {
        LevelLine l;
        l.line = logLines++;
        l.db = line.count > 0 ? line.values[0] : std::nan("");
        result.levels.push_back(l);
    });

    char finalTime[64];
    std::snprintf(finalTime, sizeof finalTime, "%.17g",
                  static_cast<double>(info.outFrames + kTailSamples) / facts::kSampleRate);
    const char* argv[] = {"quelvarn5", finalTime, nullptr};

    // The detector's messages, kept to give the reason of a failure.
    std::FILE* err = host::OpenStream("messages.txt", "w+b");
    if (err == nullptr) return finish(Outcome::kFailed, "cannot write in work folder " + task.workDir);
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
    std::string message;
    {
        std::rewind(err);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, err)) > 0) message.append(buf, n);
        std::fclose(err);
    }
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    const std::string sourceError = report->error;
    host::ClearHooks();

    if (status != 0) {
        if (message.empty()) message = "the detector ended with status " + std::to_string(status);
        if (!sourceError.empty()) message += ": " + sourceError;
        return finish(Outcome::kFailed, message);
    }
    if (!clipError.empty()) return finish(Outcome::kFailed, clipError);
    if (auto l = lastHour.Level()) result.levels.push_back(*l);
    const ReadReport read = *report;
    if (read.partial) {
        // What was read stands; what the file could not give was scanned as
        // silence, so every detection keeps its true time.
        result.secondsRead = read.secondsRead;
        std::string reason = read.reason.empty() ? "the file could not be read whole" : read.reason;
        char missing[96];
        if (read.secondsMissing > 0) {
            std::snprintf(missing, sizeof missing, "; %.3f s missing, scanned as silence", read.secondsMissing);
            reason += missing;
        }
        return finish(Outcome::kPartial, reason);
    }
    return finish(Outcome::kOk, "");
}

std::string TaskLine(const WorkerTask& task) { return EscapeField(SerializeTask(task)); }

bool ParseTaskLine(std::string_view line, WorkerTask& task, std::string* error) {
    std::string text;
    return UnescapeField(line, text, error) && ParseTask(text, task, error);
}

namespace {

// One line of standard input, without its end; false at the end of input.
bool ReadLine(std::string& line) {
    line.clear();
    char buf[1024];
    while (std::fgets(buf, sizeof buf, stdin) != nullptr) {
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
    }
    return !line.empty();
}

}  // namespace

int WorkerMain(int argc, const char* const* argv) {
    if (argc != 4 || std::strcmp(argv[1], kWorkerFlag) != 0 || std::strcmp(argv[2], kTasksFlag) != 0) return 2;
    // Where each task's end is told, whatever the task says.
    char* end = nullptr;
    const long channel = std::strtol(argv[3], &end, 10);
    if (end == argv[3] || *end != '\0' || channel < 0 || channel > INT32_MAX) return 2;
    WorkerTask task;
    // The detector's own start-up (its tables, the model's stores) is paid
    // once here, not once per recording.
    std::string line;
    while (ReadLine(line)) {
        int code = 2;
        if (ParseTaskLine(line, task)) {
            // Each recording's messages start a file of their own, as they
            // would from a worker of its own.
            if (!host::RedirectErrors(task.workDir + "/stderr.txt")) return 2;
            task.progressFd = static_cast<int>(channel);
            code = RunWorker(task);
            if (code == kWorkerParentGone) return code;
        } else {
            std::fprintf(stderr, "unreadable task\n");
        }
        std::fflush(stderr);
        host::ReportTaskDone(static_cast<int>(channel), code);
    }
    return 0;
}

}  // namespace qv::scan
