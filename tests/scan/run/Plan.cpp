#include "scan/run/Plan.h"

#include <gtest/gtest.h>

#include "scan/journal/ResultFile.h"
#include "scan/journal/ResultStore.h"
#include "scan/journal/Shard.h"
#include "tests/scan/run/RunFixture.h"
#include "tests/support/ClipTempDir.h"

namespace qv::scan {
namespace {

namespace fs = std::filesystem;
using test::MakeRecording;

// The result an earlier scan left of the recording, as it stands now.
RecordingResult EarlierResult(const Recording& rec, const ScanOptions& options) {
    RecordingResult r;
    r.recording = rec.given;
    r.absPath = rec.abs;
    r.key = rec.key;
    r.outcome = Outcome::kOk;
    r.options = OptionsFor(options, options.timeZone);
    r.haveFile = ReadFileIdentity(rec.abs, r.file);
    return r;
}

// One recording and what the journal holds of it: whether this run scans
// it again, and what it says of why.
TEST(ScanPlan, ScansWhatIsNewFailedOrChanged) {
    struct Case {
        const char* what;
        std::function<void(RecordingResult&)> earlier;  // null: no result
        bool force = false;
        bool removeFile = false;
        bool scanned;
        std::string note;  // its start, empty: none
        size_t changed = 0;
        bool partialDone = false;
    };
    const Case cases[] = {
        {"new", nullptr, false, false, true, "", 0},
        {"done", [](RecordingResult&) {}, false, false, false, "", 0},
        {"done in part", [](RecordingResult& r) { r.outcome = Outcome::kPartial; }, false, false, false, "", 0, true},
        {"failed before", [](RecordingResult& r) { r.outcome = Outcome::kFailed; }, false, false, true, "", 0},
        {"file grown", [](RecordingResult& r) { r.file.size -= 10; }, false, false, true,
         "scanned again: size 90 -> 100 bytes", 1},
        {"file rewritten", [](RecordingResult& r) { r.file.hash = "0"; }, false, false, true,
         "scanned again: content changed", 1},
        {"no identity recorded", [](RecordingResult& r) { r.haveFile = false; }, false, false, true,
         "scanned again: no file identity recorded by the last scan", 1},
        {"options changed", [](RecordingResult& r) { r.options = ResultOptions{"+01:00", 0, true}; }, false,
         false, true, "scanned again: options changed (timezone=+01:00 channel=0 timestamps=on -> ", 1},
        {"options unknown", [](RecordingResult& r) { r.options.reset(); }, false, false, true,
         "scanned again: options changed (unknown -> ", 1},
        {"forced", [](RecordingResult&) {}, true, false, true, "", 0},
        // Its result stands until the scan says what became of the file.
        {"file unreadable now", [](RecordingResult&) {}, false, true, true, "", 0},
    };
    for (const Case& c : cases) {
        qv::test::ClipTempDir dir;
        ScanOptions options;
        options.timeZone = "+02:00";
        options.force = c.force;
        const Recording rec = MakeRecording(dir.Path(), "site/20260601_213000.wav", 100);
        ResultStore store;
        if (c.earlier) {
            RecordingResult old = EarlierResult(rec, options);
            c.earlier(old);
            store.Put(rec.key, SerializeResult(old));
        }
        if (c.removeFile) fs::remove(rec.abs);
        const Plan plan = MakePlan({rec}, {true}, store, options);
        ASSERT_EQ(plan.todo.size(), c.scanned ? 1u : 0u) << c.what;
        EXPECT_EQ(plan.alreadyDone, c.scanned ? 0u : 1u) << c.what;
        EXPECT_EQ(plan.changed, c.changed) << c.what;
        EXPECT_EQ(plan.partialDone, c.partialDone ? std::vector<std::string>{rec.given} : std::vector<std::string>{})
            << c.what;
        if (!c.scanned) continue;
        const Planned& p = plan.todo[0];
        EXPECT_EQ(p.haveFile, !c.removeFile) << c.what;
        EXPECT_EQ(p.zone, "+02:00") << c.what;
        if (c.note.empty()) {
            EXPECT_TRUE(p.notes.empty()) << c.what << ": " << p.notes[0];
        } else {
            ASSERT_EQ(p.notes.size(), 1u) << c.what;
            EXPECT_EQ(p.notes[0].substr(0, c.note.size()), c.note) << c.what;
        }
    }
}

// A long recording handed out last would keep one worker busy alone.
TEST(ScanPlan, LargestFirstInListOrderAmongEqualSizes) {
    qv::test::ClipTempDir dir;
    std::vector<Recording> recs;
    const size_t sizes[] = {10, 30, 20, 30, 0};
    for (size_t i = 0; i < 5; ++i) {
        recs.push_back(MakeRecording(dir.Path(), "r" + std::to_string(i) + ".wav", sizes[i]));
    }
    ResultStore store;
    const Plan plan = MakePlan(recs, std::vector<bool>(5, true), store, ScanOptions{});
    std::vector<std::string> order;
    for (const Planned& p : plan.todo) order.push_back(p.rec.key);
    EXPECT_EQ(order, (std::vector<std::string>{"r1", "r3", "r2", "r0", "r4"}));
}

// Each shard plans only its own recordings; together they plan each once.
TEST(ScanPlan, ShardsPlanTheirOwnPartsAndTogetherAll) {
    qv::test::ClipTempDir dir;
    std::vector<Recording> recs;
    std::vector<SizedPath> sized;
    for (size_t i = 0; i < 7; ++i) {
        recs.push_back(MakeRecording(dir.Path(), "r" + std::to_string(i) + ".wav", 10 + 7 * i % 5));
        sized.push_back({recs.back().given, recs.back().bytes});
    }
    ResultStore store;
    // r2 is done already: in whichever shard it falls, it is skipped.
    ScanOptions options;
    store.Put("r2", SerializeResult(EarlierResult(recs[2], options)));
    std::map<std::string, int> planned;
    size_t done = 0;
    for (uint32_t k = 1; k <= 2; ++k) {
        std::vector<bool> mine(recs.size(), false);
        for (size_t i : ShardMembers(sized, {k, 2})) mine[i] = true;
        const Plan plan = MakePlan(recs, mine, store, options);
        done += plan.alreadyDone;
        for (const Planned& p : plan.todo) {
            ++planned[p.rec.key];
            EXPECT_TRUE(mine[std::stoul(p.rec.key.substr(1))]) << p.rec.key << " planned by shard " << k;
        }
    }
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(planned.size(), 6u);
    for (const auto& [key, n] : planned) EXPECT_EQ(n, 1) << key;
    EXPECT_EQ(planned.count("r2"), 0u);
}

// A recording keeps the key of its earlier result; a key that an earlier
// result of another recording holds is not taken.
TEST(ScanPlan, KeysFollowEarlierResults) {
    qv::test::ClipTempDir dir;
    const Recording a = MakeRecording(dir.Path(), "in1/x.wav", 10);
    const Recording b = MakeRecording(dir.Path(), "in2/x.wav", 10);
    const Recording c = MakeRecording(dir.Path(), "in3/y.wav", 10);
    ResultStore store;
    RecordingResult ofB = EarlierResult(b, ScanOptions{});
    ofB.key = "x";  // b was scanned alone as "x"
    store.Put("x", SerializeResult(ofB));
    RecordingResult ofGone = EarlierResult(c, ScanOptions{});
    ofGone.absPath = "/elsewhere/y.wav";
    ofGone.key = "y";
    store.Put("y", SerializeResult(ofGone));
    std::vector<Recording> recs = {a, b, c};
    for (Recording& r : recs) r.key = BaseName(r.key);  // "x", "x", "y" as their inputs give them
    AssignKeys(recs, store);
    EXPECT_EQ(recs[0].key, "x~2");  // "x" is b's
    EXPECT_EQ(recs[1].key, "x");
    EXPECT_EQ(recs[2].key, "y~2");  // "y" is another recording's
}

}  // namespace
}  // namespace qv::scan
