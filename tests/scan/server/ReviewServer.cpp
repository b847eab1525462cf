// The review server against a real scan: marks kept in review.csv across
// restarts and into the tables, requests from elsewhere refused, and the
// context of a detection read from the recording.
#include "scan/server/ReviewServer.h"

#include <httplib.h>

#include "platform/HostIo.h"
#include "tests/scan/app/ScanFixture.h"
#include "scan/journal/ResultStore.h"
#include "scan/review/ReviewMarks.h"
#include "scan/review/ReviewPage.h"
#include "scan/audio/ClipPicture.h"
#include "scan/audio/Png.h"
#include "scan/tables/Tables.h"

#include <fstream>
#include <mutex>

namespace qv::scan::test {
namespace {

class ReviewServerTest : public ScanEndToEnd {
protected:
    void SetUp() override {
        ScanEndToEnd::SetUp();
        if (IsSkipped()) return;
        // Calls at 2, 6, 10 and 14 s.
        Gen(dir_ / "in" / "20260601_220000.wav", "--duration 18 --noise white,0.01 --calls 4,4,2");
        ASSERT_EQ(Scan("-q in -o out"), 0);
        out_ = dir_ / "out";
        for (const RecordingResult& r : LoadResults(out_.string(), nullptr)) {
            for (const Detection& d : r.detections) clips_.push_back(d.clip);
        }
        ASSERT_EQ(clips_.size(), 4u);
    }

    std::unique_ptr<ReviewServer> Start() {
        ReviewServerOptions o;
        o.outdir = out_.string();
        o.reviewer = "alice";
        auto s = std::make_unique<ReviewServer>(o);
        std::string error;
        EXPECT_TRUE(s->Start(&error)) << error;
        return s;
    }

    static httplib::Headers Own(int port) {
        return {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
    }

    static int Mark(int port, const std::string& clip, const std::string& mark, httplib::Headers headers = {}) {
        httplib::Client cli("127.0.0.1", port);
        if (headers.empty()) headers = Own(port);
        const auto res = cli.Post("/api/mark", headers,
                                  "clip=" + httplib::detail::encode_query_param(clip) + "&mark=" + mark,
                                  "application/x-www-form-urlencoded");
        return res ? res->status : -1;
    }

    fs::path out_;
    std::vector<std::string> clips_;
};

TEST_F(ReviewServerTest, MarksKeptInReviewCsvAcrossRestartsAndInTheTables) {
    {
        auto server = Start();
        const int port = server->Port();
        EXPECT_EQ(Mark(port, clips_[0], "call"), 200);
        EXPECT_EQ(Mark(port, clips_[1], "not_call"), 200);
        EXPECT_EQ(Mark(port, clips_[2], "call"), 200);
        EXPECT_EQ(Mark(port, clips_[2], ""), 200);  // taken back
        EXPECT_EQ(Mark(port, clips_[3], "call"), 200);
        EXPECT_EQ(Mark(port, clips_[3], "maybe"), 400);
        EXPECT_EQ(Mark(port, "clips/none.wav", "call"), 404);
    }
    // A new server (another tab, a restart) reads every mark back in order.
    auto server = Start();
    httplib::Client cli("127.0.0.1", server->Port());
    auto res = cli.Get("/api/state?since=0", Own(server->Port()));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("\"version\":5"), std::string::npos) << res->body;
    EXPECT_NE(res->body.find("\"reviewer\":\"alice\""), std::string::npos);
    res = cli.Get("/api/state?since=4", Own(server->Port()));
    ASSERT_TRUE(res);
    EXPECT_EQ(std::count(res->body.begin(), res->body.end(), '{'), 2) << "one mark after the first four: " << res->body;
    server->Stop();

