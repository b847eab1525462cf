#include "scan/run/Merge.h"

#include <gtest/gtest.h>

#include <chrono>

#include "scan/journal/ResultFile.h"
#include "scan/journal/ResultStore.h"
#include "scan/run/Inputs.h"
#include "tests/scan/run/RunFixture.h"
#include "tests/support/ClipTempDir.h"

namespace qv::scan {
namespace {

namespace fs = std::filesystem;
using test::WriteText;

RecordingResult ShardResult(const std::string& key) {
    RecordingResult r;
    r.recording = "in/" + key + ".wav";
    r.absPath = "/data/in/" + key + ".wav";
    r.key = key;
    r.outcome = Outcome::kOk;
    r.detections = {{"clips/" + key + "/c.wav", 10, 20, 0.25}};
    return r;
}

// One result of a shard and what stands in its way: merged whole, or not
// at all and named.
TEST(ScanMerge, AShardResultIsCopiedInWholeOrNotAtAll) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& shard, const fs::path& out, ResultStore&)> harm;
        bool merged;
        std::string said;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&, ResultStore&) {}, true, ""},
        {"its key is another recording's",
         [](const fs::path&, const fs::path& out, ResultStore& store) {
             RecordingResult other = ShardResult("a");
             other.recording = "elsewhere/a.wav";
             other.absPath = "/data/elsewhere/a.wav";
             const std::string text = SerializeResult(other);
             WriteText(out / "results" / "a.tsv", text);
             store.Put("a", text);
         },
         false, "SHARD: in/a.wav and elsewhere/a.wav share the key a; not merged\n"},
        // A copy that fails part way must not pass for the clips.
        {"its clips cannot all be read",
         [](const fs::path& shard, const fs::path&, ResultStore&) {
             // A link to nothing cannot be copied; wine makes no links.
             std::error_code ec;
             fs::create_symlink("/nonexistent/qv", shard / "clips" / "a" / "gone.wav", ec);
         },
         false, "cannot copy the clips of in/a.wav: "},
    };
    for (const Case& c : cases) {
#ifdef _WIN32
        if (std::string(c.what) == "its clips cannot all be read") continue;
#endif
        qv::test::ClipTempDir dir;
        const fs::path shard = dir.Path() / "shard", out = dir.Path() / "out";
        WriteText(shard / "results" / "a.tsv", SerializeResult(ShardResult("a")));
        WriteText(shard / "clips" / "a" / "c.wav", "clip");
        WriteText(shard / "results" / "b.tsv", SerializeResult(ShardResult("b")));
        WriteText(shard / "clips" / "b" / "c.wav", "clip");
        ResultStore store;
        store.Load(out.string());
        c.harm(shard, out, store);
        MergeProgress progress;
        std::vector<std::string> problems;
        EXPECT_EQ(MergeShard(shard.string(), out, store, progress, problems), c.merged) << c.what;
        std::string said;
        for (const std::string& p : problems) said += "quelvarn5-scan: " + p + "\n";
        if (const size_t at = said.find(shard.string()); at != std::string::npos) {
            said.replace(at, shard.string().size(), "SHARD");
        }
        const std::string start = c.said.empty() ? "" : "quelvarn5-scan: " + c.said;
        EXPECT_EQ(said.substr(0, start.size()), start) << c.what;
        if (start.empty()) {
            EXPECT_EQ(said, "") << c.what;
        }
        EXPECT_EQ(progress.merged, c.merged ? 2u : 1u) << c.what;
        EXPECT_EQ(fs::exists(out / "clips" / "a" / "c.wav"), c.merged) << c.what;
        EXPECT_TRUE(fs::exists(out / "clips" / "b" / "c.wav")) << c.what;
        ASSERT_NE(store.Find("b"), nullptr) << c.what;
        const RecordingResult* a = store.Find("a");
        EXPECT_EQ(a && a->recording == "in/a.wav", c.merged) << c.what;
        std::vector<std::string> unread;
        EXPECT_EQ(LoadResults(out.string(), &unread).size(), store.Sorted().size()) << c.what;
    }
}


