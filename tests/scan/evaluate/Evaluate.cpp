/*
 * Checks the scoring of detections against hand-made truth, from reading label files to the tables
 * written at the end. Truth text is parsed into calls, each file is tied to a recording by path,
 * file name or stem, and detections are paired one to one with calls by overlap. The pairs give
 * the counts per recording, site, night and score threshold, which the tests read back through the
 * CSV parser or compare as whole text. The last tests cover the Wilson interval and the precision
 * computed from review marks. Random inputs come from fixed seeds, so a failing round comes back
 * on the next run.
 */
#include "scan/evaluate/Evaluate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scan/core/Sites.h"
#include "scan/tables/Survey.h"

namespace qv::scan {
namespace {

// The fields of a parsed call that the tests compare, in an aggregate so that expected lists can
// be written as braces.
struct Call {
    std::string path, file;
    double begin, end;
};

std::vector<Call> CallsOf(const TruthFile& t) {
    std::vector<Call> out;
    for (const TruthCall& c : t.calls) out.push_back({c.path, c.file, c.begin, c.end});
    return out;
}

// Times are compared exactly. That works because the expected times are quarters, halves or whole
// seconds, which a double holds without rounding, and so are the sums that lead to them.
bool operator==(const Call& a, const Call& b) {
    return a.path == b.path && a.file == b.file && a.begin == b.begin && a.end == b.end;
}

// Lets gtest print the calls of a failed comparison readably instead of as raw bytes.
std::ostream& operator<<(std::ostream& o, const Call& c) {
    return o << "{" << c.path << "|" << c.file << " " << c.begin << ".." << c.end << "}";
}

// Where a File Offset is given, a call begins at that offset and keeps its length: Begin Time
// 12.5, End Time 13.0 and offset 2.5 give 2.5 to 3.0 within the recording. Rows that repeat a
// selection number for a second view count once, so four rows give two calls. The stem stays empty
// when the rows name their recordings, and comes from the file name when they do not.
TEST(EvaluateTruth, RavenTablesOfEveryForm) {
    const char* kHead = "Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tBegin Path\tFile Offset (s)\n";
    struct Case {
        const char* what;
        std::string name, text, stem;
        std::vector<Call> calls;
    } cases[] = {
        {"a file list: Begin Time runs across files, each selection in two views", "season.txt",
         std::string(kHead) +
             "1\tWaveform 1\t1\t12.5\t13.0\t/d/A/r1.wav\t2.5\n"
             "1\tSpectrogram 1\t1\t12.5\t13.0\t/d/A/r1.wav\t2.5\n"
             "2\tWaveform 1\t1\t31.0\t31.25\t/d/B/r2.wav\t1.0\n"
             "2\tSpectrogram 1\t1\t31.0\t31.25\t/d/B/r2.wav\t1.0\n",
         "",
         {{"/d/A/r1.wav", "", 2.5, 3.0}, {"/d/B/r2.wav", "", 1.0, 1.25}}},
        {"Begin File with File Offset, no Selection column", "any.selections.txt",
         "Begin Time (s)\tEnd Time (s)\tBegin File\tFile Offset (s)\r\n"
         "100\t101.5\trec 1.wav\t4\r\n"
         "\r\n"
         "200\t200.5\trec2.flac\t0\r\n",
         "",
         {{"", "rec 1.wav", 4, 5.5}, {"", "rec2.flac", 0, 0.5}}},
        {"one recording's table, named after it, a byte order mark and two views", "x/rec.Table.1.selections.txt",
         "\xEF\xBB\xBFSelection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLow Freq (Hz)\tHigh Freq (Hz)\n"
         "1\tWaveform 1\t1\t1.5\t1.75\t4000\t5500\n"
         "2\tWaveform 1\t1\t3\t3.5\t4000\t5500\n"
         "1\tSpectrogram 1\t1\t1.5\t1.75\t4000\t5500\n"
         "2\tSpectrogram 1\t1\t3\t3.5\t4000\t5500\n",
         "rec",
         {{"", "", 1.5, 1.75}, {"", "", 3, 3.5}}},
        {"Begin Path without File Offset: one recording, its own times", "t.txt",
         "Begin Time (s)\tEnd Time (s)\tBegin Path\n1\t2\t/d/r.wav\n5\t6\t/d/r.wav\n", "",
         {{"/d/r.wav", "", 1, 2}, {"/d/r.wav", "", 5, 6}}},
        {"a header alone: a recording without calls", "quiet.selections.txt",
         "Selection\tView\tBegin Time (s)\tEnd Time (s)\n", "quiet", {}},
    };
    for (const Case& c : cases) {
        TruthFile t;
        std::string error;
        ASSERT_TRUE(ParseTruthFile(c.name, c.text, t, &error)) << c.what << ": " << error;
        EXPECT_EQ(t.stem, c.stem) << c.what;
        // Also checks the order: calls come out in the order in which their selections first
        // appear.
        EXPECT_EQ(CallsOf(t), c.calls) << c.what;
    }
}

// Lines that start with a backslash or an empty field carry frequencies, not times, and must add
// no call. A label whose end equals its begin, such as 4 to 4, stays in the list of calls and is
// counted in pointLabels too. The label text may be empty or absent altogether.
TEST(EvaluateTruth, AudacityLabelsPassOverSpectralLines) {
    TruthFile t;
    std::string error;
    const std::string text =
        "1.000000\t1.250000\tcall\n"
        "\\\t4000.000000\t5500.000000\n"
        "2.5\t3\t\r\n"
        "\t4000\t5500\n"
        "4\t4\tpoint\n"
        "7.25\t8\n";
    ASSERT_TRUE(ParseTruthFile("labels/rec.labels.txt", text, t, &error)) << error;
    EXPECT_EQ(t.stem, "rec");
    EXPECT_EQ(CallsOf(t), (std::vector<Call>{{"", "", 1, 1.25}, {"", "", 2.5, 3}, {"", "", 4, 4}, {"", "", 7.25, 8}}));
    EXPECT_EQ(t.pointLabels, 1u);
    // An empty label file says the recording holds no call.
    ASSERT_TRUE(ParseTruthFile("rec.txt", "", t, &error)) << error;
    EXPECT_EQ(t.stem, "rec");
    EXPECT_TRUE(t.calls.empty());
}

// A single bad line refuses the whole file, so that no call is lost from the truth unnoticed. The
// range case needs the sum to overflow: offset 1e308 plus a length of 1e308 is 2e308, above the
// largest double of about 1.8e308, although each field by itself is a valid number.
TEST(EvaluateTruth, DamagedLinesRefuseTheFileNamingTheLine) {
    const std::string raven = "Selection\tView\tBegin Time (s)\tEnd Time (s)\tBegin Path\tFile Offset (s)\n";
    struct Case {
        std::string text, expected;  // expected: in the error after "NAME: "
    } cases[] = {
        {"1\t2\tok\n1.5\tx\tbad\n", "line 2: end time 'x' is not a number"},
        {"1\t2\n3,5\t4\n", "line 2: begin time '3,5' is not a number"},
        {"nan\t2\n", "line 1: begin time 'nan' is not a number"},
        {"1\tinf\n", "line 1: end time 'inf' is not a number"},
        {"1\t1e999\n", "line 1: end time '1e999' is not a number"},
        {"-1\t2\n", "line 1: begin time is before the start"},
        {"3\t2\tbackwards\n", "line 1: end time is before the begin time"},
        {"1\t2\n3\n", "line 2: expected start<TAB>end<TAB>label"},
        {"Begin End Label\n1\t2\n", "line 1: neither a Raven selection table"},
        {raven + "1\tWaveform 1\t1\t2\t/d/r.wav\t1\n1\tSpectrogram 1\t1\t2.5\t/d/r.wav\t1\n",
         "line 3: selection 1 given again with another time or file than on line 2"},
        {raven + "1\tWaveform 1\t1\t2\t/d/r.wav\n", "line 2: 5 fields, the header names 6"},
        {raven + "1\tWaveform 1\t1\t2\t/d/r.wav\t-3\n", "line 2: File Offset (s) '-3' is not a time"},
        {raven + "1\tWaveform 1\t1\t2\t\t1\n", "line 2: names no recording"},
        {raven + "1\tWaveform 1\t1\t2\t/d/r.wav\t1e308\n2\tWaveform 1\t0\t1e308\t/d/r.wav\t1e308\n",
         "line 3: end time out of range"},
        {"Begin Time (s)\tEnd Time (s)\tBegin File\n1\t2\ta.wav\n3\t4\tb.wav\n",
         "line 3: names another recording than line 2, and without a File Offset (s) column"},
        {"Begin Time (s)\tLow Freq (Hz)\n1\t2\n", "line 1: no End Time (s) column"},
    };
    for (const Case& c : cases) {
        TruthFile t;
        std::string error;
        EXPECT_FALSE(ParseTruthFile("truth/r.txt", c.text, t, &error)) << c.text;
        // rfind with position 0 can match only at the start, so this demands that the message
        // begin with the file's name.
        EXPECT_EQ(error.rfind("truth/r.txt: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.text << "\ngave: " << error;
        // The lines before the damaged one may have parsed well, yet none of their calls may be
        // left in the result.
        EXPECT_TRUE(t.calls.empty());
    }
    // A name that names no recording.
    TruthFile t;
    std::string error;
    EXPECT_FALSE(ParseTruthFile("dir/.txt", "1\t2\n", t, &error));
    EXPECT_NE(error.find("names no recording"), std::string::npos) << error;
}

TEST(EvaluateTruth, AnyBytesAreReadSafely) {
    // Valid tables cut and overwritten at random: every outcome is a clean
    // yes or no, with no read outside the text (ASan build).
    const std::string seeds[] = {
        "Selection\tView\tBegin Time (s)\tEnd Time (s)\tBegin Path\tFile Offset (s)\tBegin File\n"
        "1\tWaveform 1\t1.5\t2\t/d/r.wav\t1.5\tr.wav\n2\tSpectrogram 1\t3\t4\t/d/r.wav\t3\tr.wav\n",
        "1.0\t2.0\tcall\n\\\t4000\t5500\n3\t4\tx\n",
    };
    // The characters that mean something to the parser, namely separators, line ends, number
    // parts, quotes and the bytes of a byte order mark, so that random edits often hit its special
    // cases.
    const std::string alphabet = "\t\n\r\\.-+e0123456789 \"\xEF\xBB\xBF";
    uint64_t state = 12345;
    // A linear congruential generator. The shift drops the low 33 bits, because the low bits of
    // such a generator repeat after short periods.
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<size_t>(state >> 33);
    };
    for (int i = 0; i < 4000; ++i) {
        std::string text = seeds[i % 2];
        // Counts down to and including zero, so each text gets between one and six edits and is
        // never used untouched by the loop.
        for (int k = next() % 6; k >= 0; --k) {
            // The position may equal the size, which insert, erase and resize all accept. An
            // earlier cut may have left the text empty, and the + 1 also keeps the modulus from
            // being zero then.
            const size_t at = next() % (text.size() + 1);
            switch (next() % 3) {
                case 0: text.insert(at, 1, alphabet[next() % alphabet.size()]); break;
                case 1: text.erase(at, next() % 8); break;
                default: text.resize(at); break;
            }
        }
        TruthFile t;
        std::string error;
        if (ParseTruthFile("f.txt", text, t, &error)) {
            for (const TruthCall& c : t.calls) {
                // What later code may rely on for any accepted file: finite times, none before the
                // start, and no call that ends before it begins.
                ASSERT_TRUE(std::isfinite(c.begin) && std::isfinite(c.end) && c.begin >= 0 && c.end >= c.begin) << text;
            }
        } else {
            ASSERT_FALSE(error.empty());
        }
    }
}

// Only the known endings are removed. ".Table.N" goes when N is a number, so "rec.Table.x" keeps
// it, and just the last ".txt" is taken from "rec.2026.txt", since dots may belong to a
// recording's own name.
TEST(EvaluateTruth, StemOfPerRecordingFileNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"A_20260601_220000.Table.1.selections.txt", "A_20260601_220000"},
        {"dir/rec.Table.12.selections.txt", "rec"},
        {"rec.selections.txt", "rec"},
        {"rec.labels.txt", "rec"},
        {"C:\\labels\\rec.txt", "rec"},
        {"rec.2026.txt", "rec.2026"},
        {"rec.Table.x.selections.txt", "rec.Table.x"},
        {"rec.wav.txt", "rec.wav"},
    };
    for (const auto& [name, stem] : cases) EXPECT_EQ(TruthStem(name), stem) << name;
}

// A finished recording without detections, enough for the lookups by name; Scored builds on it.
RecordingResult At(const std::string& absPath, const std::string& recording) {
    RecordingResult r;
    r.absPath = absPath;
    r.recording = recording;
    r.outcome = Outcome::kOk;
    return r;
}

// A path that matches no recording outright is compared by its trailing names.
// "/elsewhere/A/rec1.wav" shares two names with the first recording and one with the second, so
// the first wins. "/elsewhere/C/rec1.wav" shares only the file name with both, which is a tie and
// therefore an error.
TEST(EvaluateTruth, FindsTheRecordingByPathFileAndStem) {
    const std::vector<RecordingResult> results = {
        At("/data/season/A/rec1.wav", "season/A/rec1.wav"),
        At("/data/season/B/rec1.wav", "season/B/rec1.wav"),
        At("/data/season/B/rec2.flac", "season/B/rec2.flac"),
        At("/data/season/B/rec2.flac.wav", "season/B/rec2.flac.wav"),
    };
    struct Case {
        char by;  // p: path, f: file, s: stem
        const char* name;
        int index;
        const char* error;  // in the message, when ambiguous
    } cases[] = {
        {'p', "/data/season/A/rec1.wav", 0, ""},
        {'p', "/data/season/B/../B/./rec2.flac", 2, ""},  // spelt otherwise, the same file
        {'p', "E:\\survey\\season\\B\\rec1.wav", 1, ""},  // made elsewhere: two names agree
        {'p', "/elsewhere/A/rec1.wav", 0, ""},
        {'p', "/elsewhere/C/rec1.wav", -1, "season/A/rec1.wav and season/B/rec1.wav"},
        {'p', "/elsewhere/C/rec9.wav", -1, ""},
        {'f', "rec2.flac", 2, ""},
        {'f', "rec1.wav", -1, "season/A/rec1.wav and season/B/rec1.wav"},
        {'f', "rec3.wav", -1, ""},
        {'s', "rec2", 2, ""},
        // rec2.flac.wav by its stem and rec2.flac whole: the user must say which.
        {'s', "rec2.flac", -1, "season/B/rec2.flac and season/B/rec2.flac.wav"},
        {'s', "rec1", -1, "season/A/rec1.wav and season/B/rec1.wav"},
    };
    for (const Case& c : cases) {
        std::string error;
        std::optional<size_t> found = 7;  // stale: every answer sets it
        // The return value is false only for an ambiguous name. A name that matches nothing
        // returns true with an empty result and no message, so callers must look at both.
        const bool unique = c.by == 'p'   ? FindRecordingByPath(results, c.name, found, &error)
                            : c.by == 'f' ? FindRecordingByFile(results, c.name, found, &error)
                                          : FindRecordingByStem(results, c.name, found, &error);
        EXPECT_EQ(found ? static_cast<int>(*found) : -1, c.index) << c.by << " " << c.name << ": " << error;
        // An empty expected text marks the cases where the answer must be unique or absent.
        EXPECT_EQ(unique, !*c.error) << c.name;
        if (*c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
        } else {
            EXPECT_EQ(error, "") << c.name;
        }
    }
}

using Pairs = std::vector<std::pair<size_t, size_t>>;

// Each pair is a detection's index followed by a call's index. In the case of the largest overlap
// first, detection 0 overlaps the calls by 3 and 0.5 seconds and detection 1 by 1 and 2.5, so 3 is
// taken first and then 2.5. Ties go by start time and not by place in the list, which is why the
// tie cases list the later span first.
TEST(EvaluateMatch, IntervalCases) {
    struct Case {
        const char* what;
        std::vector<Span> detections, calls;
        Pairs pairs;
    } cases[] = {
        {"one detection over two calls takes the one it overlaps most", {{0, 10}}, {{1, 2}, {5, 7}}, {{0, 1}}},
        {"two detections on one call: the larger overlap", {{0, 2}, {1.5, 5}}, {{1, 4}}, {{1, 0}}},
        {"touching ends do not match", {{0, 1}, {3, 4}}, {{1, 3}}, {}},
        {"a point label overlaps nothing", {{0, 2}}, {{1, 1}}, {}},
        {"largest overlap first, then the rest", {{0, 4}, {3, 6}}, {{1, 4}, {3.5, 6}}, {{0, 0}, {1, 1}}},
        {"the largest pair can leave a call unmatched", {{0, 4}, {3.9, 10}}, {{1, 4}}, {{0, 0}}},
        {"tie between calls: the earlier call", {{1, 3}}, {{2, 4}, {0, 2}}, {{0, 1}}},
        {"tie between detections: the earlier detection", {{2, 4}, {0, 2}}, {{1, 3}}, {{1, 0}}},
        {"a detection inside a long call", {{5, 6}}, {{0, 100}}, {{0, 0}}},
        {"no calls", {{0, 1}}, {}, {}},
        {"no detections", {}, {{0, 1}}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(MatchSpans(c.detections, c.calls), c.pairs) << c.what;
}

// Every pair tried, for comparison with the search that skips pairs.
Pairs MatchEveryPair(const std::vector<Span>& d, const std::vector<Span>& c) {
    struct P {
        double overlap;
        size_t det, call;
    };
    std::vector<P> all;
    for (size_t i = 0; i < d.size(); ++i) {
        for (size_t j = 0; j < c.size(); ++j) {
            // Negative for a gap and zero for touching ends. A point label at 1 inside a detection
            // from 0 to 2 gives 1 - 1 = 0, so it never pairs either.
            const double o = std::min(d[i].end, c[j].end) - std::max(d[i].begin, c[j].begin);
            if (o > 0) all.push_back({o, i, j});
        }
    }
    // The indices at the end make this a total order. Without them, pairs equal in overlap and
    // start times could come out of std::sort in any order, and the comparison with MatchSpans
    // would depend on the library.
    std::sort(all.begin(), all.end(), [&](const P& a, const P& b) {
        if (a.overlap != b.overlap) return a.overlap > b.overlap;
        if (c[a.call].begin != c[b.call].begin) return c[a.call].begin < c[b.call].begin;
        if (d[a.det].begin != d[b.det].begin) return d[a.det].begin < d[b.det].begin;
        return a.call != b.call ? a.call < b.call : a.det < b.det;
    });
    std::vector<bool> dt(d.size()), ct(c.size());
    Pairs out;
    for (const P& p : all) {
        // A span already taken by a better pair is out for good; pairs are not revisited to raise
        // the number of matches.
        if (dt[p.det] || ct[p.call]) continue;
        dt[p.det] = ct[p.call] = true;
        out.emplace_back(p.det, p.call);
    }
    // Pairs were taken by overlap, but the test compares whole lists, so they are put in order of
    // detection index as MatchSpans gives them.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(EvaluateMatch, SameAsTryingEveryPair) {
    uint64_t state = 7;
    auto next = [&state](int n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<int>((state >> 33) % static_cast<uint64_t>(n));
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<Span> d, c;
        // Times on a grid of quarters: ties and touching ends are common.
        auto spans = [&](std::vector<Span>& v) {
            // Up to 11 spans a list, and at times none, so empty lists are covered as well.
            for (int k = next(12); k > 0; --k) {
                const double b = next(80) / 4.0;
                // Quarters are exact in binary, so equal overlaps compare as truly equal and the
                // tie rules are put to work. Every third round allows lengths up to 14.75 seconds
                // instead of 2.75, which makes spans that cover many others. A length of zero
                // gives a point label.
                v.push_back({b, b + next(round % 3 == 0 ? 60 : 12) / 4.0});
            }
        };
        spans(d);
        spans(c);
        ASSERT_EQ(MatchSpans(d, c), MatchEveryPair(d, c)) << "round " << round;
    }
}

// Builds a finished recording from spans in seconds. The spans are stored as sample positions at
// 22050 per second, and a NaN score stands for a detection without one.
RecordingResult Scored(const std::string& name, std::vector<std::pair<Span, double>> detections,
                       std::optional<int64_t> start = std::nullopt, double seconds = 60) {
    RecordingResult r = At("/d/" + name, name);
    // The key is the name without its extension. It holds no folder, so tests that group by site
    // set a key of their own.
    r.key = name.substr(0, name.rfind('.'));
    r.duration = seconds;
    r.samples = std::llround(seconds * 22050);
    r.start = start;
    for (const auto& [s, score] : detections) {
        Detection d;
        // The clip name takes in the begin time, which keeps the detections of one recording apart
        // when marks are looked up by clip.
        d.clip = "clips/" + name + "/" + std::to_string(s.begin);
        d.firstSample = std::llround(s.begin * 22050);
        d.lastSample = std::llround(s.end * 22050);
        d.score = score;
        r.detections.push_back(d);
    }
    return r;
}

// Reads the table back and picks the rows of one level at one threshold. A NaN threshold asks for
// the block of detections as listed, whose threshold field is empty.
std::vector<EvaluationRow> Rows(const std::string& csv, const std::string& level, double threshold) {
    std::vector<EvaluationRow> all, out;
    std::string error;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(ParseEvaluationCsv(csv, all, &error)) << error << "\n" << csv;
    for (const EvaluationRow& r : all) {
        // NaN compares unequal even to itself, so the listed block needs isnan on both sides.
        if (r.level == level && (std::isnan(threshold) ? std::isnan(r.threshold) : r.threshold == threshold)) {
            out.push_back(r);
        }
    }
    return out;
}

TEST(EvaluateTables, ThresholdRowsMatchAnew) {
    const double nan = std::nan("");
    // The call at 10-12: the low-scoring detection overlaps it most. Above
    // its score the other one takes the call: a match redone, not a pair
    // dropped. The unscored detection counts at every threshold.
    const RecordingResult a = Scored("a.wav", {{{9.5, 10.5}, 0.9}, {{10, 12}, 0.3}, {{30, 31}, nan}});
    const RecordingResult b = Scored("b.wav", {});
    // The entries point at the recordings, so a and b must outlive them.
    std::vector<EvaluatedRecording> recs = {{&a, {{10, 12}, {20, 21}}}, {&b, {{1, 2}}}};
    TableOptions options;
    // Applies to the listed block alone: the row at threshold 0.3 still counts the 0.3 detection.
    options.minScore = 0.5;  // the tables leave the 0.3 detection out
    const EvaluationTables t = BuildEvaluation(recs, options);
    ASSERT_EQ(t.csv.rfind(std::string(kEvaluationHeader) + "\r\n", 0), 0u);

    struct Expect {
        double threshold;
        const char* name;
        int64_t tp, fp, fn;
        double precision, recall;
    } expect[] = {
        {nan, "a.wav", 1, 1, 1, 0.5, 0.5},  // as listed: 0.9 and the unscored
        {nan, "b.wav", 0, 0, 1, nan, 0.0},
        {0.0, "a.wav", 1, 2, 1, 1.0 / 3, 0.5},
        {0.3, "a.wav", 1, 2, 1, 1.0 / 3, 0.5},
        {0.35, "a.wav", 1, 1, 1, 0.5, 0.5},
        {0.95, "a.wav", 0, 1, 2, 0.0, 0.0},
    };
    for (const Expect& e : expect) {
        // Without this flag a missing row would pass, as the checks inside the loop would never
        // run.
        bool found = false;
        for (const EvaluationRow& r : Rows(t.csv, "recording", e.threshold)) {
            if (r.name != e.name) continue;
            found = true;
            EXPECT_EQ(r.tp, e.tp) << e.name << " at " << e.threshold;
            EXPECT_EQ(r.fp, e.fp) << e.name << " at " << e.threshold;
            EXPECT_EQ(r.fn, e.fn) << e.name << " at " << e.threshold;
            // b.wav has no detections, so its precision is 0 / 0 and undefined, which is not the
            // same as zero.
            if (std::isnan(e.precision)) {
                EXPECT_TRUE(std::isnan(r.precision)) << e.name;
            } else {
                EXPECT_NEAR(r.precision, e.precision, 1e-4) << e.name << " at " << e.threshold;
            }
            EXPECT_NEAR(r.recall, e.recall, 1e-4) << e.name << " at " << e.threshold;
        }
        EXPECT_TRUE(found) << e.name << " at " << e.threshold;
    }
    // 20 thresholds after the listed block, each with both recordings, the
    // site (both in /d) and the overall row.
    std::vector<EvaluationRow> all;
    ASSERT_TRUE(ParseEvaluationCsv(t.csv, all, nullptr));
    EXPECT_EQ(all.size(), 21u * 4u);
    const auto overall = Rows(t.csv, "overall", nan);
    ASSERT_EQ(overall.size(), 1u);
    EXPECT_EQ(overall[0].name, "all");
    EXPECT_EQ(overall[0].tp, 1);
    EXPECT_EQ(overall[0].fp, 1);
    EXPECT_EQ(overall[0].fn, 2);
    // F1 is 2 tp / (2 tp + fp + fn), here 2 / (2 + 1 + 2).
    EXPECT_NEAR(overall[0].f1, 2.0 / 5, 1e-4);
    EXPECT_EQ(t.overall.tp, 1);

    // No scores at all: the listed block alone.
    const RecordingResult u = Scored("u.wav", {{{1, 2}, nan}});
    const EvaluationTables plain = BuildEvaluation({{&u, {}}}, TableOptions{});
    ASSERT_TRUE(ParseEvaluationCsv(plain.csv, all, nullptr));
    // One row each for the recording, its site and the whole. The vector still held the 84 rows of
    // the first table, so this also shows that parsing replaces them.
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].fp, 1);
    EXPECT_TRUE(std::isnan(all[0].recall));  // no true call: recall undefined
    EXPECT_EQ(all[0].precision, 0.0);
}

// The site is the part of the key before the slash. North adds up two recordings: both detections
// at 1 to 2 find their calls, the second by half a second of overlap, and the one at 5 to 6 is
// false.
TEST(EvaluateTables, SitesGroupTheirRecordings) {
    RecordingResult a = Scored("a.wav", {{{1, 2}, 0.9}});
    RecordingResult b = Scored("b.wav", {{{1, 2}, 0.9}, {{5, 6}, 0.9}});
    RecordingResult c = Scored("c.wav", {});
    a.key = "North/a";
    b.key = "North/b";
    c.key = "South, east/c";
    const EvaluationTables t = BuildEvaluation({{&a, {{1, 2}}}, {&b, {{1.5, 3}}}, {&c, {{0, 1}}}}, TableOptions{});
    const auto sites = Rows(t.csv, "site", std::nan(""));
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0].name, "North");
    EXPECT_EQ(sites[0].tp, 2);
    EXPECT_EQ(sites[0].fp, 1);
    EXPECT_EQ(sites[0].fn, 0);
    EXPECT_EQ(sites[1].name, "South, east");  // quoted in the file, whole when read
    EXPECT_EQ(sites[1].fn, 1);
}

