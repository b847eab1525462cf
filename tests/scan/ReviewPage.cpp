#include "scan/ReviewPage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "scan/Sonogram.h"
#include "tests/scan/ReviewClips.h"
#include "tests/support/ClipTempDir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::ClipTempDir;
using test::Tone;
using test::WriteClip;

std::string ReadAll(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The text of the page's data element.
std::string DataOf(const std::string& page) {
    const std::string open = "<script id=\"qv-data\" type=\"application/json\">";
    const size_t a = page.find(open);
    if (a == std::string::npos) return {};
    const size_t b = page.find("</script>", a);
    return page.substr(a + open.size(), b - a - open.size());
}

TEST(ReviewPage, JsonStringsCannotEndTheScriptOrBreakTheJson) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain/path.wav", "\"plain/path.wav\""},
        {"say \"hi\" \\ 'x'", "\"say \\\"hi\\\" \\\\ 'x'\""},
        {"</script><!--&", "\"\\u003c/script\\u003e\\u003c!--\\u0026\""},
        {"a\nb\r\t\x01\x7f", "\"a\\nb\\r\\t\\u0001\\u007f\""},
        {"S\xc3\xa4ngerin \xe2\x80\xa8 \xf0\x9f\x90\xa6", "\"S\xc3\xa4ngerin \\u2028 \xf0\x9f\x90\xa6\""},
        // Not UTF-8: a stray byte, a cut sequence, an overlong slash, a surrogate.
        {"x\xff" "y", "\"x\\ufffdy\""},
        {"\xe2\x80", "\"\\ufffd\\ufffd\""},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {std::string("nul\0", 4), "\"nul\\u0000\""},
    };
    for (const Case& c : cases) EXPECT_EQ(review::JsonString(c.in), c.out) << c.in;
}

TEST(ReviewPage, PathsBecomeRelativeUrlsThatStayPaths) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"clips/site 1/a_b-c.~x.wav", "clips/site%201/a_b-c.~x.wav"},
        {"c:/x?y#z%", "c%3A/x%3Fy%23z%25"},
        {"s\xc3\xa4/\xff<\"'>", "s%C3%A4/%FF%3C%22%27%3E"},
    };
    for (const Case& c : cases) EXPECT_EQ(review::UrlPath(c.in), c.out);

    struct Safe {
        std::string path;
        bool safe;
    } safety[] = {{"clips/a.wav", true},  {"a..b/.c", true},     {"", false},         {"/etc/x", false},
                  {"../x.wav", false},    {"clips/../../x", false}, {"clips//x", false}, {"clips/./x", false},
                  {"clips/", false},      {std::string("a\0b", 3), false}};
    for (const Safe& s : safety) EXPECT_EQ(review::IsSafeRelativePath(s.path), s.safe) << s.path;

    struct Csv {
        std::string in, out;
    } csv[] = {{"plain", "plain"}, {"a,b", "\"a,b\""}, {"say \"x\"", "\"say \"\"x\"\"\""}, {"l1\nl2", "\"l1\nl2\""}};
    for (const Csv& c : csv) EXPECT_EQ(review::CsvField(c.in), c.out);
}

class ReviewPageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.Path() / "clips/site<1>");
        ASSERT_TRUE(WriteClip(Clip("clips/site<1>/a.wav"), Tone(0.7, 4750, 0.5, 22050, 60)));
        ASSERT_TRUE(WriteClip(Clip("clips/site<1>/b.wav"), Tone(0.5, 4750, 0.5, 22050, 60)));
        ReviewDetection a{"rec</script>\"'.wav", "clips/site<1>/a.wav", 12.5, 13.1, "2026-06-01T22:00:12Z",
                          "2026-06-01T22:00:13Z", 4000, 5500, ""};
        ReviewDetection b = a;
        b.clip = "clips/site<1>/b.wav";
        b.csvRow = "raw,row,kept,as,is\r\n";
        dets = {a, b};
        levels = {{a.recording, 0, "2026-06-01T22:00:00Z", -INFINITY}, {a.recording, 3600, "", -48.25}};
    }
    std::string Clip(const std::string& rel) const { return (dir.Path() / rel).string(); }
    std::string Page() const { return ReadAll(dir.Path() / "index.html"); }

    ClipTempDir dir;
    std::vector<ReviewDetection> dets;
    std::vector<ReviewLevel> levels;
};