// One recording scanned into two folders at different states of its file:
// the result of the file as it is now wins, else the one of the state
// modified later; where nothing tells them apart the first folder's stays,
// named, and the merge fails. Either way the clips are the kept result's.
TEST(ScanMerge, TwoFoldersHoldingOneRecordingKeepTheCurrentResult) {
    enum State { kOld, kNew, kLater, kGone };
    struct Scanned {
        State made;  // the state of the file the result records; kGone: no identity recorded
        int calls;   // detections
        bool brokenClips = false;  // one of its clips cannot be read
    };
    struct Case {
        const char* what;
        Scanned a, b;  // the results in folders A and B, merged in that order
        State disk;    // the file when merging
        bool ok;
        char kept;         // 'A' or 'B'
        std::string said;  // the start of the one message; empty: none
    };
    const Case cases[] = {
        {"the same result twice", {kNew, 5}, {kNew, 5}, kNew, true, 'B', ""},
        {"stale, then current", {kOld, 3}, {kNew, 5}, kNew, true, 'B',
         "R: different results in A and B; kept B's: the one made from the file as it is now; the other from it "
         "as it was before (size 3 -> 5 bytes)"},
        {"current, then stale", {kNew, 5}, {kOld, 3}, kNew, true, 'A',
         "R: different results in A and B; kept A's: the one made from the file as it is now; the other from it "
         "as it was before (size 3 -> 5 bytes)"},
        {"both stale: the later state", {kNew, 5}, {kOld, 3}, kLater, true, 'A',
         "R: different results in A and B; kept A's: neither was made from the file as it is now; the one made "
         "from it as modified later ("},
        {"file gone: the later state", {kOld, 3}, {kNew, 5}, kGone, true, 'B',
         "R: different results in A and B; kept B's: the file cannot be read now (cannot open "},
        {"file gone, the same state", {kOld, 5}, {kOld, 3}, kGone, false, 'A',
         "R: different results in A and B, and nothing tells which is of the file as it is: the file cannot be "
         "read now ("},
        {"both of the file as it is now", {kNew, 5}, {kNew, 3}, kNew, false, 'A',
         "R: different results in A and B, and nothing tells which is of the file as it is: both were made from "
         "the file as it is now; kept A's, B's not merged"},
        {"one records no identity", {kGone, 5}, {kOld, 3}, kLater, false, 'A',
         "R: different results in A and B, and nothing tells which is of the file as it is: neither was made from "
         "the file as it is now; one records no file identity; kept A's, B's not merged"},
        // The one chosen cannot be copied whole: the one held stays with its clips.
        {"current, but its clips cannot be read", {kOld, 3}, {kNew, 5, true}, kNew, false, 'A',
         "R: different results in A and B; kept B's: the one made from the file as it is now; the other from it "
         "as it was before (size 3 -> 5 bytes)\ncannot copy the clips of R: "},
    };
    for (const Case& c : cases) {
#ifdef _WIN32
        if (c.b.brokenClips) continue;  // wine makes no links
#endif
        qv::test::ClipTempDir dir;
        const fs::path out = dir.Path() / "out", file = dir.Path() / "in" / "a.wav";
        // Each state its own content and a modification time a minute after the last.
        const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
        auto put = [&](State s) {
            WriteText(file, std::string(3 + 2 * s, 'x'));
            fs::last_write_time(file, base + std::chrono::minutes(s));
        };
        FileIdentity states[3];
        for (State s : {kOld, kNew, kLater}) {
            put(s);
            ASSERT_TRUE(ReadFileIdentity(file.string(), states[s]));
        }
        if (c.disk == kGone) {
            fs::remove(file);
        } else {
            put(c.disk);
        }
        auto folder = [&](char name, const Scanned& s) {
            RecordingResult r = ShardResult("a");
            r.recording = "R";
            r.absPath = CanonicalRecordingPath(file.string());
            r.haveFile = s.made != kGone;
            if (r.haveFile) r.file = states[s.made];
            r.detections.resize(s.calls, r.detections[0]);
            r.runSeconds = name;  // each run's own figures differ
            const fs::path f = dir.Path() / std::string(1, name);
            WriteText(f / "results" / "a.tsv", SerializeResult(r));
            WriteText(f / "clips" / "a" / "c.wav", std::string("clip of ") + name);
            std::error_code ec;
            if (s.brokenClips) fs::create_symlink("/nonexistent/qv", f / "clips" / "a" / "gone.wav", ec);
            return f;
        };
        const fs::path a = folder('A', c.a), b = folder('B', c.b);
        ResultStore store;
        store.Load(out.string());
        MergeProgress progress;
        std::vector<std::string> problems;
        EXPECT_TRUE(MergeShard(a.string(), out, store, progress, problems)) << c.what;
        EXPECT_EQ(MergeShard(b.string(), out, store, progress, problems), c.ok) << c.what;
        std::string said;
        for (const std::string& p : problems) said += (said.empty() ? "" : "\n") + p;
        EXPECT_EQ(said.empty(), c.said.empty()) << c.what << ": " << said;
        if (!c.said.empty()) {
            for (const auto& [from, to] : {std::pair{b.string(), "B"}, std::pair{a.string(), "A"}}) {
                for (size_t at; (at = said.find(from)) != std::string::npos;) said.replace(at, from.size(), to);
            }
            EXPECT_EQ(said.substr(0, c.said.size()), c.said) << c.what;
        }
        const Scanned& kept = c.kept == 'A' ? c.a : c.b;
        std::vector<std::string> unread;
        const std::vector<RecordingResult> results = LoadResults(out.string(), &unread);
        ASSERT_EQ(results.size(), 1u) << c.what;
        EXPECT_EQ(results[0].detections.size(), static_cast<size_t>(kept.calls)) << c.what;
        EXPECT_EQ(results[0].runSeconds, c.kept) << c.what;
        EXPECT_EQ(store.Find("a")->runSeconds, c.kept) << c.what;
        EXPECT_EQ(test::ReadText(out / "clips" / "a" / "c.wav"), std::string("clip of ") + c.kept) << c.what;
    }
}

}  // namespace
}  // namespace qv::scan
