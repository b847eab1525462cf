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
#include "scan/journal/Record.h"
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
            // The stream around the clip, where it is still kept, tells an
            // insect's trill or a machine from a call that stands alone.
            const ScoreContext around{c.around.data(), c.around.size(), c.aroundClipAt};
            const ClipScore score = c.around.empty() ? ScoreClip(c.samples.data(), c.samples.size())
                                                     : ScoreClip(c.samples.data(), c.samples.size(), around);
            d.score = score.score;
            d.snrDb = score.snrDb;
            d.modulationHz = score.modulationHz;
            d.beat = score.beat;
            d.band = score.band;
            d.persistence = score.persistence;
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
int Conclude(const WorkerTask& task, const ReadReport& read, RecordingResult& result) {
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
    // open its recording once more; the report is the stream's last opened.
    std::shared_ptr<const ReadReport> report = source->SharedReport();
    std::unique_ptr<RecordingSource> first = std::move(source);
    auto open = [&]() -> std::unique_ptr<host::ByteSource> {
        if (first) return std::move(first);
        std::string ignored;
        std::unique_ptr<RecordingSource> again = RecordingSource::Open(task.absPath, options, &ignored);
        if (again) report = again->SharedReport();
        return again;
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
    const std::string sourceError = report->error;
    if (end.status != 0) {
        std::string message = end.messages;
        if (message.empty()) message = "the detector ended with status " + std::to_string(end.status);
        if (!sourceError.empty()) message += ": " + sourceError;
        return Finish(task, result, Outcome::kFailed, message);
    }
    if (!sink.ClipError().empty()) return Finish(task, result, Outcome::kFailed, sink.ClipError());
    if (end.lastLevel) result.levels.push_back(*end.lastLevel);
    return Conclude(task, *report, result);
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
        std::string why;
        if (ParseTaskLine(line, task, &why)) {
            // Each recording's messages start a file of their own, as they
            // would from a worker of its own.
            if (!host::RedirectErrors(task.workDir + "/stderr.txt")) return 2;
            task.progressFd = static_cast<int>(channel);
            code = RunWorker(task);
            if (code == kWorkerParentGone) return code;
        } else {
            std::fprintf(stderr, "unreadable task: %s\n", why.c_str());
        }
        std::fflush(stderr);
        host::ReportTaskDone(static_cast<int>(channel), code);
    }
    return 0;
}

}  // namespace qv::scan