TEST_F(ReviewPageFiles, PageCarriesEveryDetectionAsInertData) {
    std::string err;
    std::vector<std::string> warnings;
    ReviewPageOptions opt;
    opt.title = "Scan <2026>";
    opt.warnings = &warnings;
    ASSERT_TRUE(WriteReviewPage(dir.Path().string(), dets, levels, &err, opt)) << err;
    EXPECT_TRUE(warnings.empty());
    const std::string page = Page();
    EXPECT_NE(page.find("<title>Scan &lt;2026&gt;</title>"), std::string::npos);
    const std::string data = DataOf(page);
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data.find('<'), std::string::npos);  // nothing in it can close the element
    EXPECT_NE(data.find("\"rec\\u003c/script\\u003e\\\"'.wav\""), std::string::npos);
    EXPECT_NE(data.find("\"clips/site%3C1%3E/a.wav.png\""), std::string::npos);
    // Rows: built from the fields when not given, else as given without the line end.
    EXPECT_NE(data.find("\"\\\"rec\\u003c/script\\u003e\\\"\\\"'.wav\\\",clips/site\\u003c1\\u003e/a.wav,12.5,13.1,"
                        "2026-06-01T22:00:12Z,2026-06-01T22:00:13Z,4000,5500\""),
              std::string::npos);
    EXPECT_NE(data.find("\"raw,row,kept,as,is\"]"), std::string::npos);
    EXPECT_NE(data.find("null]"), std::string::npos);  // -inf level
    EXPECT_NE(data.find("-48.25]"), std::string::npos);
    // Pictures next to their clips, and nothing else but the page.
    RgbImage img;
    ASSERT_TRUE(ReadPng(Clip("clips/site<1>/a.wav.png"), &img, &err)) << err;
    EXPECT_EQ(img.height, SpectrogramLayout::kBins);
    EXPECT_NE(data.find("," + std::to_string(img.width) + ",257,"), std::string::npos);
    EXPECT_TRUE(fs::exists(Clip("clips/site<1>/b.wav.png")));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), {}), 2);  // clips/, index.html
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path() / "clips/site<1>"), {}), 4);
}

TEST_F(ReviewPageFiles, RerunKeepsCurrentPicturesAndRedoesStaleOnes) {
    std::string err;
    ASSERT_TRUE(WriteReviewPage(dir.Path().string(), dets, levels, &err)) << err;
    const std::string pa = Clip("clips/site<1>/a.wav.png"), pb = Clip("clips/site<1>/b.wav.png");
    // Mark a's picture so a rewrite would show; make b's clip newer than its picture.
    {
        std::ofstream(pa, std::ios::app) << "kept";
    }
    const std::string bBefore = ReadAll(pb);
    ASSERT_TRUE(WriteClip(Clip("clips/site<1>/b.wav"), Tone(1.0, 2000, 0.5)));
    fs::last_write_time(pb, fs::last_write_time(Clip("clips/site<1>/b.wav")) - std::chrono::seconds(5));
    ASSERT_TRUE(WriteReviewPage(dir.Path().string(), dets, levels, &err)) << err;
    EXPECT_EQ(ReadAll(pa).substr(ReadAll(pa).size() - 4), "kept");
    EXPECT_NE(ReadAll(pb), bBefore);
}

