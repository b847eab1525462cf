#include "scan/review/ReviewPage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "scan/core/Files.h"
#include "scan/audio/ClipPicture.h"
#include "tests/scan/review/ReviewClips.h"
#include "tests/support/ClipTempDir.h"

namespace qv::scan {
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
                  {"clips/", false},      {std::string("a\0b", 3), false},
                  // Windows' separator and drives, refused on every system.
                  {"clips\\..\\..\\x", false}, {"\\x", false}, {"C:/x", false}, {"c:x", false},
                  {"clips/20:30.wav", true}};
    for (const Safe& s : safety) EXPECT_EQ(review::IsSafeRelativePath(s.path), s.safe) << s.path;

    struct Csv {
        std::string in, out;
    } csv[] = {{"plain", "plain"}, {"a,b", "\"a,b\""}, {"say \"x\"", "\"say \"\"x\"\"\""}, {"l1\nl2", "\"l1\nl2\""}};
    for (const Csv& c : csv) EXPECT_EQ(CsvField(c.in), c.out);
}

// A folder name the page must escape: '<' and '>' where the system allows
// them in names, '&' on Windows, which does not.
#ifdef _WIN32
const std::string kSite = "site&1";
const std::string kSiteJson = "site\\u00261";
const std::string kSiteUrl = "site%261";
#else
const std::string kSite = "site<1>";
const std::string kSiteJson = "site\\u003c1\\u003e";
const std::string kSiteUrl = "site%3C1%3E";
#endif

class ReviewPageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.Path() / ("clips/" + kSite));
        ASSERT_TRUE(WriteClip(Clip("clips/" + kSite + "/a.wav"), Tone(0.7, 4750, 0.5, 22050, 60)));
        ASSERT_TRUE(WriteClip(Clip("clips/" + kSite + "/b.wav"), Tone(0.5, 4750, 0.5, 22050, 60)));
        ReviewDetection a{"rec</script>\"'.wav", "clips/" + kSite + "/a.wav", 12.5, 13.1, "2026-06-01T22:00:12Z",
                          "2026-06-01T22:00:13Z", 4000, 5500, ""};
        ReviewDetection b = a;
        b.clip = "clips/" + kSite + "/b.wav";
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
    const double nan = std::numeric_limits<double>::quiet_NaN();
    opt.evaluation = {{"overall", "", 0.5, 3, 1, 2, 0.75, 0.6, 0.25},
                      {"site", "a&b", nan, 0, 0, 4, nan, 0, nan}};
    dets[1].site = "ridge <2>";
    dets[1].begin_local = "2026-06-02T00:00:12.5+02:00";
    dets[1].zone = "Europe/Berlin";
    ASSERT_TRUE(WriteReviewPage(dir.Path().string(), dets, levels, &err, opt)) << err;
    EXPECT_TRUE(warnings.empty());
    const std::string page = Page();
    EXPECT_NE(page.find("<title>Scan &lt;2026&gt;</title>"), std::string::npos);
    const std::string data = DataOf(page);
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data.find('<'), std::string::npos);  // nothing in it can close the element
    EXPECT_NE(data.find("\"recordings\":[\"rec\\u003c/script\\u003e\\\"'.wav\"]"), std::string::npos);
    EXPECT_NE(data.find("{\"recording\":0,\"clip\":\"clips/" + kSiteJson + "/a.wav\","
                        "\"clip_url\":\"clips/" + kSiteUrl + "/a.wav\",\"picture\":\"clips/" + kSiteUrl + "/a.wav.png\","),
              std::string::npos);
    EXPECT_NE(data.find("\"begin_s\":12.5,\"end_s\":13.1,\"begin_time\":\"2026-06-01T22:00:12Z\","
                        "\"end_time\":\"2026-06-01T22:00:13Z\",\"site\":\"\",\"begin_local\":\"\",\"zone\":\"\",\"review\":\"\","
                        "\"low_hz\":4000,\"high_hz\":5500,"),
              std::string::npos);
    // The one named site, with its local time and zone, escaped like any text.
    EXPECT_NE(data.find("\"site\":\"ridge \\u003c2\\u003e\",\"begin_local\":\"2026-06-02T00:00:12.5+02:00\","
                        "\"zone\":\"Europe/Berlin\","),
              std::string::npos);
    // id: the clip's name byte for byte, for the review server.
    EXPECT_NE(data.find("\"id\":\"clips/" + kSiteUrl + "/a.wav\"}"), std::string::npos);
    // How the page reads the pictures: ClipPicture's layout at the clips' rate.
    EXPECT_NE(data.find("\"layout\":{\"sample_rate\":22050,\"frame\":" + std::to_string(SpectrogramLayout::kFrame) +
                        ",\"hop\":" + std::to_string(SpectrogramLayout::kHop) +
                        ",\"strip\":" + std::to_string(SpectrogramLayout::kMargin) + "}"),
              std::string::npos);
    // Evaluation rows in order, NaN as null.
    EXPECT_NE(data.find("\"evaluation\":[\n{\"level\":\"overall\",\"name\":\"\",\"threshold\":0.5,\"tp\":3,"
                        "\"fp\":1,\"fn\":2,\"precision\":0.75,\"recall\":0.6,\"f1\":0.25},\n"
                        "{\"level\":\"site\",\"name\":\"a\\u0026b\",\"threshold\":null,\"tp\":0,\"fp\":0,\"fn\":4,"
                        "\"precision\":null,\"recall\":0,\"f1\":null}]}"),
              std::string::npos);
    // Rows: built from the fields when not given, else as given without the line end.
    EXPECT_NE(data.find("\"row\":\"\\\"rec\\u003c/script\\u003e\\\"\\\"'.wav\\\",clips/" + kSiteJson + "/a.wav,12.5,13.1,"
                        "2026-06-01T22:00:12Z,2026-06-01T22:00:13Z,4000,5500\""),
              std::string::npos);
    EXPECT_NE(data.find("\"row\":\"raw,row,kept,as,is\",\"id\":"), std::string::npos);
    EXPECT_NE(data.find("{\"recording\":0,\"offset_s\":0,\"time\":\"2026-06-01T22:00:00Z\",\"level_db\":null}"),
              std::string::npos);  // -inf level
    EXPECT_NE(data.find("{\"recording\":0,\"offset_s\":3600,\"time\":\"\",\"level_db\":-48.25}"),
              std::string::npos);
    // Pictures next to their clips, and nothing else but the page.
    RgbImage img;
    ASSERT_TRUE(ReadPng(Clip("clips/" + kSite + "/a.wav.png"), &img, &err)) << err;
    EXPECT_EQ(img.height, SpectrogramLayout::kBins);
    EXPECT_NE(data.find("\"picture_width\":" + std::to_string(img.width) + ",\"picture_height\":257,"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(Clip("clips/" + kSite + "/b.wav.png")));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), {}), 2);  // clips/, index.html
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path() / ("clips/" + kSite)), {}), 4);
}

// One file that needs no other: the files of scan/review/ put in whole where
// index.html refers to them.
TEST_F(ReviewPageFiles, PageHoldsTheReviewFilesWholeAndFetchesNothing) {
    std::string err;
    ASSERT_TRUE(WriteReviewPage(dir.Path().string(), dets, levels, &err)) << err;
    const std::string page = Page();
    const fs::path src = fs::path(QV_SOURCE_DIR) / "scan/review";
    const std::string html = ReadAll(src / "index.html"), css = ReadAll(src / "review.css"),
                      js = ReadAll(src / "review.js");
    ASSERT_TRUE(!html.empty() && !css.empty() && !js.empty());
    EXPECT_NE(page.find("<style>\n" + css + "</style>"), std::string::npos);
    EXPECT_NE(page.find("<script>\n" + js + "</script>"), std::string::npos);
    auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = page.find(part); at != std::string::npos; at = page.find(part, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(" src=\""), 0u);
    EXPECT_EQ(count(" href=\""), 0u);
    EXPECT_EQ(count("<link"), 0u);
    EXPECT_EQ(count("</style>"), 1u);
    EXPECT_EQ(count("</script>"), 2u);  // the data and the code
    EXPECT_EQ(count("<title>"), 1u);
    // Around the filled-in parts, index.html as it is.
    const std::string head = html.substr(0, html.find("<title>"));
    const std::string ref = "<script src=\"review.js\"></script>";
    const std::string tail = html.substr(html.find(ref) + ref.size());
    EXPECT_EQ(page.substr(0, head.size()), head);
    ASSERT_GE(page.size(), tail.size());
    EXPECT_EQ(page.substr(page.size() - tail.size()), tail);
}

