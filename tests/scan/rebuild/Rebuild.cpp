// The rebuild of a scan's tables from a journal its caller already holds:
// the same bytes as from the journal read here, and the caller's list used
// as it stands.
#include "scan/rebuild/Rebuild.h"

#include "scan/journal/ResultFile.h"
#include "scan/journal/ResultStore.h"
#include "scan/review/ReviewMarks.h"
#include "tests/scan/app/ScanFixture.h"

#include <fstream>
#include <map>

namespace qv::scan::test {
namespace {

// Every file the rebuild writes, by name.
std::map<std::string, std::string> Tables(const fs::path& out) {
    std::map<std::string, std::string> files;
    for (const char* name : {"detections.csv", "detections.selections.txt", "verified.selections.txt",
                             "review_precision.csv", "levels.csv", "nights.csv", "occupancy.csv", "scan.log",
                             "index.html"}) {
        files[name] = fs::exists(out / name) ? Read(out / name) : "(none)";
    }
    return files;
}

class RebuildLoaded : public ScanEndToEnd {
protected:
    void SetUp() override {
        ScanEndToEnd::SetUp();
        if (IsSkipped()) return;
        Gen(dir_ / "in" / "north" / "20260601_220000.wav", "--duration 12 --noise white,0.01 --calls 3,4,2");
        Gen(dir_ / "in" / "south" / "20260602_013000.wav", "--duration 12 --noise white,0.01 --calls 2,5,3");
        ASSERT_EQ(Scan("-q --timezone +02:00 in -o out"), 0);
        out_ = dir_ / "out";
        const std::vector<RecordingResult> results = LoadResults(out_.string(), nullptr);
        ASSERT_EQ(results.size(), 2u);
        ASSERT_FALSE(results[0].detections.empty());
        // As the server writes it: with the detection's key.
        const ReviewMark m = KeyedMark({"", "call", "alice", "2026-06-02T08:15:00.123Z"},
                                       *DetectionIndex(results).ByClip(results[0].detections[0].clip));
        ASSERT_TRUE(AppendReviewMark((out_ / kReviewFileName).string(), m, nullptr));
        // A damaged result: a problem either way, named the same.
        std::ofstream(out_ / "results" / "cut.tsv") << "quelvarn5-scan result 1\nrecording\tx\n";
    }

    fs::path out_;
};

TEST_F(RebuildLoaded, SameTablesAsLoadingThemHere) {
    RebuildInput input;
    input.summary = {"1 changed since the last scan (scanned again)"};
    RebuildReport own;
    EXPECT_FALSE(RebuildTables(out_.string(), input, own));  // the damaged result
    const std::map<std::string, std::string> loadedHere = Tables(out_);
    ASSERT_EQ(own.problems.size(), 1u);
    EXPECT_NE(own.problems[0].find("cut.tsv"), std::string::npos) << own.problems[0];
    EXPECT_EQ(own.ok, 2u);

    for (const auto& [name, text] : loadedHere) fs::remove(out_ / name);
    std::vector<std::string> problems;
    const std::vector<RecordingResult> journal = LoadResults(out_.string(), &problems);
    input.loaded = &journal;
    input.loadProblems = problems;
    RebuildReport given;
    EXPECT_FALSE(RebuildTables(out_.string(), input, given));
    EXPECT_EQ(given.problems, own.problems);
    EXPECT_EQ(given.ok, own.ok);
    EXPECT_EQ(given.detections, own.detections);
    EXPECT_EQ(given.pictures, own.pictures);
    const std::map<std::string, std::string> handedIn = Tables(out_);
    for (const auto& [name, text] : loadedHere) {
        EXPECT_NE(text, "(none)") << name;
        EXPECT_EQ(handedIn.at(name), text) << name;
    }
}

TEST_F(RebuildLoaded, TheJournalHandedInIsTheOneUsed) {
    // The caller's list, not the folder's: one recording of the two, and
    // no damaged file among what it names.
    std::vector<RecordingResult> journal = LoadResults(out_.string(), nullptr);
    journal.pop_back();
    RebuildInput input;
    input.loaded = &journal;
    RebuildReport report;
    ASSERT_TRUE(RebuildTables(out_.string(), input, report)) << report.problems.front();
    EXPECT_EQ(report.ok, 1u);
    EXPECT_EQ(report.detections, journal[0].detections.size());
    EXPECT_EQ(DataRows(out_ / "detections.csv"), journal[0].detections.size());
    EXPECT_EQ(CsvRows(out_ / "scan.log").size(), 2u);  // its header and the one recording

    // What loading named is the rebuild's problem, in its place.
    input.loadProblems = {"damaged or unreadable result somewhere.tsv"};
    EXPECT_FALSE(RebuildTables(out_.string(), input, report));
    ASSERT_FALSE(report.problems.empty());
    EXPECT_EQ(report.problems[0], "damaged or unreadable result somewhere.tsv");
}

}  // namespace
}  // namespace qv::scan::test
