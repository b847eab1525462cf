#include "scan/rebuild/Results.h"
#include "scan/core/Files.h"

#include <gtest/gtest.h>

#include "platform/HostProcess.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace qv::scan {
namespace {

std::vector<std::string> Lines(const std::string& text, const std::string& end) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = text.find(end, pos);
        EXPECT_NE(e, std::string::npos) << "last line without its end";
        if (e == std::string::npos) break;
        lines.push_back(text.substr(pos, e - pos));
        pos = e + end.size();
    }
    return lines;
}

RecordingResult Sample() {
    RecordingResult r;
    r.recording = "season/site, \"A\"/20260601_213000.wav";
    r.absPath = "/data/season/site, \"A\"/20260601_213000.wav";
    r.key = "site, \"A\"/20260601_213000";
    r.outcome = Outcome::kOk;
    r.duration = 60.0;
    r.secondsRead = 60.0;
    r.samples = 60 * 22050;
    r.start = 1780349400LL * 1000000;  // 2026-06-01T21:30:00Z
    r.startSource = "name";
    r.format = "WAV (Microsoft), Signed 24 bit PCM";
    r.rate = 48000;
    r.channels = 2;
    r.runSeconds = 0.25;
    r.detections = {{"clips/a/20260601T213002.000Z.wav", 44100, 58000, 0.5, 0.93456, 18.234, 67.523, 0.9712, 0.9623, 0.004},
                    {"clips/a/tab\there.wav", 220500, 235000, 1.0}};
    r.levels = {{0, -std::numeric_limits<double>::infinity()}, {1, -48.5}};
    return r;
}

TEST(ScanResults, ResultFileRoundTripsAndRefusesCutFiles) {
    const RecordingResult r = Sample();
    const std::string text = SerializeResult(r);
    RecordingResult back;
    ASSERT_TRUE(ParseResult(text, back));
    EXPECT_EQ(SerializeResult(back), text);
    EXPECT_EQ(back.recording, r.recording);
    EXPECT_EQ(back.detections[1].clip, "clips/a/tab\there.wav");
    // The score's parts come back; a detection scored without them (an
    // earlier version) keeps its score and has none.
    EXPECT_EQ(back.detections[0].beat, 0.9712);
    EXPECT_EQ(back.detections[0].persistence, 0.004);
    RecordingResult older;
    std::string olderText = text;
    const std::string parts = "\t0.97119999999999995\t0.96230000000000004\t0.0040000000000000001\n";
    ASSERT_NE(olderText.find(parts), std::string::npos) << text;
    olderText.replace(olderText.find(parts), parts.size(), "\n");
    ASSERT_TRUE(ParseResult(olderText, older));
    EXPECT_EQ(older.detections[0].score, 0.93456);
    EXPECT_TRUE(std::isnan(older.detections[0].beat) && std::isnan(older.detections[0].persistence));
    EXPECT_EQ(SerializeResult(older), olderText);
    EXPECT_TRUE(std::isinf(back.levels[0].db));
    EXPECT_EQ(back.start, r.start);

    // Any cut before the end marker is no result.
    for (size_t cut : {size_t{0}, size_t{10}, text.size() / 2, text.size() - 4}) {
        EXPECT_FALSE(ParseResult(text.substr(0, cut), back)) << cut;
    }
}

TEST(ScanResults, DetectionsCsvQuotesAndTimes) {
    const std::vector<std::string> lines = Lines(DetectionsCsv({Sample()}), "\r\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "recording,clip,begin_s,end_s,begin_time,end_time,low_hz,high_hz,peak_dbfs,start_source,"
                        "score,snr_db,modulation_hz,beat,band,persistence,site,min_after_sunset,min_before_sunrise,review");
    EXPECT_EQ(lines[1],
              "\"season/site, \"\"A\"\"/20260601_213000.wav\",clips/a/20260601T213002.000Z.wav,2.000000,2.630385,"
              "2026-06-01T21:30:02.000Z,2026-06-01T21:30:02.630Z,4000,5500,-6.02,name,0.935,18.23,67.52,0.97,0.96,0.00,"
              "\"site, \"\"A\"\"\",,,");
    RecordingResult noStart = Sample();
    noStart.start.reset();
    noStart.startSource.clear();
    const std::vector<std::string> plain = Lines(DetectionsCsv({noStart}), "\r\n");
    EXPECT_NE(plain[1].find(",2.000000,2.630385,,,4000,5500,"), std::string::npos) << plain[1];
}