// Microseconds since 1970-01-01 UTC. The cast comes first so that the whole product is computed in
// 64 bits.
int64_t Utc(int days, int hour) { return (static_cast<int64_t>(days) * 86400 + hour * 3600) * 1000000; }

// After site and date, the rows give the calls, the detections, the matched pairs, and then 1 or 0
// for a call present and for a detection made. The recording without a start time gets a row with
// an empty date.
TEST(EvaluateTables, NightsSayWhereTheCallWasAndWasDetected) {
    const int june1 = 20605;  // 2026-06-01
    ASSERT_EQ(NightName(june1), "2026-06-01");
    // Night 1: a call, detected. Night 2: a call, missed. Night 3: a
    // detection without a call. The 23:00 recording runs past midnight to
    // 01:00 of night 4's date: still night 4 until noon, so night 4 has a
    // row of its own without calls. One recording has no start time.
    RecordingResult n1 = Scored("n1.wav", {{{10, 11}, 0.9}}, Utc(june1, 22));
    RecordingResult n2 = Scored("n2.wav", {}, Utc(june1 + 1, 22));
    RecordingResult n3 = Scored("n3.wav", {{{10, 11}, 0.9}}, Utc(june1 + 2, 22));
    RecordingResult n4 = Scored("n4.wav", {}, Utc(june1 + 3, 23), 7200);
    RecordingResult nostart = Scored("x.wav", {{{3, 4}, 0.9}});
    for (RecordingResult* r : {&n1, &n2, &n3, &n4, &nostart}) r->key = "S/" + r->recording;
    const EvaluationTables t = BuildEvaluation(
        {{&n1, {{10.5, 11.5}}}, {&n2, {{20, 21}}}, {&n3, {}}, {&n4, {}}, {&nostart, {{3, 4}, {8, 9}}}}, TableOptions{});
    EXPECT_EQ(t.nights, std::string(kEvaluationNightsHeader) +
                            "\r\n"
                            "S,2026-06-01,1,1,1,1,1\r\n"
                            "S,2026-06-02,1,0,0,1,0\r\n"
                            "S,2026-06-03,0,1,0,0,1\r\n"
                            "S,2026-06-04,0,0,0,0,0\r\n"
                            "S,,2,1,1,1,1\r\n");
    // Two nights, although three rows show a call present: the row without a date is no night and
    // stays out of the night counts.
    EXPECT_EQ(t.nightsPresent, 2u);
    EXPECT_EQ(t.nightsPresentDetected, 1u);
    EXPECT_EQ(t.nightsDetectedOnly, 1u);
    EXPECT_EQ(t.recordingsWithoutStart, 1u);
}

