#include "scan/review/ReviewMarks.h"

#include <gtest/gtest.h>
#include "platform/HostProcess.h"

#include <filesystem>

#include "scan/core/Files.h"

namespace qv::scan {
namespace {

namespace fs = std::filesystem;

TEST(ReviewMarks, ReadsBothFormsAndPassesOverCutLines) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, std::string>> marks;  // clip, mark
        size_t skipped;
    };
    const std::string header = std::string(kReviewHeader) + "\n";
    const Case cases[] = {
        {"server file", header + "c/a.wav,call,alice,2026-06-02T08:00:00.000Z\nc/b.wav,,alice,2026-06-02T08:00:01.000Z\n",
         {{"c/a.wav", "call"}, {"c/b.wav", ""}}, 0},
        {"cut by a kill", header + "c/a.wav,call,alice,2026-06-02T08:00:00.000Z\nc/b.wav,not_c", {{"c/a.wav", "call"}}, 1},
        {"cut by a full disk, then more",
         header + "c/a.wav,call,ali\nc/b.wav,unsure,bob,2026-06-02T08:00:00.000Z\n", {{"c/b.wav", "unsure"}}, 1},
        {"time cut short", header + "c/a.wav,call,alice,2026-06-02T08:0\n", {}, 1},
        {"unknown mark", header + "c/a.wav,maybe,alice,2026-06-02T08:00:00.000Z\n", {}, 1},
        {"quoted clip with comma", header + "\"c/a, b.wav\",call,alice,2026-06-02T08:00:00.000Z\r\n",
         {{"c/a, b.wav", "call"}}, 0},
        // An export lists every detection: an empty review is no word on it.
        {"page export", "\xEF\xBB\xBFrecording,clip,begin_s,review\nr.wav,c/a.wav,1.5,not_call\nr.wav,c/b.wav,2,\n",
         {{"c/a.wav", "not_call"}}, 0},
        {"export with a line end in a name",
         "recording,clip,begin_s,review\n\"r\nx.wav\",\"c/r\nx/a.wav\",1.5,call\nr.wav,c/b.wav,2,unsure\n",
         {{"c/r\nx/a.wav", "call"}, {"c/b.wav", "unsure"}}, 0},
        {"export cut inside a quoted name", "recording,clip,begin_s,review\nr.wav,\"c/a, b\nr.wav,c/b.wav,2,call\n"
         "r.wav,\"c/c, d.wav\",3,not_call\n", {{"c/b.wav", "call"}, {"c/c, d.wav", "not_call"}}, 1},
        {"older file", std::string(kReviewHeaderUnkeyed) + "\nc/a.wav,call,alice,2026-06-02T08:00:00.000Z\n"
         "c/b.wav,unsure,alice,2026-06-02T08:00:00.000Z,/r/b.wav,100,12:0123456789abcdef\n",
         {{"c/a.wav", "call"}, {"c/b.wav", "unsure"}}, 0},
        {"header cut by a power cut", "clip,mark,revi\nc/a.wav,call,alice,2026-06-02T08:00:00.000Z,/r/a.wav,7,-\n",
         {{"c/a.wav", "call"}}, 0},
    };
    for (const Case& c : cases) {
        std::vector<ReviewMark> marks;
        size_t skipped = 0;
        std::string error;
        ASSERT_TRUE(ParseReviewFile(c.text, marks, &skipped, &error)) << c.name << ": " << error;
        ASSERT_EQ(marks.size(), c.marks.size()) << c.name;
        for (size_t i = 0; i < marks.size(); ++i) {
            EXPECT_EQ(marks[i].clip, c.marks[i].first) << c.name;
            EXPECT_EQ(marks[i].mark, c.marks[i].second) << c.name;
        }
        EXPECT_EQ(skipped, c.skipped) << c.name;
    }
    std::vector<ReviewMark> marks;
    std::string error;
    EXPECT_FALSE(ParseReviewFile("recording,begin_s\nx,1\n", marks, nullptr, &error));
    EXPECT_NE(error.find("not a review file"), std::string::npos);
}

