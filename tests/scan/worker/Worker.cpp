#include "scan/worker/Worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/HostHooks.h"
#include "platform/HostProcess.h"
#include "scan/audio/ClipPicture.h"
#include "scan/audio/Score.h"
#include "scan/journal/Record.h"
#include "scan/journal/ResultFile.h"
#include "scan/tables/Survey.h"
#include "tests/scan/detect/MemoryRecording.h"
#include "tests/support/Portable.h"
#include "tests/support/WaveFiles.h"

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

// However the line is cut or damaged on its way, the worker takes no task
// from it, and the reason says what is wrong; every cut is parsed from a
// buffer of exactly its size, so that a read past it is seen under ASan.
TEST(ScanWorker, ACutOrDamagedTaskLineIsNoTask) {
    const std::string line = TaskLine(SampleTask());
    for (size_t cut = 0; cut < line.size(); ++cut) {
        const std::unique_ptr<char[]> copy(new char[cut]);
        std::copy(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(cut), copy.get());
        WorkerTask back;
        std::string error;
        EXPECT_FALSE(ParseTaskLine(std::string_view(copy.get(), cut), back, &error)) << cut;
        EXPECT_FALSE(error.empty()) << cut;
    }
    const std::string text = SerializeTask(SampleTask());
    struct Case {
        const char* line;         // the start of the line to replace
        std::string replacement;  // the whole line
        const char* says;
    } const cases[] = {
        {"timestamps\t", "timestamps\tyes", "line 10 (timestamps): not a whole number: \"yes\""},
        {"timestamps\t", "timestamps\t2", "line 10 (timestamps): number out of range: \"2\""},
        {"parent_pid\t", "parent_pid\t2147483648", "line 1 (parent_pid): number out of range: \"2147483648\""},
        {"channel\t", "channel\t-2", "line 2 (channel): number out of range: \"-2\""},
        {"work_dir\t", "work_dir\t", "no work_dir"},
        {"path\t", "path", "no path"},
        {"file\t", "file\t44144\t1\t2\t3", "line 11 (file): 4 field(s)"},
        {"key\t", "key\tsite1\\", "line 6 (key): a backslash at the end of a field"},
    };
    for (const Case& c : cases) {
        std::string damaged = text;
        const size_t at = damaged.find(std::string("\n") + c.line) + 1;
        ASSERT_TRUE(at > 0 || damaged.rfind(c.line, 0) == 0) << c.line;
        damaged.replace(at, damaged.find('\n', at) - at, c.replacement);
        WorkerTask back;
        back.key = "untouched";
        std::string error;
        EXPECT_FALSE(ParseTaskLine(EscapeField(damaged), back, &error)) << c.replacement;
        EXPECT_EQ(error, c.says);
        EXPECT_EQ(back.key, "untouched");
    }
    WorkerTask back;
    std::string error;
    EXPECT_FALSE(ParseTaskLine(line + "\\q", back, &error));
    EXPECT_EQ(error, "unknown escape \\q");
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
    // Its options are the task's, whatever the worker wrote.
    EXPECT_EQ(o.result.options, (ResultOptions{"Europe/Oslo", 1, false}));
    fs::remove_all(dir);
}