// Covers both directions: fields with commas, blank lines and empty numbers are read, and a
// damaged table is refused with the line and the field named.
TEST(EvaluateTables, ParseEvaluationCsvRefusesWhatItDidNotWrite) {
    std::vector<EvaluationRow> rows;
    std::string error;
    const std::string head = std::string(kEvaluationHeader) + "\r\n";
    ASSERT_TRUE(ParseEvaluationCsv(
        head + "recording,\"a,b.wav\",0.05,1,2,3,0.3333,0.2500,0.2857\r\n\r\noverall,all,,1,2,3,,,\r\n", rows, &error))
        << error;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "a,b.wav");
    EXPECT_EQ(rows[0].threshold, 0.05);
    EXPECT_EQ(rows[0].fn, 3);
    // An empty field reads as NaN, meaning undefined, while the written word "nan" is refused
    // among the cases below.
    EXPECT_TRUE(std::isnan(rows[1].threshold) && std::isnan(rows[1].precision) && std::isnan(rows[1].f1));
    // A good row ahead of the bad one, to show that the line number moves on and that rows already
    // read are discarded.
    const std::string ok = head + "overall,all,,1,2,3,,,\r\n";
    struct Case {
        std::string text;
        const char* why;  // the whole message
    } cases[] = {
        {"", "line 1: not the header of evaluation.csv (level,name,threshold,tp,fp,fn,precision,recall,f1)"},
        {"level,name,threshold,tp,fp,fn,precision,recall\r\n",
         "line 1: not the header of evaluation.csv (level,name,threshold,tp,fp,fn,precision,recall,f1)"},
        {"\"level,name\r\n", "line 1: a quote is not closed"},
        {head + "recording,a,,1,2,3,,\r\n", "line 2: 9 fields expected, found 8"},
        {ok + "recording,a,,-1,2,3,,,\r\n", "line 3: tp '-1' is not a count"},
        {head + "recording,a,,1,2x,3,,,\r\n", "line 2: fp '2x' is not a count"},
        {head + "recording,a,,1,2,,,,\r\n", "line 2: fn '' is not a count"},
        {head + "recording,a,x,1,2,3,,,\r\n", "line 2: threshold 'x' is not a number"},
        {head + "recording,a,,1,2,3,nan,,\r\n", "line 2: precision 'nan' is not a number"},
        {head + "recording,a,,1,2,3,,0.5.5,\r\n", "line 2: recall '0.5.5' is not a number"},
        {head + "recording,a,,1,2,3,,,inf\r\n", "line 2: f1 'inf' is not a number"},
        {head + "recording,\"a\r\nb\",,1,2,3,,,\r\n,a,,1,2,3,,,\r\n", "line 4: no level"},  // a quoted line end
        {head + "recording,\"a,,1,2,3,,,\r\n", "line 2: a quote is not closed"},
    };
    for (const Case& c : cases) {
        error.clear();
        EXPECT_FALSE(ParseEvaluationCsv(c.text, rows, &error)) << c.text;
        EXPECT_EQ(error, c.why) << c.text;
        EXPECT_TRUE(rows.empty()) << c.text;
    }
}

