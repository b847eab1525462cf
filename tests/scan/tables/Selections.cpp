#include "scan/tables/Tables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scan/rebuild/Rebuild.h"
#include "tests/scan/run/RunFixture.h"
#include "tests/support/ClipTempDir.h"

namespace qv::scan {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Split(const std::string& text, char at) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == at) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

// The cells of a table's one row, as Raven reads it: lines at LF, cells at tabs.
std::vector<std::string> OnlyRow(const std::string& table) {
    const std::vector<std::string> lines = Split(table, '\n');
    EXPECT_EQ(lines.size(), 3u) << "a header, one row, and the empty rest after the last LF";
    return lines.size() < 2 ? std::vector<std::string>{} : Split(lines[1], '\t');
}

constexpr size_t kPath = 7, kFile = 9, kClip = 12;

// A recording whose path holds a tab, CR or LF: its selections point at no
// file rather than at another one (its name with spaces, which exists here
// too), and scan.log says which columns are empty and why; every other
// cell is as a plain name's.
TEST(ScanSelections, APathATableCannotHoldPointsAtNothing) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows names hold no tab, CR or LF";
#endif
    struct Case {
        std::string rel;    // below the input folder
        std::string kept;   // of the path cells: P(ath), F(ile), C(lip)
        std::string holds;  // what scan.log says the path holds
    };
    const Case cases[] = {
        {"plain name.wav", "PFC", ""},
        {"tab\there.wav", "", "a tab"},
        {"cr\rhere.wav", "", "a carriage return"},
        {"lf\nhere.wav", "", "a line feed"},
        {"two\r\nlines.wav", "", "a line feed and a carriage return"},
        {"a\tsite/plain.wav", "F", "a tab"},
    };
    for (const Case& c : cases) {
        qv::test::ClipTempDir dir;
        const fs::path in = dir.Path() / "in";
        std::string decoy = c.rel;
        for (char& ch : decoy) ch = ch == '\t' || ch == '\r' || ch == '\n' ? ' ' : ch;
        test::WriteText(in / decoy, "another recording");
        test::WriteText(in / c.rel, "the recording");
        if (!fs::exists(in / c.rel)) GTEST_SKIP() << "the file system holds no such name";
        const std::string stem = c.rel.substr(0, c.rel.rfind('.'));
        RecordingResult r;
        r.recording = (in / c.rel).string();
        r.absPath = fs::canonical(in / c.rel).string();
        r.key = stem;
        r.outcome = Outcome::kOk;
        r.duration = 60;
        r.detections = {{"clips/" + stem + "/c.wav", 22050, 44100, 0.5}};
        // The other recording, of the name with spaces: what the table made
        // of r before, and the cells a path does not touch.
        RecordingResult other = r;
        other.absPath = fs::canonical(in / decoy).string();
        other.detections[0].clip = "clips/" + decoy.substr(0, decoy.rfind('.')) + "/c.wav";
        TableOptions options;
        options.marks[r.detections[0].clip] = "call";
        options.marks[other.detections[0].clip] = "call";
        for (auto table : {SelectionTable, VerifiedSelectionTable}) {
            const std::vector<std::string> cells = OnlyRow(table({r}, options));
            std::vector<std::string> expected = OnlyRow(table({other}, options));
            ASSERT_EQ(cells.size(), 21u) << c.rel;
            ASSERT_EQ(expected.size(), 21u);
            expected[kPath] = c.kept.find('P') != std::string::npos ? r.absPath : "";
            expected[kFile] = c.kept.find('F') != std::string::npos ? fs::path(c.rel).filename().string() : "";
            expected[kClip] = c.kept.find('C') != std::string::npos ? r.detections[0].clip : "";
            EXPECT_EQ(cells, expected) << c.rel;
            // Whatever a selection names is the recording itself.
            if (!cells[kPath].empty()) {
                EXPECT_TRUE(fs::equivalent(cells[kPath], in / c.rel)) << c.rel;
            }
        }
        const std::vector<std::string> log = Split(ScanLog({r}, RebuildInput{}, {}), '\n');
        ASSERT_EQ(log.size(), 3u) << c.rel;
        const std::string note = Split(log[1], '\t').back();
        if (c.holds.empty()) {
            EXPECT_EQ(note, "") << c.rel;
        } else {
            std::string spelled;
            for (char ch : r.absPath) {
                spelled += ch == '\t' ? "\\t" : ch == '\r' ? "\\r" : ch == '\n' ? "\\n" : std::string(1, ch);
            }
            const std::string left = c.kept.empty() ? "Begin Path, Begin File, Clip" : "Begin Path, Clip";
            EXPECT_EQ(note, "selections without " + left + ": \"" + spelled + "\" holds " + c.holds +
                                ", which a selection table cannot hold")
                << c.rel;
        }
    }
}

}  // namespace
}  // namespace qv::scan