// A worker run in this process: the clips it keeps, under their names, are
// the detector's, and the score and picture it made of each from the
// samples it held are those their files give.
TEST(ScanWorker, ScoresAndPicturesItsClipsAsTheirFilesWould) {
    const fs::path old = fs::current_path();
    const fs::path dir = qv::test::MakeTempDirectory("qv-worker-");
    qv::test::WriteFile(dir / "in" / "rec.wav", qv::test::Wave16(qv::test::Recording(20, {0.05, 7.5, 19.8})));
    fs::create_directories(dir / "clips" / "site");
    WorkerTask task;
    task.recording = "in/rec.wav";
    task.absPath = (dir / "in" / "rec.wav").string();
    task.key = "site/rec";
    task.workDir = (dir / "work").string();
    task.clipDir = (dir / "clips" / "site" / "rec").string();
    task.timestamps = false;
    const int code = RunWorker(task);
    fs::current_path(old);
    ASSERT_EQ(code, 0);
    EXPECT_FALSE(host::ClipObserved());

    host::ExitStatus status;
    status.exited = true;
    const RecordingResult r = ReadOutcome(task, status, false).result;
    ASSERT_EQ(r.outcome, Outcome::kOk) << r.reason;
    ASSERT_EQ(r.detections.size(), 3u);
    EXPECT_EQ(fs::path(r.detections[0].clip).filename().string(), "+0000000.000s.wav");  // begins before the recording
    for (const Detection& d : r.detections) {
        SCOPED_TRACE(d.clip);
        ASSERT_EQ(d.clip.rfind("clips/site/rec/", 0), 0u);
        const fs::path clip = dir / d.clip;
        const std::string file = qv::test::ReadText(clip);
        std::vector<int16_t> samples;
        for (size_t i = 44; i + 1 < file.size(); i += 2) {
            samples.push_back(static_cast<int16_t>(static_cast<unsigned char>(file[i]) |
                                                   static_cast<unsigned char>(file[i + 1]) << 8));
        }
        ASSERT_EQ(static_cast<int64_t>(samples.size()), d.lastSample - d.firstSample + 1);
        const ClipScore s = ScoreClip(samples.data(), samples.size());
        EXPECT_EQ(d.score, s.score);
        EXPECT_EQ(d.snrDb, s.snrDb);
        EXPECT_EQ(d.modulationHz, s.modulationHz);
        std::string error;
        const fs::path png = dir / "from-file.png";
        ASSERT_TRUE(WriteSpectrogramPng(clip.string(), png.string(), 4000, 5500, &error)) << error;
        EXPECT_TRUE(qv::test::ReadText(fs::path(clip.string() + ".png")) == qv::test::ReadText(png));
    }
    EXPECT_TRUE(fs::exists(dir / "clips" / "site" / "rec" / "rec.labels.txt"));
    // The hourly line at the start, then the recording's partial hour.
    ASSERT_EQ(r.levels.size(), 2u);
    EXPECT_EQ(r.levels[0].line, 0);
    EXPECT_EQ(r.levels[1].line, 1);
    EXPECT_GT(r.levels[1].seconds, 20.0);
    // Nothing is left in the folder the detector writes into.
    for (const auto& e : fs::directory_iterator(dir / "work" / "temp" / "Calls")) {
        EXPECT_NE(e.path().extension(), ".wav") << e.path();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// A wave file's sizes damaged: a size past the end of the file is read as
// far as the file goes, the result is partial and says so, and the effort
// counts what was there; 0 and 0xFFFFFFFF are a writer's unfinished header,
// read to the end as well, and the RIFF size does not bear on the audio.
// Every case keeps the recording's six seconds and its three calls.
TEST(ScanWorker, ADamagedSizeIsReadAsFarAsTheFileGoes) {
    const fs::path old = fs::current_path();
    const fs::path dir = qv::test::MakeTempDirectory("qv-worker-sizes-");
    fs::create_directories(dir / "clips");
    const qv::test::Bytes whole = qv::test::Wave16(qv::test::Recording(6, {1.0, 2.5, 4.5}));
    ASSERT_EQ(std::string(whole.begin() + 36, whole.begin() + 40), "data");
    const uint32_t past = static_cast<uint32_t>(whole.size() - 44 + 2);
    struct Case {
        size_t field;  // 4: RIFF size, 40: data size
        uint32_t value;
        bool partial;
    };
    std::vector<Case> cases = {{0, 0, false}};  // as written
    for (uint32_t v : {0u, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu, past + 36}) cases.push_back({4, v, false});
    for (uint32_t v : {0u, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu, past}) {
        cases.push_back({40, v, v != 0 && v != 0xFFFFFFFFu});
    }
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE((c.field == 4 ? "RIFF size " : c.field == 40 ? "data size " : "intact ") + std::to_string(c.value));
        qv::test::Bytes b = whole;
        for (int i = 0; c.field != 0 && i < 4; ++i) b[c.field + i] = static_cast<uint8_t>(c.value >> (8 * i));
        const std::string name = "rec" + std::to_string(++n);
        qv::test::WriteFile(dir / "in" / (name + ".wav"), b);
        WorkerTask task;
        task.recording = "in/" + name + ".wav";
        task.absPath = (dir / "in" / (name + ".wav")).string();
        task.key = "site/" + name;
        task.workDir = (dir / "work" / name).string();
        task.clipDir = (dir / "clips" / name).string();
        task.timestamps = false;
        RunWorker(task);
        fs::current_path(old);
        host::ExitStatus status;
        status.exited = true;
        const RecordingResult r = ReadOutcome(task, status, false).result;
        EXPECT_EQ(r.outcome, c.partial ? Outcome::kPartial : Outcome::kOk) << r.reason;
        if (c.partial) {
            EXPECT_NE(r.reason.find("cut short, or a size in it damaged"), std::string::npos) << r.reason;
        }
        EXPECT_EQ(r.detections.size(), 3u);
        EXPECT_EQ(r.samples, 6 * 22050);
        EXPECT_DOUBLE_EQ(r.secondsRead, 6.0);
        EXPECT_DOUBLE_EQ(r.duration, 6.0);
        SurveyRecording rec;
        rec.result = &r;
        rec.site = "site";
        const std::string nights = BuildSurvey({rec}, {}).nights;
        EXPECT_EQ(nights.substr(nights.find("\r\n") + 2, 11), "site,,0.10,") << "six seconds of effort";
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace qv::scan
