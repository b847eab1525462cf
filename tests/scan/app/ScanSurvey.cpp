// From detections to survey results, end to end: a generated season of
// three sites over two weeks, with gaps, nights without a call and sites in
// different zones, scanned, then merged again with a score threshold.
#include <fstream>
#include <set>

#include "scan/core/StartTime.h"
#include "tests/scan/app/ScanFixture.h"

namespace qv::scan {
namespace {

using namespace qv::scan::test;

// Splits each line of CsvRows into cells. A quote flips the quoted state and is itself dropped, so
// "a,b" in quotes is one cell, and a doubled quote inside a cell vanishes. A line break inside
// quotes is not supported, as the lines are cut before this runs.
std::vector<std::vector<std::string>> Csv(const fs::path& p) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : CsvRows(p)) {
        std::vector<std::string> cells;
        std::string cell;
        bool quoted = false;
        for (char c : line) {
            if (c == '"') {
                quoted = !quoted;
            } else if (c == ',' && !quoted) {
                cells.push_back(cell);
                cell.clear();
            } else {
                cell += c;
            }
        }
        // The last cell has no comma after it. An empty line therefore gives one empty cell, and a
        // trailing comma an empty last cell.
        cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

// Finds columns by name, so the checks survive reordered columns. A missing name fails the test
// without stopping it, and the caller goes on with column 0.
size_t Column(const std::vector<std::string>& header, const std::string& name) {
    for (size_t i = 0; i < header.size(); ++i) {
        if (header[i] == name) return i;
    }
    ADD_FAILURE() << "no column " << name;
    return 0;
}

TEST_F(ScanEndToEnd, SeasonGivesNightsOccupancyAndThresholdsWithoutRescanning) {
    // Site A and B in Berlin time, site C in New York: names carry local
    // times. A records nights 1-3 and 6-10 (a gap), B every other night,
    // C nights 1-10 with calls on few of them.
    struct Night {
        // Fourteen recordings, each on a night of its own for its site, with 7 calls at A, 4 at B
        // and 2 at C: the 14 nights and 13 scores expected below come from here.
        const char* folder;
        const char* name;
        int calls;
    } season[] = {
        {"A", "A_20260601_220000.wav", 2}, {"A", "A_20260602_220000.wav", 0}, {"A", "A_20260603_220000.wav", 1},
        {"A", "A_20260606_220000.wav", 3}, {"A", "A_20260607_220000.wav", 0}, {"A", "A_20260610_013000.wav", 1},
        {"B", "B_20260601_230000.wav", 1}, {"B", "B_20260603_230000.wav", 0}, {"B", "B_20260605_230000.wav", 2},
        {"B", "B_20260607_230000.wav", 0}, {"B", "B_20260609_230000.wav", 1},
        {"C", "C_20260601_210000.wav", 0}, {"C", "C_20260604_210000.wav", 2}, {"C", "C_20260610_210000.wav", 0},
    };
    for (const Night& n : season) {
        // A night of 0 calls leaves the option out, so its file is noise alone.
        const std::string calls = n.calls > 0 ? " --calls " + std::to_string(n.calls) + ",5,3" : "";
        Gen(dir_ / "season" / n.folder / n.name, "--duration 20 --noise white,0.01" + calls);
    }
    // The unnamed stream closes at the end of this statement, so the table is complete on disk
    // before the scan reads it. B has no position on purpose.
    std::ofstream(dir_ / "sites.csv") << "folder,site,timezone,latitude,longitude\n"
                                         "A,Moor A,Europe/Berlin,52.52,13.405\n"
                                         "B,Moor B,Europe/Berlin,,\n"
                                         "C,Pond C,America/New_York,40.71,-74.0\n";
    std::string err;
    ASSERT_EQ(Scan("--sites sites.csv season -o out", &err), 0) << err;

    // Names without a zone are read in their site's zone.
    auto results = Results(dir_ / "out");
    // In June New York is at UTC-4, so 21:00 becomes 01:00 the next day; Berlin is at UTC+2, so
    // 22:00 becomes 20:00.
    EXPECT_EQ(IsoTime(*results["season/C/C_20260601_210000.wav"].start), "2026-06-02T01:00:00.000Z");
    EXPECT_EQ(IsoTime(*results["season/A/A_20260601_220000.wav"].start), "2026-06-01T20:00:00.000Z");
    EXPECT_EQ(Read(dir_ / "out" / "scan.log").find("were read as UTC"), std::string::npos);

    const auto nights = Csv(dir_ / "out" / "nights.csv");
    ASSERT_FALSE(nights.empty());
    const auto& h = nights[0];
    std::map<std::string, std::vector<std::string>> byNight;
    // Keyed by site and night. Two rows for one night would collapse into one, so the count below
    // also catches a night split in two.
    for (size_t i = 1; i < nights.size(); ++i) byNight[nights[i][0] + " " + nights[i][1]] = nights[i];
    EXPECT_EQ(byNight.size(), 14u) << Read(dir_ / "out" / "nights.csv");
    // 01:30 on 10 June belongs to the night of 9 June.
    ASSERT_TRUE(byNight.count("Moor A 2026-06-09")) << Read(dir_ / "out" / "nights.csv");
    EXPECT_EQ(byNight["Moor A 2026-06-09"][Column(h, "detections")], "1");
    // A night recorded without a call keeps its row with 0, unlike a night not recorded.
    EXPECT_EQ(byNight["Moor A 2026-06-02"][Column(h, "detections")], "0");
    EXPECT_EQ(byNight["Pond C 2026-06-04"][Column(h, "detections")], "2");
    // One 20-second file is 20 / 60 = 0.33 minutes.
    EXPECT_EQ(byNight["Moor B 2026-06-05"][Column(h, "recorded_min")], "0.33");
    EXPECT_NE(byNight["Pond C 2026-06-04"][Column(h, "first_detection_local")].find("-04:00"), std::string::npos);

    const auto occ = Csv(dir_ / "out" / "occupancy.csv");
    ASSERT_EQ(occ.size(), 4u);
    EXPECT_EQ(occ[0][0], "site");
    EXPECT_EQ(occ[0][1], "y.1");
    std::map<std::string, std::vector<std::string>> site;
    for (size_t i = 1; i < occ.size(); ++i) site[occ[i][0]] = occ[i];
    // Nights 1 June to 9 June: A recorded nights 1-3, 6, 7, 9.
    const std::vector<std::string> a(site["Moor A"].begin() + 1, site["Moor A"].begin() + 10);
    // 1 is a night with calls, however many (night 1 had two, night 6 three), 0 a recorded night
    // without, and empty a night not recorded.
    EXPECT_EQ(a, (std::vector<std::string>{"1", "0", "1", "", "", "1", "0", "", "1"}));

    // Every detection carries its score; site A has a position, so sun times.
    const auto det = Csv(dir_ / "out" / "detections.csv");
    const size_t score = Column(det[0], "score"), after = Column(det[0], "min_after_sunset");
    std::vector<double> scores;
    for (size_t i = 1; i < det.size(); ++i) {
        // Fatal, because stod throws on an empty cell.
        ASSERT_FALSE(det[i][score].empty()) << i;
        scores.push_back(std::stod(det[i][score]));
        if (det[i][Column(det[0], "site")] == "Moor A") {
            EXPECT_FALSE(det[i][after].empty()) << i;
        }
    }
    ASSERT_EQ(scores.size(), 13u);

    // The same results, merged again with a threshold: fewer rows, the same
    // counts above it in nights.csv, and the results untouched.
    std::sort(scores.begin(), scores.end());
    // The median: index 6 of the 13 sorted scores, so at least seven are kept.
    const double threshold = scores[scores.size() / 2];
    // The margin of 0.0005 keeps the median's own row even if the table shows its score rounded up
    // by that much. The merge below gets the same cut.
    const size_t kept = static_cast<size_t>(std::count_if(scores.begin(), scores.end(),
                                                          [&](double s) { return s >= threshold - 5e-4; }));
    // Taken before the merge, to compare the results byte for byte after it.
    std::map<std::string, std::string> before;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "out" / "results")) {
        before[e.path().string()] = Read(e.path());
    }
    char arg[64];
    std::snprintf(arg, sizeof arg, "%.6f", threshold - 5e-4);
    ASSERT_EQ(Scan(std::string("--merge --sites sites.csv --min-score ") + arg + " out", &err), 0) << err;
    EXPECT_EQ(DataRows(dir_ / "out" / "detections.csv"), kept);
    const auto again = Csv(dir_ / "out" / "nights.csv");
    size_t above = 0;
    for (size_t i = 1; i < again.size(); ++i) above += std::stoul(again[i][Column(again[0], "detections_above_threshold")]);
    EXPECT_EQ(above, kept);
    for (const auto& [path, text] : before) EXPECT_EQ(Read(path), text) << path;
}

