// What the tests of the scan's driver share: recordings as plain files (no
// test here decodes one), results as a worker would leave them, a runner
// that scans nothing in memory, and a progress that records.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "scan/core/Files.h"
#include "scan/run/Inputs.h"
#include "scan/run/Progress.h"
#include "scan/run/TaskRunner.h"

namespace qv::scan::test {

namespace fs = std::filesystem;

inline void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const fs::path& path) {
    std::string text;
    ReadWholeFile(path.string(), text);
    return text;
}

// A recording of bytes bytes at dir/rel, as FindRecordings would give it.
inline Recording MakeRecording(const fs::path& dir, const std::string& rel, size_t bytes) {
    WriteText(dir / rel, std::string(bytes, 'x'));
    Recording r;
    r.given = (dir / rel).string();
    r.abs = CanonicalRecordingPath(r.given);
    r.key = rel.substr(0, rel.rfind('.'));
    r.bytes = bytes;
    return r;
}

// What a worker makes of a task that went well: its labels file and (with
// a call) one clip in task.clipDir, and a whole result.
inline WorkerOutcome ScannedOutcome(const WorkerTask& task, Outcome outcome = Outcome::kOk, bool withCall = true) {
    WorkerOutcome o;
    RecordingResult& r = o.result;
    r.recording = task.recording;
    r.absPath = task.absPath;
    r.key = task.key;
    r.options = ResultOptions{task.timeZone, task.channel, task.timestamps};
    r.file = task.file;
    r.haveFile = task.haveFile;
    r.notes = task.notes;
    r.outcome = outcome;
    r.duration = 2.0;
    r.secondsRead = outcome == Outcome::kPartial ? 1.5 : 2.0;
    if (outcome == Outcome::kPartial) r.reason = "the audio ends early";
    if (outcome == Outcome::kFailed) {
        r.reason = "cannot open as audio";
        return o;
    }
    const std::string base = BaseName(task.key);
    WriteText(fs::path(task.clipDir) / (base + ".labels.txt"), withCall ? "0.5\t0.7\tcall\n" : "");
    if (!withCall) return o;
    WriteText(fs::path(task.clipDir) / (base + "_0.wav"), "clip");
    Detection d;
    d.clip = "clips/" + task.key + "/" + base + "_0.wav";
    d.firstSample = 11025;
    d.lastSample = 15434;
    d.peak = 0.5;
    r.detections.push_back(d);
    return o;
}

// Runs every task in memory, as outcomeOf says (by default scanned whole);
// each Wait ends the oldest running task. stopAt asks for a stop once that
// many tasks have ended.
class FakeRunner : public TaskRunner {
public:
    explicit FakeRunner(size_t capacity) : capacity_(capacity) {}

    std::function<WorkerOutcome(const WorkerTask&)> outcomeOf = [](const WorkerTask& t) { return ScannedOutcome(t); };
    std::function<bool(const WorkerTask&, std::string*)> refuse;  // a Hand that fails when true
    size_t stopAt = 0;  // 0: never

    std::vector<WorkerTask> handed;
    size_t mostAtOnce = 0;
    bool finished = false;

    size_t Capacity() const override { return capacity_; }
    bool Hand(int id, const WorkerTask& task, std::string* error) override {
        EXPECT_LT(running_.size(), capacity_) << "handed to a busy runner";
        if (refuse && refuse(task, error)) return false;
        handed.push_back(task);
        // Made at once, as a worker makes its clips while it runs.
        running_.push_back({id, outcomeOf(task)});
        mostAtOnce = std::max(mostAtOnce, running_.size());
        return true;
    }
    std::vector<TaskEnd> Wait(int) override {
        std::vector<TaskEnd> ends;
        if (stopped_) {
            for (const auto& [id, outcome] : running_) ends.push_back({id, Stopped()});
            running_.clear();
            return ends;
        }
        if (running_.empty()) return ends;
        ends.push_back({running_.front().first, std::move(running_.front().second)});
        running_.pop_front();
        if (++ended_ == stopAt) signal_ = 15;
        return ends;
    }
    void Progress(int, int64_t& done, int64_t& total) const override { done = total = 0; }
    int StopSignal() const override { return signal_; }
    void StopAll() override { stopped_ = true; }
    void Finish() override {
        EXPECT_TRUE(running_.empty()) << "finished with tasks running";
        finished = true;
    }

private:
    static WorkerOutcome Stopped() {
        WorkerOutcome o;
        o.stopped = true;
        return o;
    }
    size_t capacity_;
    std::deque<std::pair<int, WorkerOutcome>> running_;
    size_t ended_ = 0;
    int signal_ = 0;
    bool stopped_ = false;
};

class RecordingProgress : public Progress {
public:
    void Show(const ProgressFigures& f) override { shown.push_back(f); }
    void Say(const std::string& lines) override { said += lines; }
    void Clear() override { ++cleared; }

    std::vector<ProgressFigures> shown;
    std::string said;
    int cleared = 0;
};

// What was written to a stream made by std::tmpfile.
inline std::string StreamText(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    return text;
}

}  // namespace qv::scan::test