TEST_F(ReviewPageFiles, ClipsWithoutPictureAreListedAndWarned) {
    ReviewDetection missing = dets[0], escape = dets[0], absolute = dets[0];
    missing.clip = "clips/site<1>/gone.wav";
    escape.clip = "../outside.wav";
    absolute.clip = Clip("clips/site<1>/a.wav");
    ASSERT_TRUE(WriteClip((dir.Path().parent_path() / "outside.wav").string(), Tone(0.5, 1000, 0.5)));
    std::vector<ReviewDetection> all = {missing, escape, absolute};
    std::vector<std::string> warnings;
    ReviewPageOptions opt;
    opt.warnings = &warnings;
    std::string err;
    ASSERT_TRUE(WriteReviewPage(dir.Path().string(), all, {}, &err, opt)) << err;
    EXPECT_EQ(warnings.size(), 3u);
    EXPECT_FALSE(fs::exists(dir.Path().parent_path() / "outside.wav.png"));
    EXPECT_FALSE(fs::exists(Clip("clips/site<1>/a.wav.wav.png")));
    fs::remove(dir.Path().parent_path() / "outside.wav");
    const std::string data = DataOf(Page());
    // Listed all three; the unsafe ones with no clip link and none has a picture.
    EXPECT_NE(data.find("\"clips/site%3C1%3E/gone.wav\",null,0,0,"), std::string::npos);
    EXPECT_NE(data.find("\"../outside.wav\",null,null,0,0,"), std::string::npos);
    EXPECT_EQ(data.find(".png"), std::string::npos);
}

TEST(ReviewPage, MissingOutputDirectoryIsAnErrorAndWritesNothing) {
    ClipTempDir dir;
    std::string err;
    EXPECT_FALSE(WriteReviewPage((dir.Path() / "nope").string(), {}, {}, &err));
    EXPECT_NE(err.find("nope"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.Path() / "nope"));
    // An empty scan still gets a page.
    ASSERT_TRUE(WriteReviewPage(dir.Path().string(), {}, {}, &err)) << err;
    EXPECT_NE(DataOf(ReadAll(dir.Path() / "index.html")).find("\"d\":[\n]"), std::string::npos);
}