TEST(EvaluateReview, WilsonAgreesWithTheTable) {
    struct Case {
        int64_t k, n;
        double low, high;
    } cases[] = {
        {8, 10, 0.4902, 0.9433}, {0, 10, 0.0, 0.2775}, {10, 10, 0.7225, 1.0},
        {50, 100, 0.4038, 0.5962}, {1, 1, 0.2065, 1.0}, {1, 20, 0.0089, 0.2361},
    };
    for (const Case& c : cases) {
        const Interval w = Wilson(c.k, c.n);
        EXPECT_NEAR(w.low, c.low, 5e-5) << c.k << "/" << c.n;
        EXPECT_NEAR(w.high, c.high, 5e-5) << c.k << "/" << c.n;
    }
    // No trials, or more successes than trials, have no interval, and both ends of 0 / 0 must say
    // so.
    EXPECT_TRUE(std::isnan(Wilson(0, 0).low) && std::isnan(Wilson(0, 0).high));
    EXPECT_TRUE(std::isnan(Wilson(3, 2).low));
}

// Of North's four marks, the one on the 0.2 detection falls below the minimum score, which leaves
// three. "unsure" is counted but stays out of the precision, so that is 1 / 2 with the Wilson
// interval of 1 in 2. South has a detection but no mark, hence zeros and empty fields.
TEST(EvaluateReview, PrecisionPerSiteFromTheMarksThatStand) {
    RecordingResult a = Scored("a.wav", {{{1, 2}, 0.9}, {{3, 4}, 0.9}, {{5, 6}, 0.9}, {{7, 8}, 0.2}});
    RecordingResult b = Scored("b.wav", {{{1, 2}, 0.9}});
    RecordingResult failed = Scored("f.wav", {{{1, 2}, 0.9}});
    a.key = "North/a";
    b.key = "South/b";
    failed.key = "Lost/f";
    // A failed recording gives no site row, and its mark must not reach the total either.
    failed.outcome = Outcome::kFailed;
    std::map<std::string, ReviewMark> marks;
    // Marks are found by clip name, so the key has to be the detection's own clip.
    auto mark = [&](const RecordingResult& r, size_t i, const char* m) {
        marks[r.detections[i].clip] = ReviewMark{r.detections[i].clip, m, "ann", ""};
    };
    mark(a, 0, "call");
    mark(a, 1, "not_call");
    mark(a, 2, "unsure");
    mark(a, 3, "not_call");  // below --min-score: not in the tables
    mark(failed, 0, "call");
    // A mark whose clip belongs to no detection in the results must change no count.
    marks["clips/gone.wav"] = ReviewMark{"clips/gone.wav", "call", "ann", ""};
    TableOptions options;
    options.minScore = 0.5;
    EXPECT_EQ(ReviewPrecisionCsv({a, b, failed}, marks, options),
              std::string(kReviewPrecisionHeader) +
                  "\r\n"
                  "North,3,1,1,1,0.5000,0.0945,0.9055\r\n"
                  "South,0,0,0,0,,,\r\n"
                  "all,3,1,1,1,0.5000,0.0945,0.9055\r\n");
}

}  // namespace
}  // namespace qv::scan