    // The tables carry the marks; the verified table holds exactly the calls.
    ASSERT_EQ(Scan("-q --merge out"), 0);
    const std::vector<std::string> rows = CsvRows(out_ / "detections.csv");
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].substr(rows[0].rfind(',')), ",review");
    const std::string expect[] = {",call", ",not_call", ",", ",call"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(rows[i + 1].substr(rows[i + 1].rfind(',')), expect[i]) << rows[i + 1];
    const std::vector<std::string> verified = CsvRows(out_ / "verified.selections.txt");
    ASSERT_EQ(verified.size(), 3u);
    EXPECT_NE(verified[1].find(clips_[0]), std::string::npos);
    EXPECT_EQ(verified[1].substr(0, 2), "1\t");
    EXPECT_NE(verified[2].find(clips_[3]), std::string::npos);
    EXPECT_EQ(verified[2].substr(0, 2), "2\t");

    // How often the reviewed detections were calls: 2 of 3, Wilson 0.2077..0.9385.
    const std::vector<std::string> precision = CsvRows(out_ / "review_precision.csv");
    ASSERT_EQ(precision.size(), 3u);
    EXPECT_EQ(precision[2], "all,3,2,1,0,0.6667,0.2077,0.9385");

    // Another reviewer's later word on a clip wins.
    std::ofstream(dir_ / "bob.csv") << kReviewHeader << "\n" << clips_[0] << ",not_call,bob,2099-01-01T00:00:00.000Z\n";
    ASSERT_EQ(Scan("-q --merge --review-file bob.csv out"), 0);
    EXPECT_EQ(CsvRows(out_ / "verified.selections.txt").size(), 2u);
    // A review file that cannot be read fails the rebuild, named.
    std::string err;
    EXPECT_EQ(Scan("-q --merge --review-file nothere.csv out", &err), 1);
    EXPECT_NE(err.find("nothere.csv"), std::string::npos) << err;
}

TEST_F(ReviewServerTest, TellsWhatItPassesOverAndRefusesADamagedReviewFile) {
    const fs::path review = out_ / kReviewFileName;
    // One whole mark, then a line a crash cut short.
    std::ofstream(review) << kReviewHeader << "\n" << clips_[0] << ",call,alice,2026-06-02T08:15:00.123Z\n"
                          << clips_[1] << ",not_ca";
    std::mutex mu;
    std::vector<std::string> notices;
    ReviewServerOptions o;
    o.outdir = out_.string();
    o.reviewer = "alice";
    o.notice = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(mu);
        notices.push_back(text);
    };
    {
        ReviewServer server(o);
        std::string error;
        ASSERT_TRUE(server.Start(&error)) << error;
        ASSERT_EQ(notices.size(), 1u);
        const std::string canonical = host::PathText(fs::canonical(out_) / kReviewFileName);
        EXPECT_EQ(notices[0], canonical + ": 1 line(s) cut short or unreadable, passed over");
        // A mark that cannot be kept is told, not only answered.
        fs::remove(review);
        fs::create_directory(review);
        EXPECT_EQ(Mark(server.Port(), clips_[2], "call"), 500);
        std::lock_guard<std::mutex> lock(mu);
        ASSERT_EQ(notices.size(), 2u);
        EXPECT_EQ(notices[1].rfind("mark not saved: ", 0), 0u) << notices[1];
    }
    fs::remove(review);
    std::ofstream(review) << "recording,begin_s\nx,1\n";
    ReviewServer quiet(o);
    EXPECT_FALSE(quiet.Start(nullptr));  // no reason asked for: refused all the same
    ReviewServer server(o);
    std::string error;
    EXPECT_FALSE(server.Start(&error));
    EXPECT_NE(error.find(std::string(kReviewFileName) + ": not a review file"), std::string::npos) << error;
}