TEST(ScanResults, SelectionTableRunsOnAcrossFiles) {
    RecordingResult a = Sample();
    RecordingResult failed = Sample();
    failed.outcome = Outcome::kFailed;
    failed.detections.clear();
    RecordingResult c = Sample();
    c.absPath = "/data/c.flac";
    c.detections.resize(1);
    const std::vector<std::string> lines = Lines(SelectionTable({a, failed, c}), "\n");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLow Freq (Hz)\tHigh Freq (Hz)\tBegin Path\t"
              "File Offset (s)\tBegin File\tBegin Date Time\tPeak (dBFS)\tClip\tScore\tSNR (dB)\tModulation (Hz)\tBeat\tBand\t"
              "Persistence\tSite\tReview");
    EXPECT_EQ(lines[1].substr(0, lines[1].find("\t/data")), "1\tSpectrogram 1\t1\t2.000000\t2.630385\t4000.0\t5500.0");
    // The clip name with a tab stays one column.
    EXPECT_EQ(std::count(lines[2].begin(), lines[2].end(), '\t'), 20);
    // The third recording's selection starts after the first one's 60 s; the failed one adds nothing.
    EXPECT_EQ(lines[3].substr(0, lines[3].find("\t/data")), "3\tSpectrogram 1\t1\t62.000000\t62.630385\t4000.0\t5500.0");
    EXPECT_NE(lines[3].find("\t/data/c.flac\t2.000000\tc.flac\t"), std::string::npos);
}

TEST(ScanResults, LevelsAndLabels) {
    // Each level stands at the hour it is the mean of: the line written
    // 9690 frames of 8192 samples in covers the hour from the start; the
    // line at the start covers nothing and has no row; a last partial hour
    // has its own length.
    RecordingResult r = Sample();
    r.levels.push_back({2, -50.25, 612.5});
    const std::vector<std::string> levels = Lines(LevelsCsv({r}), "\r\n");
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0], "recording,offset_s,time,level_db,length_s");
    EXPECT_NE(levels[1].find(",0.000000,2026-06-01T21:30:00.000Z,-48.500000,3600.021769"), std::string::npos)
        << levels[1];
    EXPECT_NE(levels[2].find(",3600.021769,2026-06-01T22:30:00.022Z,-50.250000,612.500000"), std::string::npos)
        << levels[2];
    RecordingResult back;
    ASSERT_TRUE(ParseResult(SerializeResult(r), back));
    EXPECT_EQ(back.levels[2].seconds, 612.5);
    EXPECT_LT(back.levels[1].seconds, 0);

    const std::vector<std::string> labels = Lines(AudacityLabels(Sample()), "\n");
    ASSERT_EQ(labels.size(), 4u);
    EXPECT_EQ(labels[0], "2.000000\t2.630385\t2026-06-01T21:30:02.000Z score 0.935");
    EXPECT_EQ(labels[1], "\\\t4000.000000\t5500.000000");
}

TEST(ScanResults, SpansStayInsideTheRecording) {
    // The clip keeps the detector's silence around a call at either end;
    // the tables do not reach outside the recording.
    RecordingResult r = Sample();
    r.samples = 22050 * 10;
    r.detections = {{"clips/a/first.wav", -5000, 9000, 0.5}, {"clips/a/last.wav", 22050 * 10 - 2000, 22050 * 10 + 9000, 0.5}};
    const std::vector<std::string> csv = Lines(DetectionsCsv({r}), "\r\n");
    ASSERT_EQ(csv.size(), 3u);
    EXPECT_NE(csv[1].find(",0.000000,0.408163,2026-06-01T21:30:00.000Z,"), std::string::npos) << csv[1];
    EXPECT_NE(csv[2].find(",9.909297,10.000000,"), std::string::npos) << csv[2];
    const std::vector<std::string> sel = Lines(SelectionTable({r}), "\n");
    EXPECT_EQ(sel[1].substr(0, sel[1].find("\t4000")), "1\tSpectrogram 1\t1\t0.000000\t0.408163");
    EXPECT_EQ(Lines(AudacityLabels(r), "\n")[2].substr(0, 18), "9.909297\t10.000000");
}

