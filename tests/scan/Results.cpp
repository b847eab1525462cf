/*
 * One made-up recording result is turned into each text output and compared with lines worked out
 * by hand. Sample() supplies the data, and single tests change a copy to get a failed recording or
 * one without a start time. Lines() splits the output at the exact line ending, CR LF for the CSV
 * texts and LF for the selection table and labels, so a wrong ending fails as well. Positions are
 * in samples at 22050 Hz, and clock times are the start plus position / 22050.
 */
#include "scan/Results.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace qv::scan {
namespace {

// A last line without its ending is reported and dropped. The ending must not be empty, or the
// position would never advance.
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

// The comma and quotes in the path and the tab in the second clip name are there to strain quoting
// and column splitting. The start is in microseconds.
RecordingResult Sample() {
    RecordingResult r;
    r.recording = "season/site, \"A\"/20260601_213000.wav";
    r.absPath = "/data/season/site, \"A\"/20260601_213000.wav";
    r.key = "site, \"A\"/20260601_213000";
    r.ok = true;
    r.duration = 60.0;
    r.samples = 60 * 22050;
    r.start = 1780349400LL * 1000000;  // 2026-06-01T21:30:00Z
    r.startSource = "name";
    r.format = "WAV (Microsoft), Signed 24 bit PCM";
    r.rate = 48000;
    r.channels = 2;
    r.runSeconds = 0.25;
    // Begin and end are sample positions: 44100 / 22050 = 2 s and 58000 / 22050 = 2.630385 s. The
    // peak is linear, and 0.5 gives 20 * log10(0.5) = -6.02 dBFS.
    r.detections = {{"clips/a/20260601T213002.000Z.wav", 44100, 58000, 0.5},
                    {"clips/a/tab\there.wav", 220500, 235000, 1.0}};
    r.levels = {{0, -std::numeric_limits<double>::infinity()}, {1, -48.5}};
    return r;
}

TEST(ScanResults, ResultFileRoundTripsAndRefusesCutFiles) {
    const RecordingResult r = Sample();
    const std::string text = SerializeResult(r);
    RecordingResult back;
    ASSERT_TRUE(ParseResult(text, back));
    // Equal text covers whatever the file holds; the field checks below would also catch a value
    // that was never written.
    EXPECT_EQ(SerializeResult(back), text);
    EXPECT_EQ(back.recording, r.recording);
    EXPECT_EQ(back.detections[1].clip, "clips/a/tab\there.wav");
    EXPECT_TRUE(std::isinf(back.levels[0].db));
    EXPECT_EQ(back.start, r.start);

    // Any cut before the end marker is no result.
    for (size_t cut : {size_t{0}, size_t{10}, text.size() / 2, text.size() - 4}) {
        // The last cut takes only four characters, and even that must be enough for a refusal.
        EXPECT_FALSE(ParseResult(text.substr(0, cut), back)) << cut;
    }
}

TEST(ScanResults, DetectionsCsvQuotesAndTimes) {
    const std::vector<std::string> lines = Lines(DetectionsCsv({Sample()}), "\r\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "recording,clip,begin_s,end_s,begin_time,end_time,low_hz,high_hz,peak_dbfs,start_source");
    EXPECT_EQ(lines[1],
              "\"season/site, \"\"A\"\"/20260601_213000.wav\",clips/a/20260601T213002.000Z.wav,2.000000,2.630385,"
              "2026-06-01T21:30:02.000Z,2026-06-01T21:30:02.630Z,4000,5500,-6.02,name");
    RecordingResult noStart = Sample();
    // Without a start the two clock columns stay in place but empty, so the later columns do not
    // shift.
    noStart.start.reset();
    noStart.startSource.clear();
    const std::vector<std::string> plain = Lines(DetectionsCsv({noStart}), "\r\n");
    EXPECT_NE(plain[1].find(",2.000000,2.630385,,,4000,5500,"), std::string::npos) << plain[1];
}

TEST(ScanResults, SelectionTableRunsOnAcrossFiles) {
    RecordingResult a = Sample();
    RecordingResult failed = Sample();
    // The copy keeps its 60 s duration, so the next recording starting at 60 and not 120 shows
    // that a failed one takes no time in the table.
    failed.ok = false;
    failed.detections.clear();
    RecordingResult c = Sample();
    c.absPath = "/data/c.flac";
    c.detections.resize(1);
    const std::vector<std::string> lines = Lines(SelectionTable({a, failed, c}), "\n");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLow Freq (Hz)\tHigh Freq (Hz)\tBegin Path\t"
              "File Offset (s)\tBegin File\tBegin Date Time\tPeak (dBFS)\tClip");
    EXPECT_EQ(lines[1].substr(0, lines[1].find("\t/data")), "1\tSpectrogram 1\t1\t2.000000\t2.630385\t4000.0\t5500.0");
    // The clip name with a tab stays one column.
    EXPECT_EQ(std::count(lines[2].begin(), lines[2].end(), '\t'), 12);
    // The third recording's selection starts after the first one's 60 s; the failed one adds nothing.
    EXPECT_EQ(lines[3].substr(0, lines[3].find("\t/data")), "3\tSpectrogram 1\t1\t62.000000\t62.630385\t4000.0\t5500.0");
    // File Offset counts from the start of its own file, 2 s, while Begin Time has run on to 62 s.
    EXPECT_NE(lines[3].find("\t/data/c.flac\t2.000000\tc.flac\t"), std::string::npos);
}

TEST(ScanResults, LevelsAndLabels) {
    const std::vector<std::string> levels = Lines(LevelsCsv({Sample()}), "\r\n");
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0], "recording,offset_s,time,level_db");
    EXPECT_NE(levels[1].find(",0.000000,2026-06-01T21:30:00.000Z,-inf"), std::string::npos) << levels[1];
    // The second line of a run is written 9690 frames of 8192 samples in.
    EXPECT_NE(levels[2].find(",3600.021769,2026-06-01T22:30:00.022Z,-48.500000"), std::string::npos) << levels[2];

    const std::vector<std::string> labels = Lines(AudacityLabels(Sample()), "\n");
    // Each detection takes two lines, the times with a label and then a backslash line with the
    // frequency range.
    ASSERT_EQ(labels.size(), 4u);
    EXPECT_EQ(labels[0], "2.000000\t2.630385\t2026-06-01T21:30:02.000Z");
    EXPECT_EQ(labels[1], "\\\t4000.000000\t5500.000000");
}

}  // namespace
}  // namespace qv::scan