// Not a test: writes the scan output the browser test opens, when
// QV_REVIEW_FIXTURE_DIR names a directory to create (tools/ci/browser-test.sh).
// QV_REVIEW_FIXTURE_COUNT > 0 asks for that many detections instead (for the
// load-time figure): they share one clip through hard links.
TEST(ReviewFixture, Write) {
    const char* where = std::getenv("QV_REVIEW_FIXTURE_DIR");
    if (where == nullptr || *where == '\0') GTEST_SKIP() << "QV_REVIEW_FIXTURE_DIR not set";
    const char* countText = std::getenv("QV_REVIEW_FIXTURE_COUNT");
    const long count = countText != nullptr ? std::strtol(countText, nullptr, 10) : 0;
    const fs::path out = where;
    fs::remove_all(out);
    fs::create_directories(out);
    const std::string header = "recording,clip,begin_s,end_s,begin_time,end_time,low_hz,high_hz,peak_db";
    auto iso = [](long long t) {
        // 2026-06-01T00:00:00Z plus t seconds, t < 30 days.
        char buf[64];
        std::snprintf(buf, sizeof buf, "2026-06-%02lldT%02lld:%02lld:%02lldZ", 1 + t / 86400, t / 3600 % 24,
                      t / 60 % 60, t % 60);
        return std::string(buf);
    };
    std::vector<ReviewDetection> dets;
    std::vector<ReviewLevel> levels;
    auto add = [&](const std::string& rec, long long start, double begin, const std::string& clip, bool timed) {
        ReviewDetection d;
        d.recording = rec;
        d.clip = clip;
        d.begin_s = begin;
        d.end_s = begin + 0.55;
        if (timed) {
            d.begin_time = iso(start + static_cast<long long>(begin));
            d.end_time = iso(start + static_cast<long long>(d.end_s));
        }
        d.csvRow = review::CsvField(rec) + ',' + review::CsvField(clip) + ',' + std::to_string(begin) + ',' +
                   std::to_string(d.end_s) + ',' + d.begin_time + ',' + d.end_time + ",4000,5500,-21.5";
        dets.push_back(d);
    };
    auto clipDir = [&](const std::string& rec) {
        const std::string stem = rec.substr(0, rec.rfind('.'));
        fs::create_directories(out / "clips" / stem);
        return "clips/" + stem;
    };
    if (count <= 0) {
        // Three recordings at two sites over two nights, one with a name
        // that would break a careless page, one without absolute times.
        struct Rec {
            std::string name;
            long long start;  // seconds after 2026-06-01T00:00Z, -1: no time
            int calls;
        } recs[] = {{"north/2026-06-01.wav", 20 * 3600, 5},
                    {"north/2026-06-02 <b>\"x'</script>.wav", 44 * 3600, 4},
                    {"south/untimed.wav", -1, 3}};
        int serial = 0;
        for (const Rec& r : recs) {
            const std::string cdir = clipDir(r.name);
            for (int k = 0; k < r.calls; ++k) {
                const double begin = 600.0 + 2400.0 * k + 0.25 * serial;
                const std::string clip = cdir + "/call_" + std::to_string(k) + ".wav";
                EXPECT_TRUE(WriteClip((out / clip).string(), Tone(0.6 + 0.1 * k, 4300 + 200 * k, 0.4, 22050, 65)));
                add(r.name, r.start, begin, clip, r.start >= 0);
                ++serial;
            }
            for (int h = 0; h <= 3; ++h)
                levels.push_back({r.name, 3600.0 * h, r.start >= 0 ? iso(r.start + 3600 * h) : "",
                                  h == 0 ? -INFINITY : -60.0 + 4 * h + serial});
        }
    } else {
        const std::string cdir = clipDir("site0/night.wav");
        const std::string first = cdir + "/shared.wav";
        ASSERT_TRUE(WriteClip((out / first).string(), Tone(0.7, 4750, 0.4, 22050, 65)));
        std::string err;
        ASSERT_TRUE(WriteSpectrogramPng((out / first).string(), (out / first).string() + ".png", 4000, 5500, &err));
        for (long i = 0; i < count; ++i) {
            const int site = static_cast<int>(i % 10), night = static_cast<int>(i / 10 % 20);
            const std::string rec = "site" + std::to_string(site) + "/night" + std::to_string(night) + ".wav";
            const std::string clip = clipDir(rec) + "/c" + std::to_string(i) + ".wav";
            fs::create_hard_link(out / first, out / clip);
            fs::create_hard_link(out / (first + ".png"), out / (clip + ".png"));
            add(rec, 86400LL * night + 20 * 3600, static_cast<double>(i / 200) * 7.0, clip, true);
        }
        for (int site = 0; site < 10; ++site)
            for (int night = 0; night < 20; ++night)
                for (int h = 0; h < 10; ++h) {
                    const std::string rec = "site" + std::to_string(site) + "/night" + std::to_string(night) + ".wav";
                    levels.push_back({rec, 3600.0 * h, iso(86400LL * night + 20 * 3600 + 3600 * h),
                                      -55.0 + site + (h % 4)});
                }
    }
    std::string err;
    ReviewPageOptions opt;
    opt.csvHeader = header;
    ASSERT_TRUE(WriteReviewPage(out.string(), dets, levels, &err, opt)) << err;
    // What the browser test expects, from this side.
    std::ofstream f(out / "fixture.json");
    f << "{\"header\":" << review::JsonString(header) << ",\"detections\":[\n";
    for (size_t i = 0; i < dets.size(); ++i)
        f << (i ? ",\n" : "") << "{\"recording\":" << review::JsonString(dets[i].recording)
          << ",\"clip\":" << review::JsonString(dets[i].clip) << ",\"row\":" << review::JsonString(dets[i].csvRow)
          << ",\"night\":" << review::JsonString(dets[i].begin_time.substr(0, dets[i].begin_time.empty() ? 0 : 10))
          << "}";
    f << "]}\n";
    ASSERT_TRUE(f.good());
}

}  // namespace
}  // namespace qv
