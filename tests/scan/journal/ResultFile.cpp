#include "scan/journal/ResultFile.h"
#include "scan/journal/ResultStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/HostIo.h"
#include "platform/HostProcess.h"
#include "scan/core/Files.h"
#include "scan/core/Placement.h"

#ifndef QV_SOURCE_DIR
#define QV_SOURCE_DIR ""
#endif

namespace qv::scan {
namespace {

namespace fs = std::filesystem;

std::string Fixture(const char* name) {
    std::string text;
    EXPECT_TRUE(ReadWholeFile((fs::path(QV_SOURCE_DIR) / "tests/scan/journal/data" / name).string(), text)) << name;
    return text;
}

// Parsed from a buffer of exactly its size: a read past its end is one
// the address sanitizer sees.
bool ParseExact(const std::string& text, RecordingResult& r, std::string* error) {
    const std::unique_ptr<char[]> copy(new char[text.size()]);
    std::copy(text.begin(), text.end(), copy.get());
    return ParseResult(std::string_view(copy.get(), text.size()), r, error);
}

// Results written by the version before the record codec (kept in
// tests/scan/journal/data): they load as they were, and are written again
// byte for byte, so an old scan's folder is neither rescanned nor changed.
TEST(ScanResultFile, APreviousVersionsResultsLoadTheSameAndWriteBackByteForByte) {
    const std::string ok = Fixture("previous-ok.tsv");
    RecordingResult r;
    std::string error;
    ASSERT_TRUE(ParseExact(ok, r, &error)) << error;
    EXPECT_EQ(SerializeResult(r), ok);
    EXPECT_EQ(r.recording, "in/north/odd\tname\\x \xC3\xBC.wav");
    EXPECT_EQ(r.key, "north/odd\tname\\x \xC3\xBC");
    EXPECT_EQ(r.outcome, Outcome::kOk);
    EXPECT_FALSE(r.start);
    EXPECT_EQ(r.samples, 132300);
    ASSERT_TRUE(r.options);
    EXPECT_EQ(*r.options, (ResultOptions{"Europe/Oslo", 1, true}));
    ASSERT_TRUE(r.haveFile);
    EXPECT_EQ(r.file, (FileIdentity{264644, 1799079699916678295, 65024, 11026676, "c0e79cae9918113a"}));
    ASSERT_EQ(r.detections.size(), 1u);
    EXPECT_EQ(r.detections[0].clip, "clips/north/odd\tname\\x \xC3\xBC/+0000004.779s.wav");
    EXPECT_EQ(r.detections[0].lastSample, 120177);
    EXPECT_EQ(r.detections[0].score, 0.99910599424195545);
    ASSERT_EQ(r.levels.size(), 2u);
    EXPECT_TRUE(std::isinf(r.levels[0].db));
    EXPECT_LT(r.levels[0].seconds, 0);
    EXPECT_EQ(r.levels[1].seconds, 6.3158276643990927);

    const std::string partial = Fixture("previous-partial.tsv");
    ASSERT_TRUE(ParseExact(partial, r, &error)) << error;
    EXPECT_EQ(SerializeResult(r), partial);
    EXPECT_EQ(r.outcome, Outcome::kPartial);
    EXPECT_EQ(r.secondsRead, 0.67927437641723354);
    EXPECT_EQ(r.start, 1780428600000000);
    EXPECT_TRUE(r.startZoneAssumed);
    EXPECT_TRUE(r.detections.empty());
    // Placed in the zone its names were read in.
    EXPECT_EQ(PlaceRecording(r, TableOptions{}).zone.text, "Europe/Oslo");
}

// However a result file is cut (a disk that filled, a copy stopped part
// way), what is left is no result, and the reason says where it ends.
TEST(ScanResultFile, EveryCutOfAResultIsRefusedWithAReason) {
    const std::string text = Fixture("previous-partial.tsv");
    ASSERT_GT(text.size(), 100u);
    RecordingResult r;
    for (size_t cut = 0; cut < text.size(); ++cut) {
        std::string error;
        EXPECT_FALSE(ParseExact(text.substr(0, cut), r, &error)) << cut;
        EXPECT_FALSE(error.empty()) << cut;
    }
    const size_t lastLine = text.rfind("level\t");
    struct Case {
        size_t cut;
        const char* says;
    } const cases[] = {
        {0, "empty"},
        {1, "cut short in line 1"},
        {23, "cut short in line 1"},  // the header without its line end
        {24, "cut short after line 1: no end line"},
        {lastLine, "cut short after line 22: no end line"},
        {lastLine + 1, "cut short in line 23"},
        {text.size() - 4, "cut short after line 23: no end line"},
        {text.size() - 1, "cut short in line 24"},  // "end" without its line end
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseExact(text.substr(0, c.cut), r, &error)) << c.cut;
        EXPECT_EQ(error, c.says) << c.cut;
    }
}

// A line damaged in place is refused, never half read, and the reason names
// the line.
TEST(ScanResultFile, DamagedLinesAreRefusedWithAReason) {
    const std::string text = Fixture("previous-partial.tsv");
    struct Case {
        const char* line;         // the start of the line to replace
        std::string replacement;  // the whole line, without its end
        const char* says;
    } const cases[] = {
        {"quelvarn5-scan", "quelvarn5-scan result 2", "line 1 is not \"quelvarn5-scan result 1\""},
        {"recording\t", "recording\t", "no recording named"},
        {"key\t", "key", "no key"},
        {"status\t", "status\tfine", "line 5 (status): unknown status \"fine\""},
        {"duration\t", "duration\t12s", "line 7 (duration): not a number: \"12s\""},
        {"samples\t", "samples\t2.5", "line 9 (samples): not a whole number: \"2.5\""},
        {"start\t", "start\t99999999999999999999", "line 10 (start): number out of range"},
        {"rate\t", "rate\t-22050", "line 14 (rate): number out of range: \"-22050\""},
        {"channels\t", "channels\t100001", "line 15 (channels): number out of range"},
        {"file\t", "file\t30000\t1\t2\t3", "line 18 (file): 4 field(s)"},
        {"file\t", "file\t30000\t1\t2\t-3\tab", "line 18 (file): not a count: \"-3\""},
        {"path\t", "path\t/in/a\\qb", "line 3 (path): unknown escape \\q"},
        {"reason\t", "reason\tends in \\", "line 6 (reason): a backslash at the end of a field"},
        {"level\t0", "level\t0", "line 22 (level): 1 field(s)"},
        {"level\t1", "level\tone\t-60", "line 23 (level): not a whole number: \"one\""},
        {"past_end\t", "detection\tclips/a.wav\t1\t2", "line 20 (detection): 3 field(s)"},
        {"past_end\t", "detection\tclips/a.wav\t1\t2\t0.5\t0.9", "line 20 (detection): 5 field(s)"},
        {"past_end\t", "position\t52.5", "line 20 (position): 1 field(s)"},
        {"end", "end\nnote\tafter", "text after the end line (line 24)"},
    };
    for (const Case& c : cases) {
        std::string damaged = text;
        const size_t at = damaged.rfind(std::string("\n") + c.line) + 1;
        ASSERT_TRUE(at > 0 || damaged.rfind(c.line, 0) == 0) << c.line;
        damaged.replace(at, damaged.find('\n', at) - at, c.replacement);
        RecordingResult r;
        r.recording = "untouched";
        std::string error;
        EXPECT_FALSE(ParseExact(damaged, r, &error)) << c.replacement;
        EXPECT_EQ(error.substr(0, std::string(c.says).size()), c.says) << "got: " << error;
        EXPECT_EQ(r.recording, "untouched");
    }
}

// A result whose options are missing (an early version) or not in a form
// this version reads counts as made under other options, as when it gave
// none: it is placed in UTC, and options it could not read are kept as
// they were when the result is written again (a merge copies results).
TEST(ScanResultFile, OptionsMissingOrUnreadableStayUnknownAndAreKept) {
    const std::string text = Fixture("previous-partial.tsv");
    const size_t at = text.find("options\t");
    const std::string line = text.substr(at, text.find('\n', at) + 1 - at);
    struct Case {
        std::string line;  // in place of the options line
        bool missing;      // written back as "options\t" (what a missing line always read as)
    } const cases[] = {
        {"", true},
        {"options\t\n", false},
        {"options\n", true},
        {"options\ttimezone=Europe/Oslo channel=01 timestamps=on\n", false},
        {"options\ttimezone=Europe/Oslo channel=1 timestamps=on band=4000\n", false},
    };
    for (const Case& c : cases) {
        const std::string odd = text.substr(0, at) + c.line + text.substr(at + line.size());
        RecordingResult r;
        std::string error;
        ASSERT_TRUE(ParseExact(odd, r, &error)) << c.line << error;
        EXPECT_FALSE(r.options) << c.line;
        EXPECT_EQ(PlaceRecording(r, TableOptions{}).zone.text, "UTC") << c.line;
        const std::string back = SerializeResult(r);
        EXPECT_EQ(back, c.missing ? text.substr(0, at) + "options\t\n" + text.substr(at + line.size()) : odd);
    }
}

// A damaged file is named with what is wrong with it; the others load.
TEST(ScanResultFile, LoadResultsNamesADamagedFileAndWhy) {
    const fs::path dir = fs::temp_directory_path() / ("qv_resultfile_" + std::to_string(host::ProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir / "results" / "north");
    std::string text = Fixture("previous-ok.tsv");
    ASSERT_TRUE(WriteFileAtomic((dir / "results/north/a.tsv").string(), text, nullptr));
    text.replace(text.find("duration\t6"), 10, "duration\tsix");
    ASSERT_TRUE(WriteFileAtomic((dir / "results/north/b.tsv").string(), text, nullptr));
    std::vector<std::string> problems;
    const std::vector<RecordingResult> all = LoadResults(dir.string(), &problems);
    EXPECT_EQ(all.size(), 1u);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "damaged or unreadable result " + host::PathText(dir / "results/north/b.tsv") +
                               ": line 7 (duration): not a number: \"six\"");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::scan