TEST_F(ReviewServerTest, RefusesOtherHostsOriginsAndPathsOutside) {
    auto server = Start();
    const int port = server->Port();
    const std::string p = std::to_string(port);
    EXPECT_EQ(Mark(port, clips_[0], "call", {{"Host", "127.0.0.1:" + p}, {"Origin", "http://evil.example"}}), 403);
    EXPECT_EQ(Mark(port, clips_[0], "call", {{"Host", "127.0.0.1:" + p}, {"Origin", "null"}}), 403);
    EXPECT_EQ(Mark(port, clips_[0], "call", {{"Host", "evil.example:" + p}}), 403);
    EXPECT_EQ(Mark(port, clips_[0], "call", {{"Host", "127.0.0.1:" + p}, {"Sec-Fetch-Site", "cross-site"}}), 403);
    EXPECT_FALSE(fs::exists(out_ / "review.csv")) << "a refused mark wrote nothing";

    struct Case {
        std::string path;
        httplib::Headers headers;
        int status;
    };
    const httplib::Headers own = {{"Host", "127.0.0.1:" + p}};
    const Case cases[] = {
        {"/", own, 200},
        {"/" + clips_[0], own, 200},
        {"/" + clips_[0] + ".png", own, 200},
        {"/detections.csv", {{"Host", "localhost:" + p}}, 200},
        {"/", {{"Host", "evil.example"}}, 403},
        {"/", {{"Host", "127.0.0.1:1"}}, 403},
        {"/api/state", {{"Host", "127.0.0.1:" + p}, {"Origin", "http://127.0.0.1:1"}}, 403},
        // A page elsewhere may link to the review, not fetch from it or frame it.
        {"/", {{"Host", "127.0.0.1:" + p}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
               {"Sec-Fetch-Dest", "document"}}, 200},
        {"/", {{"Host", "127.0.0.1:" + p}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
               {"Sec-Fetch-Dest", "iframe"}}, 403},
        {"/../../../../etc/passwd", own, 403},
        {"/%2e%2e/%2e%2e/%2e%2e/etc/passwd", own, 403},
        {"/clips/..%2f..%2f..%2fetc%2fpasswd", own, 403},
        {"/results/", own, 403},
        {"/.work/x.wav", own, 403},
        {"/scan.log", own, 404},  // not part of the page
        {"/clips/none.wav", own, 404},
        {"/api/context?clip=..%2f..%2fetc%2fpasswd", own, 404},
        {"/api/context.wav?clip=" + httplib::detail::encode_query_param(dir_.string() + "/in/20260601_220000.wav"), own,
         404},
    };
    for (const Case& c : cases) {
        httplib::Client cli("127.0.0.1", port);
        cli.set_url_encode(false);
        const auto res = cli.Get(c.path, c.headers);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        if (c.status == 200) {
            EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
        }
    }
#ifndef _WIN32  // symbolic links need a privilege there
    // A link to the outside from inside the folder is not followed.
    fs::create_symlink("/etc/passwd", out_ / "clips" / "leak.txt");
    httplib::Client cli("127.0.0.1", port);
    const auto res = cli.Get("/clips/leak.txt", own);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
#endif
}

TEST_F(ReviewServerTest, ContextIsTheRecordingAroundTheDetection) {
    auto server = Start();
    const int port = server->Port();
    httplib::Client cli("127.0.0.1", port);
    const httplib::Headers own = {{"Host", "127.0.0.1:" + std::to_string(port)}};
    const std::string q = "?clip=" + httplib::detail::encode_query_param(clips_[1]);
    auto res = cli.Get("/api/context" + q, own);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    auto number = [&](const std::string& key) {
        const size_t at = res->body.find("\"" + key + "\":");
        return at == std::string::npos ? -1.0 : std::stod(res->body.substr(at + key.size() + 3));
    };
    const double from = number("from_s"), to = number("to_s"), begin = number("begin_s"), end = number("end_s");
    EXPECT_NEAR(begin - from, 3.0, 1e-6);
    EXPECT_NEAR(to - end, 3.0, 1e-6);
    const int width = static_cast<int>(number("picture_width"));

    res = cli.Get("/api/context.wav" + q, own);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const fs::path got = dir_ / "context.wav";
    std::ofstream(got, std::ios::binary) << res->body;
    // The recording is what the detector reads as it is: the context is its
    // own samples.
    const std::vector<int16_t> all = WaveSamples(dir_ / "in" / "20260601_220000.wav");
    const std::vector<int16_t> part = WaveSamples(got);
    const auto first = static_cast<size_t>(std::llround(from * 22050));
    ASSERT_EQ(part.size(), static_cast<size_t>(std::llround(to * 22050)) - first);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), all.begin() + static_cast<std::ptrdiff_t>(first)));

    res = cli.Get("/api/context.png" + q, own);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const fs::path png = dir_ / "context.png";
    std::ofstream(png, std::ios::binary) << res->body;
    RgbImage image;
    std::string error;
    ASSERT_TRUE(ReadPng(png.string(), &image, &error)) << error;
    EXPECT_EQ(image.width, width);
    EXPECT_EQ(image.height, SpectrogramLayout::kBins);

    // The recording gone: named, not a crash.
    server->Stop();
    fs::remove(dir_ / "in" / "20260601_220000.wav");
    server = Start();
    httplib::Client again("127.0.0.1", server->Port());
    res = again.Get("/api/context.wav?clip=" + httplib::detail::encode_query_param(clips_[3]),
                    {{"Host", "127.0.0.1:" + std::to_string(server->Port())}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    EXPECT_NE(res->body.find("cannot read the recording"), std::string::npos) << res->body;
}

// A disk that filled up in the middle of a quoted clip name: the marks made
// once there was room again all count after a restart.
TEST_F(ReviewServerTest, MarksAfterALineCutInsideQuotesSurviveARestart) {
    {
        auto server = Start();
        EXPECT_EQ(Mark(server->Port(), clips_[0], "call"), 200);
    }
    std::ofstream(out_ / kReviewFileName, std::ios::app) << "\"clips/a, b/20260601T2";
    {
        auto server = Start();
        for (size_t i = 1; i < clips_.size(); ++i) EXPECT_EQ(Mark(server->Port(), clips_[i], "not_call"), 200);
    }
    std::vector<std::string> notices;
    ReviewServerOptions o;
    o.outdir = out_.string();
    o.notice = [&](const std::string& text) { notices.push_back(text); };
    ReviewServer server(o);
    ASSERT_TRUE(server.Start(nullptr));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("1 line(s) cut short"), std::string::npos) << notices[0];
    httplib::Client cli("127.0.0.1", server.Port());
    const auto res = cli.Get("/api/state?since=0", Own(server.Port()));
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("\"version\":4"), std::string::npos) << res->body;
    server.Stop();
    ASSERT_EQ(Scan("-q --merge out"), 0);
    EXPECT_EQ(CsvRows(out_ / "verified.selections.txt").size(), 2u);
    const std::vector<std::string> rows = CsvRows(out_ / "detections.csv");
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[4].substr(rows[4].rfind(',')), ",not_call");
}

