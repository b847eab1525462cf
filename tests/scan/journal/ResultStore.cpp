#include "scan/journal/ResultStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "scan/journal/ResultFile.h"
#include "tests/support/ClipTempDir.h"

namespace qv::scan {
namespace {

namespace fs = std::filesystem;

RecordingResult Result(const std::string& key, const std::string& recording) {
    RecordingResult r;
    r.recording = recording;
    r.absPath = "/data/" + recording;
    r.key = key;
    r.outcome = Outcome::kOk;
    r.duration = 1.0 / 3.0;  // kept as it reads back, not as it was
    r.detections = {{"clips/" + key + "/c.wav", 10, 20, 0.25}};
    return r;
}

void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The store must be what LoadResults reads from the folder, whatever the
// run has written and removed since it was loaded.
void ExpectAsLoaded(ResultStore& store, const fs::path& out) {
    std::vector<std::string> problems;
    const std::vector<RecordingResult> loaded = LoadResults(out.string(), &problems);
    ASSERT_EQ(store.Sorted().size(), loaded.size());
    for (size_t i = 0; i < loaded.size(); ++i) {
        EXPECT_EQ(SerializeResult(store.Sorted()[i]), SerializeResult(loaded[i])) << i;
    }
    EXPECT_EQ(store.Problems(), problems);
}

TEST(ScanResultStore, KeepsWhatTheDiskHoldsAsResultsAreWrittenAndRemoved) {
    qv::test::ClipTempDir dir;
    const fs::path out = dir.Path() / "out";
    const fs::path results = out / "results";
    // Sorted by recording, not by key or file name.
    Write(results / "north/b.tsv", SerializeResult(Result("north/b", "in/north/a.wav")));
    Write(results / "a.tsv", SerializeResult(Result("a", "in/z.wav")));
    Write(results / "south/damaged.tsv", "quelvarn5-scan result 1\nrecording\tcut");
    Write(results / "north/c.tsv.tmp123", "a half-written result");
    ResultStore store;
    store.Load(out.string());
    ExpectAsLoaded(store, out);
    ASSERT_NE(store.Find("north/b"), nullptr);
    EXPECT_EQ(store.Find("north/b")->recording, "in/north/a.wav");
    EXPECT_EQ(store.Find("south/damaged"), nullptr);
    EXPECT_EQ(store.Find("north/c"), nullptr);
    EXPECT_EQ(store.Problems().size(), 1u);

    // As a run changes the files: a new result, one written over the damaged
    // one, one removed.
    const std::string added = SerializeResult(Result("north/c", "in/north/c.wav"));
    Write(results / "north/c.tsv", added);
    store.Put("north/c", added);
    const std::string mended = SerializeResult(Result("south/damaged", "in/south/damaged.wav"));
    Write(results / "south/damaged.tsv", mended);
    store.Put("south/damaged", mended);
    fs::remove(results / "a.tsv");
    store.Remove("a");
    ExpectAsLoaded(store, out);
    EXPECT_TRUE(store.Problems().empty());
    EXPECT_EQ(store.Find("a"), nullptr);

    // A text that does not read back is as damaged as the file it went to.
    Write(results / "bad.tsv", "not a result");
    store.Put("bad", "not a result");
    ExpectAsLoaded(store, out);
}

TEST(ScanResultStore, AFolderWithoutResultsIsEmpty) {
    qv::test::ClipTempDir dir;
    ResultStore store;
    store.Load((dir.Path() / "none").string());
    EXPECT_TRUE(store.Sorted().empty());
    EXPECT_TRUE(store.Problems().empty());
}

}  // namespace
}  // namespace qv::scan