TEST(ReviewMarks, LastMarkWinsAcrossFilesByTime) {
    const std::vector<ReviewMark> alice = {
        {"c/a.wav", "call", "alice", "2026-06-02T08:00:00.000Z"},
        {"c/b.wav", "call", "alice", "2026-06-02T08:00:05.000Z"},
        {"c/c.wav", "unsure", "alice", "2026-06-02T08:00:06.000Z"},
        {"c/c.wav", "", "alice", "2026-06-02T08:00:07.000Z"},  // taken back
    };
    const std::vector<ReviewMark> bob = {
        {"c/a.wav", "not_call", "bob", "2026-06-02T09:00:00.000Z"},  // later: wins
        {"c/b.wav", "not_call", "bob", "2026-06-02T07:00:00.000Z"},  // earlier: loses
    };
    for (const auto& files : {std::vector<std::vector<ReviewMark>>{alice, bob}, {bob, alice}}) {
        const auto latest = LatestMarks(files);
        ASSERT_EQ(latest.size(), 2u);
        EXPECT_EQ(latest.at("c/a.wav").mark, "not_call");
        EXPECT_EQ(latest.at("c/b.wav").mark, "call");
        EXPECT_EQ(latest.count("c/c.wav"), 0u);
    }
}

TEST(ReviewMarks, AppendWritesHeaderOnceAndMendsACutLine) {
    const fs::path dir = fs::temp_directory_path() / ("qv_marks_" + std::to_string(host::ProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = (dir / "review.csv").string();
    std::string error;
    ASSERT_TRUE(AppendReviewMark(path, {"c/a.wav", "call", "alice", "2026-06-02T08:00:00.000Z"}, &error)) << error;
    ASSERT_TRUE(AppendReviewMark(path, {"c/a.wav", "", "alice", "2026-06-02T08:00:01.000Z"}, &error)) << error;
    std::string text;
    ASSERT_TRUE(ReadWholeFile(path, text));
    EXPECT_EQ(text, std::string(kReviewHeader) +
                        "\nc/a.wav,call,alice,2026-06-02T08:00:00.000Z,,,\nc/a.wav,,alice,2026-06-02T08:00:01.000Z,,,\n");
    // A power cut left half a line: the next mark starts a line of its own.
    ASSERT_TRUE(WriteFileAtomic(path, text + "c/b.wav,ca", &error));
    ASSERT_TRUE(AppendReviewMark(path, {"c/c.wav", "not_call", "bob", "2026-06-02T08:00:02.000Z"}, &error));
    ASSERT_TRUE(ReadWholeFile(path, text));
    std::vector<ReviewMark> marks;
    size_t skipped = 0;
    ASSERT_TRUE(ParseReviewFile(text, marks, &skipped, &error));
    EXPECT_EQ(skipped, 1u);
    ASSERT_EQ(marks.size(), 3u);
    EXPECT_EQ(marks[2].clip, "c/c.wav");
    EXPECT_FALSE(AppendReviewMark((dir / "no" / "such" / "review.csv").string(), marks[0], &error));
    fs::remove_all(dir);
}

// The lines a power cut or a full disk may leave: every beginning of a
// line, then (as AppendReviewMark mends it) a line end and the marks made
// after. Each cut costs its own line alone.
TEST(ReviewMarks, ALineCutAnywhereCostsThatLineAlone) {
    ReviewMark quoted{"clips/a, \"b\"/x.wav", "call", "alice", "2026-06-02T08:00:00.000Z"};
    quoted.recording = "/data/a, \"b\"/x.wav";
    quoted.sample = 44100;
    quoted.file = "88244:0123456789abcdef";
    ReviewMark plain{"clips/c/y.wav", "not_call", "bob", "2026-06-02T08:00:01.000Z"};
    plain.recording = "/data/c/y.wav";
    plain.sample = -12;
    plain.file = "-";
    const ReviewMark unkeyed{"clips/d, e/z.wav", "unsure", "carol", "2026-06-02T08:00:02.000Z"};
    std::vector<ReviewMark> after = {quoted, plain, unkeyed};
    for (ReviewMark& m : after) m.clip += ".later";
    std::string good;
    for (const ReviewMark& m : after) good += ReviewLine(m);
    for (const ReviewMark& cutMark : {quoted, plain, unkeyed}) {
        const std::string line = ReviewLine(cutMark);
        for (size_t k = 0; k < line.size(); ++k) {
            const std::string head = std::string(kReviewHeader) + "\n" + ReviewLine(plain);
            const std::string cut = line.substr(0, k);
            std::string text = head + cut + (k > 0 && cut.back() != '\n' ? "\n" : "") + good;
            std::vector<ReviewMark> marks;
            size_t skipped = 0;
            std::string error;
            ASSERT_TRUE(ParseReviewFile(text, marks, &skipped, &error)) << error;
            // Only the whole line, or the part before its key, may read as
            // its mark; nothing before or after it is lost.
            const bool read = marks.size() == 5;
            ASSERT_EQ(marks.size(), read ? 5u : 4u) << cutMark.clip << " cut at " << k;
            EXPECT_EQ(skipped, read || k == 0 ? 0u : 1u) << cutMark.clip << " cut at " << k;
            EXPECT_EQ(marks[0].clip, plain.clip);
            if (read) {
                EXPECT_EQ(marks[1].clip, cutMark.clip) << k;
                EXPECT_EQ(marks[1].mark, cutMark.mark) << k;
            }
            for (size_t i = 0; i < after.size(); ++i) {
                const ReviewMark& m = marks[marks.size() - after.size() + i];
                EXPECT_EQ(m.clip, after[i].clip) << cutMark.clip << " cut at " << k;
                EXPECT_EQ(m.mark, after[i].mark);
                EXPECT_EQ(m.sample, after[i].sample);
                EXPECT_EQ(m.recording, after[i].recording);
            }
            // Cut at the end of the file (no mark after it): passed over.
            marks.clear();
            skipped = 0;
            ASSERT_TRUE(ParseReviewFile(head + cut, marks, &skipped, &error));
            EXPECT_EQ(marks.size(), 1u) << k;
            EXPECT_EQ(skipped, k > 0 ? 1u : 0u) << k;
        }
    }
}

// The same in a page's export, where a quoted name may hold a line end:
// the cut line never takes the good ones after it in.
TEST(ReviewMarks, AnExportLineCutAnywhereCostsThatLineAlone) {
    const std::string head = "recording,clip,begin_s,review\n";
    const std::string line = "\"in/a, \"\"b\"\".wav\",\"clips/a, b\n/x.wav\",1.5,call\n";
    const std::string good = "in/c.wav,\"clips/c, d/y.wav\",2,not_call\n\"in/e\nf.wav\",clips/e/z.wav,3,unsure\n"
                             "in/g.wav,clips/g/w.wav,4,call\n";
    for (size_t k = 0; k < line.size(); ++k) {
        const std::string cut = line.substr(0, k);
        std::vector<ReviewMark> marks;
        size_t skipped = 0;
        std::string error;
        ASSERT_TRUE(ParseReviewFile(head + cut + (k > 0 && cut.back() != '\n' ? "\n" : "") + good, marks, &skipped,
                                    &error))
            << error;
        ASSERT_GE(marks.size(), 3u) << "cut at " << k;
        EXPECT_LE(skipped, 2u) << "cut at " << k;  // the cut record's own two lines at most
        const size_t first = marks.size() - 3;
        EXPECT_EQ(first, k + 1 == line.size() ? 1u : 0u) << "cut at " << k;
        EXPECT_EQ(marks[first].clip, "clips/c, d/y.wav") << "cut at " << k;
        EXPECT_EQ(marks[first + 1].clip, "clips/e/z.wav") << "cut at " << k;
        EXPECT_EQ(marks[first + 2].mark, "call") << "cut at " << k;
    }
}

// Names of any bytes (Latin-1 from a FAT card, CR, LF, quotes, commas, '%')
// go into the file on one line and come back byte for byte.
TEST(ReviewMarks, AnyNameOnOneLineAndBackWhole) {
    for (const std::string& name : {std::string("clips/caf\xE9/a.wav"), std::string("clips/a\nb/c\r.wav"),
                                   std::string("clips/100%25, \"q\"/%0A.wav"), std::string("clips/\r\n")}) {
        ReviewMark m{name, "call", "alice", "2026-06-02T08:00:00.000Z"};
        m.recording = "/data/" + name;
        m.sample = 7;
        m.file = "-";
        const std::string line = ReviewLine(m);
        EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 1) << line;
        std::vector<ReviewMark> marks;
        ASSERT_TRUE(ParseReviewFile(std::string(kReviewHeader) + "\n" + line, marks, nullptr, nullptr));
        ASSERT_EQ(marks.size(), 1u);
        EXPECT_EQ(marks[0].clip, name);
        EXPECT_EQ(marks[0].recording, m.recording);
        std::string back;
        EXPECT_TRUE(PercentDecode("clips%2F%e9%0A", back));
        EXPECT_EQ(back, "clips/\xE9\n");
        EXPECT_FALSE(PercentDecode("a%2", back));
        EXPECT_FALSE(PercentDecode("a%zz", back));
    }
    // A key the reader would refuse is never written: a mark must not be
    // lost for want of a recording's path or hash.
    ReviewMark m{"c/a.wav", "call", "alice", "2026-06-02T08:00:00.000Z"};
    m.sample = 5;
    m.file = "12:short";
    std::vector<ReviewMark> marks;
    ASSERT_TRUE(ParseReviewFile(std::string(kReviewHeader) + "\n" + ReviewLine(m), marks, nullptr, nullptr));
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].sample, 5);
    EXPECT_EQ(marks[0].file, "-");
}

