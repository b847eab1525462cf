#include "scan/run/Scanner.h"

#include <gtest/gtest.h>

#include "scan/journal/ResultFile.h"
#include "tests/scan/run/RunFixture.h"
#include "tests/support/ClipTempDir.h"

namespace qv::scan {
namespace {

namespace fs = std::filesystem;
using test::FakeRunner;
using test::RecordingProgress;
using test::WriteText;

// A season of five recordings (no test here decodes one: the runner is
// fake) and scans of it with a runner and progress of the test's.
struct Season {
    qv::test::ClipTempDir dir;
    fs::path in = dir.Path() / "in";
    fs::path out = dir.Path() / "out";
    std::string err;

    Season() {
        const std::pair<const char*, size_t> files[] = {
            {"a.wav", 300}, {"b.wav", 100}, {"c.wav", 500}, {"d.wav", 200}, {"e.wav", 400}};
        for (const auto& [name, bytes] : files) WriteText(in / name, std::string(bytes, 'x'));
    }
    int Scan(FakeRunner& runner, RecordingProgress& progress) {
        ScanOptions options;
        options.inputs = {in.string()};
        options.outdir = out.string();
        options.quiet = true;
        options.runner = &runner;
        options.progress = &progress;
        std::FILE* f = std::tmpfile();
        const int status = RunScan(options, f);
        err = test::StreamText(f);
        std::fclose(f);
        return status;
    }
    // As the scan names a recording: its input as given, then the path below it.
    std::string Given(const char* name) const { return in.string() + "/" + name; }
    bool HasResult(const char* key) const { return fs::exists(out / "results" / (std::string(key) + ".tsv")); }
};

std::vector<std::string> Keys(const std::vector<WorkerTask>& tasks) {
    std::vector<std::string> keys;
    for (const WorkerTask& t : tasks) keys.push_back(t.key);
    return keys;
}

auto NoCalls = [](const WorkerTask& t) { return test::ScannedOutcome(t, Outcome::kOk, false); };

TEST(ScanDriver, HandsOutLargestFirstToFreeWorkersAndCommitsEach) {
    Season s;
    FakeRunner runner(2);
    runner.outcomeOf = NoCalls;
    RecordingProgress progress;
    EXPECT_EQ(s.Scan(runner, progress), 0) << s.err;
    EXPECT_EQ(Keys(runner.handed), (std::vector<std::string>{"c", "e", "a", "d", "b"}));
    EXPECT_EQ(runner.mostAtOnce, 2u);
    EXPECT_TRUE(runner.finished);
    for (const char* key : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(s.HasResult(key)) << key;
    EXPECT_TRUE(fs::exists(s.out / "scan.log"));
    EXPECT_FALSE(fs::exists(s.out / ".work"));
    EXPECT_EQ(progress.said, "");
    EXPECT_GE(progress.cleared, 1);
    EXPECT_EQ(s.err, "");

    // Done: the next run hands out nothing.
    FakeRunner again(2);
    EXPECT_EQ(s.Scan(again, progress), 0) << s.err;
    EXPECT_TRUE(again.handed.empty());
}

// A worker that dies, or one that cannot be given its recording, fails
// that recording alone, which the next run scans again.
TEST(ScanDriver, ARecordingWhoseWorkerFailsFailsAlone) {
    Season s;
    FakeRunner runner(3);
    runner.outcomeOf = [](const WorkerTask& t) {
        WorkerOutcome o = NoCalls(t);
        if (t.key == "a") {
            o.result.outcome = Outcome::kFailed;
            o.result.reason = "the worker died of signal 9 (Killed)";
        }
        return o;
    };
    runner.refuse = [](const WorkerTask& t, std::string* error) {
        if (t.key != "d") return false;
        *error = "cannot make work folder /x/w4: No space left on device";
        return true;
    };
    RecordingProgress progress;
    EXPECT_EQ(s.Scan(runner, progress), 1);
    EXPECT_EQ(Keys(runner.handed), (std::vector<std::string>{"c", "e", "a", "b"}));
    EXPECT_EQ(progress.said,
              "quelvarn5-scan: failed: " + s.Given("d.wav") +
                  ": cannot make work folder /x/w4: No space left on device\n"
              "quelvarn5-scan: failed: " + s.Given("a.wav") + ": the worker died of signal 9 (Killed)\n");
    EXPECT_NE(s.err.find("quelvarn5-scan: 2 recording(s) failed:\n  " + s.Given("d.wav")), std::string::npos) << s.err;
    for (const char* key : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(s.HasResult(key)) << key;

    FakeRunner again(3);
    again.outcomeOf = NoCalls;
    EXPECT_EQ(s.Scan(again, progress), 0) << s.err;
    EXPECT_EQ(Keys(again.handed), (std::vector<std::string>{"a", "d"}));
}

// A stop ends the tasks under way without a result and hands out no more;
// the same command then goes on with what is left.
TEST(ScanDriver, AStopEndsTheScanAndTheNextRunGoesOn) {
    Season s;
    FakeRunner runner(2);
    runner.outcomeOf = NoCalls;
    runner.stopAt = 1;
    RecordingProgress progress;
    EXPECT_EQ(s.Scan(runner, progress), 128 + 15);
    EXPECT_EQ(Keys(runner.handed), (std::vector<std::string>{"c", "e"}));
    EXPECT_TRUE(s.HasResult("c"));
    for (const char* key : {"a", "b", "d", "e"}) EXPECT_FALSE(s.HasResult(key)) << key;
    EXPECT_FALSE(fs::exists(s.out / "clips" / "e"));
    EXPECT_FALSE(fs::exists(s.out / ".work"));
    const std::string last = "quelvarn5-scan: stopped; run the same command again to go on\n";
    ASSERT_GE(s.err.size(), last.size());
    EXPECT_EQ(s.err.substr(s.err.size() - last.size()), last);

    FakeRunner again(2);
    again.outcomeOf = NoCalls;
    EXPECT_EQ(s.Scan(again, progress), 0) << s.err;
    EXPECT_EQ(Keys(again.handed), (std::vector<std::string>{"e", "a", "d", "b"}));
}

}  // namespace
}  // namespace qv::scan