// The file name says 1 January and the comment 1 June, so the start shows which of them won.
TEST_F(ScanEndToEnd, AudioMothCommentGivesTheStart) {
    Gen(dir_ / "plain.wav", "--duration 6 --noise white,0.01 --call 2,0.3");
    std::string b = Read(dir_ / "plain.wav");
    std::string text = "Recorded at 21:30:00 01/06/2026 (UTC+1) by AudioMoth 24F319055FDF2B5E at medium gain";
    text.push_back('\0');
    // RIFF chunks start on even offsets. The text has 84 characters, 85 with its NUL, and is
    // padded to 86.
    if (text.size() % 2) text.push_back('\0');
    auto le32 = [](uint32_t v) {
        std::string s;
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return s;
    };
    const std::string icmt = "ICMT" + le32(static_cast<uint32_t>(text.size())) + text;
    // Offset 36 is where the data chunk starts in a 44-byte header: 12 bytes of RIFF and 24 of
    // format come before it. The LIST size covers INFO and the ICMT chunk, 4 + 94 = 98.
    b.insert(36, "LIST" + le32(static_cast<uint32_t>(4 + icmt.size())) + "INFO" + icmt);
    // Must follow the insert, since the RIFF size counts all bytes after its first 8.
    b.replace(4, 4, le32(static_cast<uint32_t>(b.size() - 8)));
    fs::create_directories(dir_ / "in");
    std::ofstream(dir_ / "in" / "20260101_000000.WAV", std::ios::binary) << b;
    ASSERT_EQ(Scan("-q in -o out"), 0);
    const RecordingResult r = Results(dir_ / "out").begin()->second;
    ASSERT_TRUE(r.start.has_value());
    // 21:30 at UTC+1 is 20:30 UTC, and 01/06 is read day first.
    EXPECT_EQ(IsoTime(*r.start), "2026-06-01T20:30:00.000Z");
    EXPECT_EQ(r.startSource, "comment");
}

}  // namespace
}  // namespace qv::scan