// Any byte string a file system allows as a name can be marked: the page
// names the detection by its clip's name percent-encoded, and review.csv
// keeps each mark on one line with the detection's key.
TEST_F(ReviewServerTest, MarksClipsWhoseNamesAreAnyBytes) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows names cannot hold Latin-1 bytes as such, nor CR or LF";
#else
    for (const char* name : {"caf\xE9", "a\r\nb"}) {
        const fs::path plain = dir_ / "in2" / "plain.wav";
        Gen(plain, "--duration 6 --noise white,0.01 --calls 1,3,2");
        fs::rename(plain, dir_ / "in2" / (std::string(name) + ".wav"));
    }
    ASSERT_EQ(Scan("-q in2 -o out2"), 0);
    out_ = dir_ / "out2";
    std::vector<std::string> clips;
    for (const RecordingResult& r : LoadResults(out_.string(), nullptr)) {
        for (const Detection& d : r.detections) clips.push_back(d.clip);
    }
    ASSERT_EQ(clips.size(), 2u);
    auto server = Start();
    const int port = server->Port();
    httplib::Client cli("127.0.0.1", port);
    for (const std::string& clip : clips) {
        const auto res = cli.Post("/api/mark", Own(port),
                                  "id=" + httplib::detail::encode_query_param(review::UrlPath(clip)) + "&mark=call",
                                  "application/x-www-form-urlencoded");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
    }
    EXPECT_EQ(Mark(port, clips[0], "unsure"), 200);  // by its name as it is, too
    const auto bad = cli.Post("/api/mark", Own(port), "id=caf%25E&mark=call", "application/x-www-form-urlencoded");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    const auto state = cli.Get("/api/state?since=0", Own(port));
    ASSERT_TRUE(state);
    for (const std::string& clip : clips) {
        EXPECT_NE(state->body.find("\"id\":\"" + review::UrlPath(clip) + "\""), std::string::npos) << state->body;
    }
    server->Stop();

    const std::string text = Read(out_ / kReviewFileName);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << "a header and three lines";
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::vector<ReviewMark> lines;
    size_t skipped = 0;
    ASSERT_TRUE(ParseReviewFile(text, lines, &skipped, nullptr));
    EXPECT_EQ(skipped, 0u);
    ASSERT_EQ(lines.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(lines[i].clip, clips[i]);
        EXPECT_TRUE(lines[i].Keyed());
    }
    // The tables take them: one call (the other taken to unsure).
    ASSERT_EQ(Scan("-q --merge out2"), 0);
    EXPECT_EQ(CsvRows(out_ / "verified.selections.txt").size(), 2u);
#endif
}

}  // namespace
}  // namespace qv::scan::test