TEST_F(ReviewPageFiles, RerunKeepsCurrentPicturesAndRedoesStaleOnes) {
    std::string err;
    ASSERT_TRUE(WriteReviewPage(dir.Path().string(), dets, levels, &err)) << err;
    const std::string pa = Clip("clips/" + kSite + "/a.wav.png"), pb = Clip("clips/" + kSite + "/b.wav.png");
    // Date a's picture ahead so a rewrite would show; make b's clip newer than its picture.
    const auto marked = fs::last_write_time(pa) + std::chrono::seconds(7);
    fs::last_write_time(pa, marked);
    const std::string aBefore = ReadAll(pa), bBefore = ReadAll(pb);
    ASSERT_TRUE(WriteClip(Clip("clips/" + kSite + "/b.wav"), Tone(1.0, 2000, 0.5)));
    fs::last_write_time(pb, fs::last_write_time(Clip("clips/" + kSite + "/b.wav")) - std::chrono::seconds(5));
    ASSERT_TRUE(WriteReviewPage(dir.Path().string(), dets, levels, &err)) << err;
    EXPECT_EQ(fs::last_write_time(pa), marked);
    EXPECT_NE(ReadAll(pb), bBefore);

    // A picture cut short (written without a sync, then a crash) is made again.
    fs::resize_file(pa, aBefore.size() / 2);
    fs::last_write_time(pa, marked);
    ASSERT_TRUE(WriteReviewPage(dir.Path().string(), dets, levels, &err)) << err;
    EXPECT_EQ(ReadAll(pa), aBefore);
}

TEST_F(ReviewPageFiles, ClipsWithoutPictureAreListedAndWarned) {
    ReviewDetection missing = dets[0], escape = dets[0], absolute = dets[0];
    missing.clip = "clips/" + kSite + "/gone.wav";
    escape.clip = "../outside.wav";
    absolute.clip = Clip("clips/" + kSite + "/a.wav");
    ASSERT_TRUE(WriteClip((dir.Path().parent_path() / "outside.wav").string(), Tone(0.5, 1000, 0.5)));
    std::vector<ReviewDetection> all = {missing, escape, absolute};
    std::vector<std::string> warnings;
    ReviewPageOptions opt;
    opt.warnings = &warnings;
    std::string err;
    ASSERT_TRUE(WriteReviewPage(dir.Path().string(), all, {}, &err, opt)) << err;
    EXPECT_EQ(warnings.size(), 3u);
    EXPECT_FALSE(fs::exists(dir.Path().parent_path() / "outside.wav.png"));
    EXPECT_FALSE(fs::exists(Clip("clips/" + kSite + "/a.wav.wav.png")));
    fs::remove(dir.Path().parent_path() / "outside.wav");
    const std::string data = DataOf(Page());
    // Listed all three; the unsafe ones with no clip link and none has a picture.
    EXPECT_NE(data.find("\"clip_url\":\"clips/" + kSiteUrl + "/gone.wav\",\"picture\":null,"
                        "\"picture_width\":0,\"picture_height\":0,"),
              std::string::npos);
    EXPECT_NE(data.find("\"clip\":\"../outside.wav\",\"clip_url\":null,\"picture\":null,"), std::string::npos);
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
    EXPECT_NE(DataOf(ReadAll(dir.Path() / "index.html")).find("\"detections\":[\n],\n\"levels\":[\n],\n\"evaluation\":[\n]}"), std::string::npos);
}

}  // namespace
}  // namespace qv::scan
