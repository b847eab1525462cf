#include "scan/run/Committer.h"

#include <gtest/gtest.h>

#include "scan/journal/ResultFile.h"
#include "scan/journal/ResultStore.h"
#include "scan/run/Outdir.h"
#include "scan/run/Plan.h"
#include "tests/scan/run/RunFixture.h"
#include "tests/support/ClipTempDir.h"

namespace qv::scan {
namespace {

namespace fs = std::filesystem;
using test::ReadText;
using test::ScannedOutcome;
using test::WriteText;

// An output folder with its work folder, and recordings finished in it as
// a worker leaves them.
struct Batch {
    qv::test::ClipTempDir dir;
    fs::path out = dir.Path() / "out";
    ResultStore store;
    CommitPlace place{out, out / ".work", &store};
    std::vector<Finished> batch;

    Finished& Add(const std::string& key, Outcome outcome = Outcome::kOk) {
        Finished f;
        f.task.recording = "in/" + key + ".wav";
        f.task.absPath = (dir.Path() / "in" / (key + ".wav")).string();
        f.task.key = key;
        f.task.clipDir = (place.workRoot / std::to_string(batch.size() + 1)).string();
        f.outcome = ScannedOutcome(f.task, outcome);
        f.bytes = 1000;
        batch.push_back(std::move(f));
        return batch.back();
    }
    fs::path ResultOf(const std::string& key) const { return out / "results" / (key + ".tsv"); }
    fs::path ClipsOf(const std::string& key) const { return out / "clips" / key; }
    RecordingResult Saved(const std::string& key) const {
        RecordingResult r;
        EXPECT_TRUE(ParseResult(ReadText(ResultOf(key)), r)) << key;
        return r;
    }
};

// The store must hold what a run reading the folder afresh would find.
void ExpectStoreIsDisk(ResultStore& store, const fs::path& out) {
    std::vector<std::string> problems;
    const std::vector<RecordingResult> disk = LoadResults(out.string(), &problems);
    ASSERT_EQ(store.Sorted().size(), disk.size());
    for (size_t i = 0; i < disk.size(); ++i) EXPECT_EQ(SerializeResult(store.Sorted()[i]), SerializeResult(disk[i]));
    EXPECT_EQ(store.Problems(), problems);
}

TEST(ScanCommit, ABatchMovesClipsIntoPlaceThenSavesResults) {
    Batch b;
    b.Add("north/a");
    b.Add("north/b", Outcome::kPartial);
    b.Add("south/c", Outcome::kFailed);
    // What an earlier scan of a left: replaced, not mixed in.
    WriteText(b.ClipsOf("north/a") / "a_9.wav", "old");
    RunTally tally;
    std::string messages;
    CommitBatch(b.batch, b.place, tally, messages);

    for (const char* key : {"north/a", "north/b"}) {
        EXPECT_TRUE(fs::exists(b.ClipsOf(key) / (BaseName(key) + ".labels.txt"))) << key;
        EXPECT_TRUE(fs::exists(b.ClipsOf(key) / (BaseName(key) + "_0.wav"))) << key;
    }
    EXPECT_FALSE(fs::exists(b.ClipsOf("north/a") / "a_9.wav"));
    EXPECT_FALSE(fs::exists(b.ClipsOf("south/c")));
    EXPECT_EQ(b.Saved("north/a").outcome, Outcome::kOk);
    EXPECT_EQ(b.Saved("north/b").outcome, Outcome::kPartial);
    EXPECT_EQ(b.Saved("south/c").reason, "cannot open as audio");
    EXPECT_EQ(SerializeResult(b.Saved("north/a")), SerializeResult(b.batch[0].outcome.result));
    // The work clip folders are gone: committed or not, nothing is left.
    for (const Finished& f : b.batch) EXPECT_FALSE(fs::exists(f.task.clipDir)) << f.task.key;
    ExpectStoreIsDisk(b.store, b.out);

    EXPECT_EQ(tally.done, 3u);
    EXPECT_EQ(tally.detections, 2u);
    EXPECT_DOUBLE_EQ(tally.audioDone, 4.0);
    EXPECT_EQ(tally.failed, std::vector<std::string>{"in/south/c.wav: cannot open as audio"});
    EXPECT_EQ(tally.partial, std::vector<std::string>{"in/north/b.wav: the audio ends early"});
    EXPECT_TRUE(tally.unsaved.empty());
    EXPECT_EQ(messages,
              "quelvarn5-scan: partial: in/north/b.wav: 1.500 of 2.000 s read: the audio ends early\n"
              "quelvarn5-scan: failed: in/south/c.wav: cannot open as audio\n");
}

// A step that fails for one recording of a batch fails it alone, saying
// which step; the others are committed.
TEST(ScanCommit, AFailingStepFailsItsOwnRecordingOnly) {
    struct Case {
        const char* what;
        std::function<void(Batch&)> harm;  // to the batch of "x/a" and "y/b"
        std::string reason;                // a's, its start
        bool resultSaved;                  // a's failed result is on the disk
    };
    const Case cases[] = {
        {"a clip missing", [](Batch& b) { fs::remove(fs::path(b.batch[0].task.clipDir) / "a_0.wav"); },
         "cannot write a clip to the disk: ", true},
        {"the clips' folder cannot be made", [](Batch& b) { WriteText(b.out / "clips" / "x", "in the way"); },
         "cannot move clips to ", true},
        {"the result cannot be written", [](Batch& b) { WriteText(b.out / "results" / "x", "in the way"); },
         "its result could not be saved: cannot create ", false},
    };
    for (const Case& c : cases) {
        Batch b;
        b.Add("x/a");
        b.Add("y/b");
        c.harm(b);
        RunTally tally;
        std::string messages;
        CommitBatch(b.batch, b.place, tally, messages);

        const RecordingResult& a = b.batch[0].outcome.result;
        EXPECT_EQ(a.outcome, Outcome::kFailed) << c.what;
        EXPECT_EQ(a.reason.substr(0, c.reason.size()), c.reason) << c.what << ": " << a.reason;
        EXPECT_TRUE(a.detections.empty()) << c.what;
        ASSERT_EQ(tally.failed.size(), 1u) << c.what;
        EXPECT_EQ(tally.failed[0], "in/x/a.wav: " + a.reason) << c.what;
        EXPECT_EQ(messages, "quelvarn5-scan: failed: in/x/a.wav: " + a.reason + "\n") << c.what;
        EXPECT_FALSE(fs::exists(b.ClipsOf("x/a") / "a_0.wav")) << c.what;
        if (c.resultSaved) {
            EXPECT_EQ(b.Saved("x/a").reason, a.reason) << c.what;
            EXPECT_TRUE(tally.unsaved.empty()) << c.what;
        } else {
            // Not scanned, and scan.log still names it.
            ASSERT_EQ(tally.unsaved.size(), 1u) << c.what;
            EXPECT_EQ(tally.unsaved[0].key, "x/a") << c.what;
        }
        EXPECT_EQ(b.Saved("y/b").outcome, Outcome::kOk) << c.what;
        EXPECT_TRUE(fs::exists(b.ClipsOf("y/b") / "b_0.wav")) << c.what;
        ExpectStoreIsDisk(b.store, b.out);
    }
}

// Killed after the clips were moved and while a result was half written:
// the next run clears the leftovers, finds no result, scans the recording
// again and replaces its clips.
TEST(ScanCommit, ARunKilledBetweenStepsIsMendedByTheNext) {
    Batch b;
    Finished& killed = b.Add("x/a");
    WriteText(fs::path(killed.task.clipDir) / "a_7.wav", "of the killed run");
    killed.outcome.result.detections[0].clip = "clips/x/a/a_7.wav";
    commit::SyncClips(b.batch);
    commit::MoveClips(b.batch, b.place);
    WriteText(b.ResultOf("x/a").string() + ".tmp4242", "quelvarn5-scan result 1\n");
    WriteText(b.place.workRoot / "w1" / "result.tsv", "a worker's");
    ASSERT_TRUE(fs::exists(b.ClipsOf("x/a") / "a_7.wav"));

    OutdirLock lock;
    std::string error;
    ASSERT_TRUE(PrepareOutdir(b.out.string(), lock, nullptr, &error)) << error;
    EXPECT_FALSE(fs::exists(b.place.workRoot));
    EXPECT_FALSE(fs::exists(b.ResultOf("x/a").string() + ".tmp4242"));
    ResultStore store;
    store.Load(b.out.string());
    EXPECT_TRUE(store.Sorted().empty());
    EXPECT_TRUE(store.Problems().empty());
    Recording rec;
    rec.given = killed.task.recording;
    rec.abs = killed.task.absPath;
    rec.key = "x/a";
    EXPECT_EQ(MakePlan({rec}, {true}, store, ScanOptions{}).todo.size(), 1u);

    Batch again;
    again.out = b.out;
    again.place = {b.out, b.out / ".work", &store};
    again.Add("x/a");
    RunTally tally;
    std::string messages;
    CommitBatch(again.batch, again.place, tally, messages);
    EXPECT_TRUE(fs::exists(b.ClipsOf("x/a") / "a_0.wav"));
    EXPECT_FALSE(fs::exists(b.ClipsOf("x/a") / "a_7.wav"));
    EXPECT_EQ(b.Saved("x/a").outcome, Outcome::kOk);
    ExpectStoreIsDisk(store, b.out);
}

// The committer's thread: everything added is committed by Drain, and the
// lines to tell go to the progress.
TEST(ScanCommit, CommitterCommitsAllItIsGivenByDrain) {
    Batch b;
    RunTally tally;
    test::RecordingProgress progress;
    {
        Committer committer(b.place, tally, progress);
        for (int i = 0; i < 70; ++i) {
            const std::string key = std::to_string(i);  // not "r" + ...: GCC 12 warns wrongly (-Wrestrict)
            b.Add(key, i % 10 == 3 ? Outcome::kFailed : Outcome::kOk);
            committer.Add(std::move(b.batch.back()));
        }
        committer.Drain();
        const auto hold = committer.Lock();
        EXPECT_EQ(tally.done, 70u);
        EXPECT_EQ(committer.BytesDone(), 70000u);
    }
    EXPECT_EQ(tally.failed.size(), 7u);
    EXPECT_EQ(std::count(progress.said.begin(), progress.said.end(), '\n'), 7);
    EXPECT_EQ(b.store.Sorted().size(), 70u);
    ExpectStoreIsDisk(b.store, b.out);
}

}  // namespace
}  // namespace qv::scan