TEST(ScanResults, ResultKeepsIdentityOutcomeAndNotes) {
    RecordingResult r = Sample();
    r.outcome = Outcome::kPartial;
    r.reason = "damaged FLAC frame at 12.5 s";
    r.secondsRead = 41.5;
    r.haveFile = true;
    r.file = {123456789012ull, 1780349400123456789ll, 2049, 77, "0123456789abcdef"};
    r.options = ResultOptions{"Europe/Berlin", 0, true};
    r.pastEnd = 2;
    r.notes = {"scanned again: size 10 -> 20 bytes", "tab\there"};
    RecordingResult back;
    ASSERT_TRUE(ParseResult(SerializeResult(r), back));
    EXPECT_EQ(back.outcome, Outcome::kPartial);
    EXPECT_TRUE(back.Usable());
    EXPECT_EQ(back.secondsRead, 41.5);
    EXPECT_TRUE(back.haveFile);
    EXPECT_TRUE(back.file == r.file);
    EXPECT_EQ(back.options, r.options);
    EXPECT_EQ(back.pastEnd, 2);
    EXPECT_EQ(back.notes, r.notes);

    // A result of an earlier version: no identity, read whole when ok; an
    // unknown status is damage, not success.
    std::string old = SerializeResult(Sample());
    for (const char* key : {"seconds_read\t", "file\t", "options\t", "past_end\t"}) {
        const size_t at = old.find(std::string("\n") + key);
        if (at != std::string::npos) old.erase(at + 1, old.find('\n', at + 1) - at);
    }
    ASSERT_TRUE(ParseResult(old, back)) << old;
    EXPECT_FALSE(back.haveFile);
    EXPECT_EQ(back.secondsRead, 60.0);
    std::string odd = SerializeResult(Sample());
    odd.replace(odd.find("status\tok"), 9, "status\tfine");
    EXPECT_FALSE(ParseResult(odd, back));
}

TEST(ScanResults, ScanLogNamesEveryOutcome) {
    RecordingResult ok = Sample();
    RecordingResult partial = Sample();
    partial.recording = "b.flac";
    partial.outcome = Outcome::kPartial;
    partial.secondsRead = 12.25;
    partial.reason = "cut";
    partial.pastEnd = 1;
    RecordingResult gone = Sample();
    gone.recording = "c.wav";
    gone.absPath = "/data/c.wav";
    RebuildInput extra;
    RecordingResult unsaved = Sample();
    unsaved.recording = "d.wav";
    unsaved.reason = "its result could not be saved: disk full";
    extra.unsaved = {unsaved};
    extra.skipped = {{"in/pipe.wav", "a FIFO, not a recording file"}};
    extra.summary = {"1 changed since the last scan (scanned again)"};
    const std::vector<std::string> lines = Lines(ScanLog({ok, partial, gone}, extra, {"/data/c.wav"}), "\n");
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], kScanLogHeader);
    EXPECT_EQ(lines[1].substr(0, lines[1].find("\t20")), "ok\tseason/site, \"A\"/20260601_213000.wav\t60.000\t60.000\t2\t0.250");
    EXPECT_EQ(lines[2].substr(0, 36), "partial\tb.flac\t60.000\t12.250\t2\t0.250");
    EXPECT_NE(lines[2].find("\tcut\t1 all-silent clip(s) past the end"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3].substr(0, 11), "gone\tc.wav\t");
    EXPECT_EQ(lines[4].substr(0, 11), "ok\td.wav\t60");  // the outcome its worker gave
    EXPECT_EQ(lines[5], "skipped\tin/pipe.wav\t\t\t\t\t\ta FIFO, not a recording file\t");
    EXPECT_EQ(lines[6], "# 1 changed since the last scan (scanned again)");
}

TEST(ScanResults, TableThatCannotBeWrittenIsNotLeftStale) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("qv_tables_" + std::to_string(host::ProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir / "results");
    RecordingResult r = Sample();
    r.absPath.clear();  // not checked for being gone
    ASSERT_TRUE(WriteFileAtomic((dir / "results" / "a.tsv").string(), SerializeResult(r), nullptr));
    RebuildReport report;
    ASSERT_TRUE(RebuildTables(dir.string(), RebuildInput{}, report)) << (report.problems.empty() ? "" : report.problems[0]);
    EXPECT_EQ(report.ok, 1u);
    EXPECT_EQ(report.detections, 2u);

    // Its temporary name taken by a folder: levels.csv cannot be replaced,
    // and the old one goes rather than stand as if current.
    fs::create_directories(dir / ("levels.csv.tmp" + std::to_string(host::ProcessId())));
    std::ofstream(dir / "results" / "b.tsv") << "quelvarn5-scan result 1\nrecording\tx\n";  // cut short
    EXPECT_FALSE(RebuildTables(dir.string(), RebuildInput{}, report));
    EXPECT_FALSE(fs::exists(dir / "levels.csv"));
    EXPECT_TRUE(fs::exists(dir / "detections.csv"));
    ASSERT_EQ(report.problems.size(), 2u);
    EXPECT_NE(report.problems[0].find("b.tsv"), std::string::npos) << report.problems[0];
    EXPECT_NE(report.problems[1].find("cannot write levels.csv"), std::string::npos) << report.problems[1];
    fs::remove_all(dir);
}

