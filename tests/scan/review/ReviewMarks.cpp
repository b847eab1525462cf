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
        {"page export", "\xEF\xBB\xBFrecording,clip,begin_s,review\nr.wav,c/a.wav,1.5,not_call\nr.wav,c/b.wav,2,\n",
         {{"c/a.wav", "not_call"}, {"c/b.wav", ""}}, 0},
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
                        "\nc/a.wav,call,alice,2026-06-02T08:00:00.000Z\nc/a.wav,,alice,2026-06-02T08:00:01.000Z\n");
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

}  // namespace
}  // namespace qv::scan