// Marks found on the detections of a scan: by key whatever the clip is
// called now, older lines by clip name (and carried over with their key),
// and what matches nothing named.
TEST(ReviewMarks, MarksFollowTheirDetection) {
    RecordingResult r;
    r.absPath = "/data/north/x.wav";
    r.outcome = Outcome::kOk;
    r.haveFile = true;
    r.file.size = 1000;
    r.file.hash = "0123456789abcdef";
    r.detections = {Detection{"clips/x/renamed-a.wav", 100}, Detection{"clips/x/b.wav", 200},
                    Detection{"clips/x/c.wav", 300}};
    RecordingResult moved = r;  // the same recording under another path
    moved.absPath = "/data/moved/y.wav";
    moved.file.hash = "fedcba9876543210";
    moved.detections = {Detection{"clips/y/d.wav", 400}};
    const DetectionIndex index({r, moved});
    auto keyed = [](std::string clip, std::string mark, std::string time, std::string path, int64_t sample,
                    std::string file = "-") {
        ReviewMark m{std::move(clip), std::move(mark), "alice", std::move(time)};
        m.recording = std::move(path);
        m.sample = sample;
        m.file = std::move(file);
        return m;
    };
    ReviewFileMarks own{"review.csv", {}, true};
    own.marks = {
        keyed("clips/x/a.wav", "call", "2026-06-02T08:00:00.000Z", r.absPath, 100),  // renamed since
        {"clips/x/b.wav", "not_call", "alice", "2026-06-02T08:00:01.000Z"},         // older line
        {"clips/x/gone.wav", "unsure", "alice", "2026-06-02T08:00:02.000Z"},        // no such detection
        keyed("clips/y/d.wav", "call", "2026-06-02T08:00:03.000Z", "/data/old/y.wav", 400, "1000:fedcba9876543210"),
        keyed("clips/x/e.wav", "call", "2026-06-02T08:00:04.000Z", r.absPath, 999),  // gone
        keyed("clips/x/e.wav", "", "2026-06-02T08:00:05.000Z", r.absPath, 999),      // and taken back: no word
    };
    StandingMarks s = ResolveMarks({own}, index);
    EXPECT_EQ(s.byClip.size(), 3u);
    EXPECT_EQ(s.byClip.at("clips/x/renamed-a.wav").mark, "call");
    EXPECT_EQ(s.byClip.at("clips/x/b.wav").mark, "not_call");
    EXPECT_EQ(s.byClip.at("clips/y/d.wav").mark, "call");
    ASSERT_EQ(s.orphaned.size(), 1u);
    EXPECT_EQ(s.orphaned[0], "clips/x/gone.wav: unsure by alice at 2026-06-02T08:00:02.000Z (review.csv)");
    ASSERT_EQ(s.carry.size(), 1u);
    EXPECT_EQ(s.carry[0].clip, "clips/x/b.wav");
    EXPECT_EQ(s.carry[0].sample, 200);
    EXPECT_EQ(s.carry[0].file, "1000:0123456789abcdef");

    // Carried: the older line no longer counts once its clip is renamed.
    own.marks.push_back(s.carry[0]);
    r.detections[1].clip = "clips/x/renamed-b.wav";
    s = ResolveMarks({own}, DetectionIndex({r, moved}));
    EXPECT_EQ(s.byClip.at("clips/x/renamed-b.wav").mark, "not_call");
    EXPECT_EQ(s.orphaned.size(), 1u);
    EXPECT_TRUE(s.carry.empty());
}

