// Review marks in the tables as a season goes on: an older review.csv and a
// page's export taken in together, marks that follow their detection when a
// rerun renames its clip, and every mark that counts for nothing named.
#include "scan/journal/ResultStore.h"
#include "scan/review/ReviewMarks.h"
#include "tests/scan/app/ScanFixture.h"

#include <fstream>

namespace qv::scan::test {
namespace {

class RebuildMarks : public ScanEndToEnd {
protected:
    void SetUp() override {
        ScanEndToEnd::SetUp();
        if (IsSkipped()) return;
        Gen(dir_ / "in" / "north" / "20260601_220000.wav", "--duration 12 --noise white,0.01 --calls 3,4,2");
        ASSERT_EQ(Scan("-q --timezone +02:00 in -o out"), 0);
        out_ = dir_ / "out";
        clips_ = Clips();
        ASSERT_EQ(clips_.size(), 3u);
    }

    std::vector<std::string> Clips() const {
        std::vector<std::string> clips;
        for (const RecordingResult& r : LoadResults(out_.string(), nullptr)) {
            for (const Detection& d : r.detections) clips.push_back(d.clip);
        }
        return clips;
    }

    // The review column of detections.csv, row by row.
    std::vector<std::string> Review() const {
        std::vector<std::string> out;
        const std::vector<std::string> rows = CsvRows(out_ / "detections.csv");
        for (size_t i = 1; i < rows.size(); ++i) out.push_back(rows[i].substr(rows[i].rfind(',') + 1));
        return out;
    }

    fs::path out_;
    std::vector<std::string> clips_;
};

TEST_F(RebuildMarks, AnExportErasesNothingAndMarksFollowARenamedClip) {
    // review.csv as an older version wrote it, by clip name alone.
    std::ofstream(out_ / kReviewFileName) << kReviewHeaderUnkeyed << "\n"
                                          << clips_[0] << ",call,alice,2026-06-02T08:00:00.000Z\n"
                                          << clips_[1] << ",not_call,alice,2026-06-02T08:00:01.000Z\n"
                                          << "clips/north/gone.wav,call,alice,2026-06-02T08:00:02.000Z\n";
    // Bob's export from the page: he left the first alone and called the
    // second a call, with no time to it.
    std::vector<std::string> rows = CsvRows(out_ / "detections.csv");
    ASSERT_EQ(rows.size(), 4u);
    rows[2] += "call";
    rows[3] += "unsure";
    {
        std::ofstream page(dir_ / "bob.csv");
        for (const std::string& r : rows) page << r << "\n";
    }
    std::string err;
    ASSERT_EQ(Scan("--merge --review-file bob.csv out", &err), 0) << err;
    EXPECT_EQ(Review(), (std::vector<std::string>{"call", "not_call", "unsure"}));
    const std::string log = Read(out_ / "scan.log");
    EXPECT_NE(log.find("# 1 review mark(s) of detections that no longer exist"), std::string::npos) << log;
    EXPECT_NE(log.find("# mark of no detection: clips/north/gone.wav: call by alice"), std::string::npos) << log;
    EXPECT_NE(log.find("# marks differ: " + clips_[1] + ": not_call by alice"), std::string::npos) << log;
    EXPECT_NE(err.find("1 review mark(s) of detections that no longer exist"), std::string::npos) << err;
    // The older lines, found by their clip, now carry their detection's key.
    std::vector<ReviewMark> lines;
    ASSERT_TRUE(ParseReviewFile(Read(out_ / kReviewFileName), lines, nullptr, nullptr));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[3].Keyed() && lines[4].Keyed());
    EXPECT_EQ(lines[3].clip, clips_[0]);

    // Another zone renames every clip: the marks go with their detections,
    // the server's by their key, the export's by its rows' recording and
    // begin_s.
    ASSERT_EQ(Scan("--timezone +03:00 in -o out", &err), 0) << err;
    const std::vector<std::string> renamed = Clips();
    ASSERT_EQ(renamed.size(), 3u);
    EXPECT_NE(renamed[0], clips_[0]);
    EXPECT_EQ(Review(), (std::vector<std::string>{"call", "not_call", ""}));
    EXPECT_EQ(CsvRows(out_ / "verified.selections.txt").size(), 2u);
    ASSERT_EQ(Scan("-q --merge --review-file bob.csv out", &err), 0) << err;
    EXPECT_EQ(Review(), (std::vector<std::string>{"call", "not_call", "unsure"}));
    EXPECT_NE(Read(out_ / "scan.log").find("# 1 review mark(s) of detections that no longer exist"),
              std::string::npos);
    // An export whose rows name another recording is matched by clip alone.
    rows[3] = "elsewhere.wav" + rows[3].substr(rows[3].find(','));
    {
        std::ofstream page(dir_ / "carol.csv");
        for (const std::string& r : rows) page << r << "\n";
    }
    ASSERT_EQ(Scan("-q --merge --review-file carol.csv out", &err), 0) << err;
    EXPECT_EQ(Review(), (std::vector<std::string>{"call", "not_call", ""}));
    EXPECT_NE(Read(out_ / "scan.log").find("# 2 review mark(s) of detections that no longer exist"),
              std::string::npos);

    // Two reviewers' untimed word that differs: the later file's stands,
    // and the run says it cannot tell.
    std::ofstream(dir_ / "a.csv") << "clip,review\n" << renamed[2] << ",call\n";
    std::ofstream(dir_ / "b.csv") << "clip,review\n" << renamed[2] << ",not_call\n";
    ASSERT_EQ(Scan("-q --merge --review-file a.csv --review-file b.csv out", &err), 1);
    EXPECT_EQ(Review()[2], "not_call");
    EXPECT_NE(err.find("1 detection(s) marked differently by review files without times"), std::string::npos) << err;
    EXPECT_NE(Read(out_ / "scan.log").find("# marks differ, no time to tell: " + renamed[2] + ": not_call"),
              std::string::npos);
}

}  // namespace
}  // namespace qv::scan::test
