#include "scan/worker/Worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/HostProcess.h"
#include "scan/journal/ResultFile.h"

namespace qv::scan {
namespace {

namespace fs = std::filesystem;

WorkerTask SampleTask() {
    WorkerTask t;
    t.parentPid = 4242;
    t.recording = "in/a.wav";
    t.absPath = "/data/in/a.wav";
    t.key = "site1/a";
    t.workDir = "/out/.work/w1";
    t.clipDir = "/out/.work/7";
    t.channel = 1;
    t.timeZone = "Europe/Oslo";
    t.timestamps = false;
    t.options = "timezone=Europe/Oslo channel=1 timestamps=off";
    t.file = {44144, 1700000000123456789LL, 2049, 131, "abc123"};
    t.haveFile = true;
    return t;
}

// The task goes to the worker as one line, whatever its paths and notes hold.
TEST(ScanWorker, TaskLineCarriesEveryFieldOnOneLine) {
    struct Case {
        const char* what;
        std::string path;
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {"plain", "/data/in/a.wav", {}},
        {"line breaks and tabs", "/data/in/a\nb\tc\r.wav", {"scanned again: size 1 -> 2\n", "\t"}},
        {"backslashes", "C:\\data\\in\\a.wav", {"\\n is not a break", "ends in \\"}},
        {"not ASCII", "/data/in/fj\xC3\xA6ll/\xE2\x80\x8B.wav", {"\xC3\xA6"}},
    };
    for (const Case& c : cases) {
        WorkerTask t = SampleTask();
        t.absPath = c.path;
        t.recording = c.path;
        t.clipDir = c.path;
        t.notes = c.notes;
        const std::string line = TaskLine(t);
        EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos) << c.what;
        WorkerTask back;
        ASSERT_TRUE(ParseTaskLine(line, back)) << c.what;
        EXPECT_EQ(SerializeTask(back), SerializeTask(t)) << c.what;
        EXPECT_EQ(back.clipDir, t.clipDir) << c.what;
        EXPECT_EQ(back.notes, c.notes) << c.what;
        // A line cut short is no task.
        EXPECT_FALSE(ParseTaskLine(line.substr(0, line.size() - 4), back)) << c.what;
    }
    WorkerTask noClips = SampleTask();
    noClips.clipDir.clear();
    WorkerTask back;
    EXPECT_FALSE(ParseTaskLine(TaskLine(noClips), back));
}

// A worker's folder serves recording after recording: a result it holds
// counts only for the recording it names.
TEST(ScanWorker, AResultLeftByAnotherRecordingIsNotTaken) {
    const fs::path dir = fs::temp_directory_path() / ("qv_worker_" + std::to_string(host::ProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    WorkerTask earlier = SampleTask();
    earlier.workDir = dir.string();
    RecordingResult theirs;
    theirs.recording = earlier.recording;
    theirs.absPath = earlier.absPath;
    theirs.key = earlier.key;
    theirs.outcome = Outcome::kOk;
    theirs.duration = 60.0;
    Detection d;
    d.firstSample = 22050;
    d.lastSample = 30000;
    d.clip = "clips/a/x.wav";
    theirs.detections.push_back(d);
    std::ofstream(dir / "result.tsv", std::ios::binary) << SerializeResult(theirs);

    host::ExitStatus status;
    status.exited = true;
    status.code = 1;  // the worker could not write its own result
    WorkerTask next = SampleTask();
    next.workDir = dir.string();
    next.recording = "in/b.wav";
    next.absPath = "/data/in/b.wav";
    next.key = "site1/b";
    WorkerOutcome o = ReadOutcome(next, status, false);
    EXPECT_EQ(o.result.outcome, Outcome::kFailed);
    EXPECT_EQ(o.result.key, "site1/b");
    EXPECT_TRUE(o.result.detections.empty());

    // Its own result is taken.
    status.code = 0;
    o = ReadOutcome(earlier, status, false);
    EXPECT_EQ(o.result.outcome, Outcome::kOk);
    EXPECT_EQ(o.result.detections.size(), 1u);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::scan