// An export's row finds its detection by the recording and begin_s it
// shows, whatever the clip is called now; a row that shows neither right
// falls back to the clip's name.
TEST(ReviewMarks, AnExportRowFindsItsDetectionByRecordingAndBegin) {
    RecordingResult r;
    r.recording = "in/x.wav";
    r.absPath = "/data/in/x.wav";
    r.outcome = Outcome::kOk;
    // The first clip holds silence before the recording: begin_s shows 0.
    r.detections = {Detection{"c/now-a.wav", -3000}, Detection{"c/now-b.wav", 22050 * 7 + 1},
                    Detection{"c/now-c.wav", int64_t{22050} * 3600 * 30}};
    const DetectionIndex index({r});
    const struct {
        const char* row;
        const char* found;  // clip; empty: none
    } cases[] = {
        {"in/x.wav,c/old-a.wav,0.000000,call", "c/now-a.wav"},
        {"in/x.wav,c/old-b.wav,7.000045,call", "c/now-b.wav"},
        {"in/x.wav,c/old-b.wav,7.000000,call", ""},       // a sample off: another detection
        {"in/x.wav,c/old-c.wav,108000.000000,call", "c/now-c.wav"},  // 30 h in
        {"in/y.wav,c/old-b.wav,7.000045,call", ""},       // another recording
        {"in/y.wav,c/now-b.wav,7.000045,call", "c/now-b.wav"},  // by clip
        {"in/x.wav,c/old-b.wav,7e0,call", ""},            // not as the table writes it
        {"in/x.wav,c/old-b.wav,-7.000045,call", ""},
        {"in/x.wav,c/now-c.wav,nan,call", "c/now-c.wav"},
    };
    for (const auto& c : cases) {
        std::vector<ReviewMark> marks;
        ASSERT_TRUE(ParseReviewFile(std::string("recording,clip,begin_s,review\n") + c.row + "\n", marks, nullptr,
                                    nullptr));
        ASSERT_EQ(marks.size(), 1u) << c.row;
        const KnownDetection* d = index.Find(marks[0]);
        EXPECT_EQ(d == nullptr ? std::string() : d->clip, c.found) << c.row;
    }
}

