#include "scan/run/Merge.h"

#include <gtest/gtest.h>

#include "scan/journal/ResultFile.h"
#include "scan/journal/ResultStore.h"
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
        size_t merged = 0;
        std::vector<std::string> problems;
        EXPECT_EQ(MergeShard(shard.string(), out, store, merged, problems), c.merged) << c.what;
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
        EXPECT_EQ(merged, c.merged ? 2u : 1u) << c.what;
        EXPECT_EQ(fs::exists(out / "clips" / "a" / "c.wav"), c.merged) << c.what;
        EXPECT_TRUE(fs::exists(out / "clips" / "b" / "c.wav")) << c.what;
        ASSERT_NE(store.Find("b"), nullptr) << c.what;
        const RecordingResult* a = store.Find("a");
        EXPECT_EQ(a && a->recording == "in/a.wav", c.merged) << c.what;
        std::vector<std::string> unread;
        EXPECT_EQ(LoadResults(out.string(), &unread).size(), store.Sorted().size()) << c.what;
    }
}

}  // namespace
}  // namespace qv::scan
