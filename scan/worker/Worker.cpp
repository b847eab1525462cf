#include "scan/worker/Worker.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/HostFile.h"
#include "platform/HostIo.h"
#include "platform/HostProcess.h"
#include "platform/HostSystem.h"
#include "platform/HostSignals.h"
#include "scan/audio/ClipPicture.h"
#include "scan/audio/Decode.h"
#include "scan/core/Files.h"
#include "scan/audio/Score.h"
#include "scan/audio/Metadata.h"
#include "scan/core/StartTime.h"
#include "scan/detect/DetectorSession.h"
#include "scan/tables/Tables.h"

namespace fs = std::filesystem;

namespace qv::scan {

namespace {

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

}  // namespace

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
constexpr std::pair<const char*, std::string WorkerTask::*> kTaskText[] = {
    {"recording", &WorkerTask::recording}, {"path", &WorkerTask::absPath},       {"key", &WorkerTask::key},
    {"work_dir", &WorkerTask::workDir},    {"clip_dir", &WorkerTask::clipDir},  {"timezone", &WorkerTask::timeZone},
    {"options", &WorkerTask::options},
};
constexpr std::pair<const char*, int WorkerTask::*> kTaskNumbers[] = {
    {"parent_pid", &WorkerTask::parentPid},
    {"channel", &WorkerTask::channel},
    {"progress_fd", &WorkerTask::progressFd},
};

}  // namespace

std::string SerializeTask(const WorkerTask& t) {
    std::ostringstream o;
    for (const auto& [name, field] : kTaskNumbers) o << name << '\t' << t.*field << '\n';
    for (const auto& [name, field] : kTaskText) o << name << '\t' << EscapeField(t.*field) << '\n';
    o << "timestamps\t" << (t.timestamps ? 1 : 0) << '\n';
    if (t.haveFile) {
        o << "file\t" << t.file.size << '\t' << t.file.mtimeNs << '\t' << t.file.device << '\t' << t.file.inode << '\t'
          << t.file.hash << '\n';
    }
    for (const std::string& n : t.notes) o << "note\t" << EscapeField(n) << '\n';
    o << "end\n";
    return o.str();
}

bool ParseTask(const std::string& text, WorkerTask& t) {
    t = WorkerTask{};
    std::istringstream in(text);
    std::string line;
    bool ended = false;
    while (std::getline(in, line)) {
        if (line == "end") {
            ended = true;
            break;
        }
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) return false;
        const std::string k = line.substr(0, tab);
        const std::string v = line.substr(tab + 1);
        bool known = false;
        for (const auto& [name, field] : kTaskText) {
            if (k == name) {
                t.*field = UnescapeField(v);
                known = true;
            }
        }
        for (const auto& [name, field] : kTaskNumbers) {
            if (k != name) continue;
            char* end = nullptr;
            errno = 0;
            const long long n = std::strtoll(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || errno != 0 || n < -1 || n > (1 << 30)) return false;
            t.*field = static_cast<int>(n);
            known = true;
        }
        if (known) continue;
        if (k == "timestamps") {
            t.timestamps = v != "0";
        } else if (k == "note") {
            t.notes.push_back(UnescapeField(v));
        } else if (k == "file") {
            // The same five fields as in a result file: reuse its parser.
            RecordingResult r;
            if (!ParseResult("quelvarn5-scan result 1\nrecording\tx\nkey\tx\nfile\t" + v + "\nend\n", r) || !r.haveFile) {
                return false;
            }
            t.file = r.file;
            t.haveFile = true;
        }
    }
    return ended && !t.absPath.empty() && !t.key.empty() && !t.workDir.empty() && !t.clipDir.empty();
}