// Between files: an export's empty cell says nothing, an untimed mark never
// beats a timed one, and marks that differ are named, settled by time or not.
TEST(ReviewMarks, FilesThatDisagreeAreNamed) {
    RecordingResult r;
    r.absPath = "/data/x.wav";
    r.outcome = Outcome::kOk;
    for (int i = 0; i < 5; ++i) r.detections.push_back(Detection{"c/" + std::to_string(i) + ".wav", i * 1000});
    const DetectionIndex index({r});
    const ReviewFileMarks own{"review.csv", {{"c/0.wav", "call", "alice", "2026-06-02T08:00:00.000Z"},
                                             {"c/1.wav", "call", "alice", "2026-06-02T08:00:00.000Z"},
                                             {"c/2.wav", "call", "alice", "2026-06-02T08:00:00.000Z"}}, true};
    std::vector<ReviewMark> exported;
    ASSERT_TRUE(ParseReviewFile("recording,clip,review\nx.wav,c/0.wav,\nx.wav,c/1.wav,not_call\n"
                                "x.wav,c/3.wav,unsure\nx.wav,c/4.wav,call\n", exported, nullptr, nullptr));
    const ReviewFileMarks page{"page.csv", exported, false};
    const ReviewFileMarks later{"bob.csv", {{"c/2.wav", "not_call", "bob", "2026-06-03T08:00:00.000Z"}}, false};
    const ReviewFileMarks other{"carol.csv", {{"c/4.wav", "not_call", "carol", ""}}, false};
    for (const auto& files : {std::vector<ReviewFileMarks>{own, page, later, other},
                              std::vector<ReviewFileMarks>{page, later, own, other}}) {
        const StandingMarks s = ResolveMarks(files, index);
        EXPECT_EQ(s.byClip.at("c/0.wav").mark, "call");      // the export's empty cell erases nothing
        EXPECT_EQ(s.byClip.at("c/1.wav").mark, "call");      // the timed mark stands
        EXPECT_EQ(s.byClip.at("c/2.wav").mark, "not_call");  // the later time stands
        EXPECT_EQ(s.byClip.at("c/3.wav").mark, "unsure");
        EXPECT_EQ(s.byClip.at("c/4.wav").mark, "not_call");  // no time: the later file's
        ASSERT_EQ(s.settled.size(), 2u);
        EXPECT_EQ(s.settled[0], "c/1.wav: call by alice at 2026-06-02T08:00:00.000Z (review.csv) stands over "
                                "not_call by ? (page.csv)");
        EXPECT_EQ(s.settled[1].substr(0, 8), "c/2.wav:");
        ASSERT_EQ(s.unsettled.size(), 1u);
        EXPECT_EQ(s.unsettled[0], "c/4.wav: not_call by carol (carol.csv) stands over call by ? (page.csv)");
    }
}

}  // namespace
}  // namespace qv::scan