TEST(ScanResults, FileIdentitySeesChangesOfSizeContentAndTime) {
    namespace fs = std::filesystem;
    const fs::path f = fs::temp_directory_path() / ("qv_ident_" + std::to_string(host::ProcessId()));
    std::string body(200000, 'a');
    { std::ofstream(f, std::ios::binary) << body; }
    FileIdentity a, b;
    ASSERT_TRUE(ReadFileIdentity(f.string(), a));
    ASSERT_TRUE(ReadFileIdentity(f.string(), b));
    EXPECT_TRUE(a == b);
    EXPECT_EQ(IdentityChange(a, b), "");
    const auto t = fs::last_write_time(f);
    body[body.size() - 10] = 'b';  // in the last 64 KiB, same size, same time
    { std::ofstream(f, std::ios::binary) << body; }
    fs::last_write_time(f, t);
    ASSERT_TRUE(ReadFileIdentity(f.string(), b));
    EXPECT_EQ(IdentityChange(a, b), "content changed");
    { std::ofstream(f, std::ios::binary | std::ios::app) << "more"; }
    ASSERT_TRUE(ReadFileIdentity(f.string(), b));
    EXPECT_EQ(IdentityChange(a, b), "size 200000 -> 200004 bytes");
    fs::remove(f);
    EXPECT_FALSE(ReadFileIdentity(f.string(), b));
}

TEST(ScanResults, MinScoreSitesAndSunShapeTheTablesNotTheResults) {
    RecordingResult r = Sample();
    TableOptions opt;
    opt.minScore = 0.95;
    // The scored detection falls below 0.95; the unscored one stays listed.
    std::vector<std::string> csv = Lines(DetectionsCsv({r}, opt), "\r\n");
    ASSERT_EQ(csv.size(), 2u);
    EXPECT_NE(csv[1].find("tab\there.wav"), std::string::npos);
    EXPECT_EQ(Lines(SelectionTable({r}, opt), "\n").size(), 2u);

    // A site with a position: Berlin, 21:30 UTC on 1 June is 23:30 CEST,
    // about 130 minutes after sunset (21:20 CEST) and 321 before sunrise
    // (04:51 CEST).
    std::string error;
    ASSERT_TRUE(ParseSitesFile("folder,site,timezone,latitude,longitude\nsite*,Moor A,Europe/Berlin,52.52,13.405\n",
                               opt.sites, &error)) << error;
    opt.minScore = std::nan("");
    csv = Lines(DetectionsCsv({r}, opt), "\r\n");
    ASSERT_EQ(csv.size(), 3u);
    const size_t site = csv[1].find(",Moor A,");
    ASSERT_NE(site, std::string::npos) << csv[1];
    const double after = std::stod(csv[1].substr(site + 8));
    const double before = std::stod(csv[1].substr(csv[1].find(',', site + 8) + 1));
    EXPECT_NEAR(after, 130.0, 3.0) << csv[1];
    EXPECT_NEAR(before, 321.0, 3.0) << csv[1];
}

// Folders of ours go whole, and nothing a link points to goes with them: a
// link inside is removed as a link. A path that is not there is no error.
TEST(ScanResults, RemoveTreeTakesFoldersWholeAndFollowsNoLink) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("qv_tree_" + std::to_string(host::ProcessId()));
    fs::remove_all(root);
    const fs::path outside = root / "outside", tree = root / "tree";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.wav") << "x";
    fs::create_directories(tree / "a" / "b" / "c");
    fs::create_directories(tree / "empty");
    for (const fs::path& f : {tree / "top.txt", tree / "a" / "one.wav", tree / "a" / "b" / "c" / "deep.png"}) {
        std::ofstream(f) << "data";
    }
    std::error_code ec;
    fs::create_directory_symlink(outside, tree / "a" / "link", ec);
    const bool linked = !ec;  // Windows may not allow links without a privilege

    RemoveTree(tree);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside / "keep.wav")) << (linked ? "followed the link" : "");
    RemoveTree(tree);  // gone already
    RemoveTree(outside / "keep.wav");
    EXPECT_FALSE(fs::exists(outside / "keep.wav"));
    fs::remove_all(root);
}

}  // namespace
}  // namespace qv::scan