namespace {

// What a result takes from its task, whatever the worker said.
void StampTask(const WorkerTask& task, RecordingResult& result) {
    result.recording = task.recording;
    result.absPath = task.absPath;
    result.key = task.key;
    result.options = task.options;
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

namespace {

// Ends the task: the labels beside the clips when the result stands, and
// the result where the scan reads it. Returns the worker's exit status.
int Finish(const WorkerTask& task, RecordingResult& result, Outcome outcome, const std::string& reason) {
    result.outcome = outcome;
    result.reason = reason;
    result.peakKiB = host::PeakMemoryKiB();
    std::string error;
    if (result.Usable()) {
        const std::string labels = task.clipDir + "/" + BaseName(task.key) + ".labels.txt";
        // Made durable with the clips, when the scan commits them.
        if (!host::WriteFileReplacing(labels, AudacityLabels(result), &error, false)) {
            result.outcome = Outcome::kFailed;
            result.reason = error;
        }
    }
    // The scan's to read, and to write again where it counts.
    if (!host::WriteFileReplacing(task.workDir + "/result.tsv", SerializeResult(result), &error, false)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (!result.reason.empty()) std::fprintf(stderr, "%s\n", result.reason.c_str());
    return result.Usable() ? 0 : 1;
}

// What the detector finds in the task's recording, gathered into its
// result: each clip moved into the recording's clip folder under its name,
// with its score and its picture; the levels and the held calls. The
// progress goes to the scan.
class ResultSink : public DetectorSink {
public:
    ResultSink(const WorkerTask& task, RecordingResult& result) : task_(task), result_(result) {}

    void Clip(const FoundClip& c) override {
        Detection d;
        d.firstSample = c.firstSample;
        d.lastSample = c.lastSample;
        d.peak = c.peak;
        const int64_t* start = result_.start ? &*result_.start : nullptr;
        std::string moveError;
        const std::string stem = ClipName(std::max<int64_t>(d.firstSample, 0), start);
        const std::string name = MoveNoReplace(c.path, task_.clipDir, stem, ".wav", &moveError);
        if (name.empty()) {
            if (clipError_.empty()) clipError_ = "cannot move clip " + c.path + ": " + moveError;
            return;
        }
        d.clip = "clips/" + task_.key + "/" + name;
        // Both from the samples the session holds: the same figures and
        // picture as the file gives. A clip the detector left empty stays
        // unscored.
        if (c.samplesKnown && !c.samples.empty()) {
            const ClipScore score = ScoreClip(c.samples.data(), c.samples.size());
            d.score = score.score;
            d.snrDb = score.snrDb;
            d.modulationHz = score.modulationHz;
        }
        // The review page's picture, made here where the scan runs in
        // parallel rather than by the page at the end; one that fails is
        // made by the page.
        if (c.samplesKnown) {
            WriteSpectrogramPng(c.samples.data(), c.samples.size(), facts::kSampleRate,
                                task_.clipDir + "/" + name + ".png", facts::kBandLowHz, facts::kBandHighHz, nullptr);
        }
        result_.detections.push_back(std::move(d));
    }
    void Level(const LevelLine& line) override { result_.levels.push_back(line); }
    void HeldCalls(int64_t count) override { result_.heldCalls += count; }
    void Progress(int64_t samplesDone, int64_t samplesInAll) override {
        if (task_.progressFd >= 0) host::WriteProgress(task_.progressFd, samplesDone, samplesInAll);
    }

    // The first clip that could not be kept, if any.
    const std::string& ClipError() const { return clipError_; }

private:
    const WorkerTask& task_;
    RecordingResult& result_;
    std::string clipError_;
};

// The work folder laid out for the detector, and the recording's clip
// folder made, which must not be there before.
bool Prepare(const WorkerTask& task, DetectorSession& session, std::string* error) {
    std::error_code ec;
    if (session.Enter(error) && fs::create_directory(host::FsPath(task.clipDir), ec)) return true;
    return Fail(error, "cannot prepare work folder " + task.workDir);
}

// What the recording is, as its source says.
void DescribeAudio(const AudioInfo& info, RecordingResult& result) {
    result.duration = info.rate > 0 ? static_cast<double>(info.frames) / info.rate : 0.0;
    result.secondsRead = result.duration;
    result.samples = info.outFrames;
    result.format = info.formatName;
    result.rate = info.rate;
    result.channels = info.channels;
}

// The result of a run that ended well: partial when the file could not give
// all it announced.
int Conclude(const WorkerTask& task, RecordingResult& result) {
    const ReadReport read = LastReadReport();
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
        return Finish(task, result, Outcome::kPartial, reason);
    }
    return Finish(task, result, Outcome::kOk, "");
}

// Runs the detector over the recording from its source, and finishes the
// result with what it found.
int Detect(const WorkerTask& task, std::unique_ptr<RecordingSource> source, const SourceOptions& options,
           DetectorSession& session, RecordingResult& result) {
    // The source opened already, then the file again should the detector
    // open its recording once more.
    std::unique_ptr<RecordingSource> first = std::move(source);
    auto open = [&]() -> std::unique_ptr<host::ByteSource> {
        if (first) return std::move(first);
        std::string ignored;
        return RecordingSource::Open(task.absPath, options, &ignored);
    };
    ResultSink sink(task, result);
    DetectorEnd end;
    std::string error;
    if (!session.Run(open, result.samples, sink, &end, &error)) return Finish(task, result, Outcome::kFailed, error);
    if (end.stopSignal != 0) {
        // Stopped part way: no result at all, so that the scan does the
        // recording again next time; the scan sees how it ended.
        host::RaiseDefault(end.stopSignal);
        return 128 + end.stopSignal;
    }
    result.runSeconds = end.runSeconds;
    result.pastEnd = end.pastEnd;
    const std::string sourceError = LastSourceError();
    if (end.status != 0) {
        std::string message = end.messages;
        if (message.empty()) message = "the detector ended with status " + std::to_string(end.status);
        if (!sourceError.empty()) message += ": " + sourceError;
        return Finish(task, result, Outcome::kFailed, message);
    }
    if (!sink.ClipError().empty()) return Finish(task, result, Outcome::kFailed, sink.ClipError());
    if (end.lastLevel) result.levels.push_back(*end.lastLevel);
    return Conclude(task, result);
}

}  // namespace

int RunWorker(const WorkerTask& task) {
    // Never outlive the scan: killed with it, even by kill -9.
    if (task.parentPid > 0 && !host::TieToParent(task.parentPid)) return kWorkerParentGone;
    RecordingResult result;
    StampTask(task, result);
    result.notes = task.notes;
    DetectorSession session(task.workDir);
    std::string error;
    if (!Prepare(task, session, &error)) return Finish(task, result, Outcome::kFailed, error);

    SourceOptions options;
    options.channel = task.channel;
    std::unique_ptr<RecordingSource> source = RecordingSource::Open(task.absPath, options, &error);
    if (!source) return Finish(task, result, Outcome::kFailed, error);
    DescribeAudio(source->Info(), result);
    if (task.timestamps && !ReadStartTime(task, result, &error)) return Finish(task, result, Outcome::kFailed, error);
    return Detect(task, std::move(source), options, session, result);
}

std::string TaskLine(const WorkerTask& task) { return EscapeField(SerializeTask(task)); }

bool ParseTaskLine(const std::string& line, WorkerTask& task) { return ParseTask(UnescapeField(line), task); }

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
