// Writes a scan output for the browser test of the review page
// (tools/ci/browser-test.sh): clips, their spectrograms, index.html, and
// fixture.json, what the test expects to find on the page.
//
//   review_fixture OUTDIR          three recordings at three sites over two
//                                  nights, listed neither by time nor by
//                                  name, one with a name made of markup,
//                                  one without absolute times; site times
//                                  two hours ahead of UTC at one site and
//                                  nine behind at another, so the nights
//                                  by site time differ from those by UTC;
//                                  evaluation rows
//   review_fixture OUTDIR COUNT    COUNT detections over 10 sites and 20
//                                  nights (for the load time), sharing one
//                                  clip and picture through hard links
//
// OUTDIR is created; one that exists is refused unless empty.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "scan/core/Files.h"
#include "scan/review/ReviewPage.h"
#include "scan/audio/ClipPicture.h"
#include "tests/scan/review/ReviewClips.h"

namespace {

namespace fs = std::filesystem;
using qv::scan::CsvField;
using qv::scan::ReviewDetection;
using qv::scan::ReviewLevel;
namespace review = qv::scan::review;

constexpr long kMaxCount = 1000000;

// 2026-06-01T00:00:00Z plus t seconds, 0 <= t < 30 days.
std::string Iso(long long t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "2026-06-%02lldT%02lld:%02lld:%02lldZ", 1 + t / 86400, t / 3600 % 24, t / 60 % 60,
                  t % 60);
    return buf;
}

// Local time text with milliseconds and the offset, e.g.
// 2026-06-01T22:10:00.250+02:00, for UTC seconds t and an offset in hours.
std::string LocalIso(double t, int offsetHours) {
    const double local = t + 3600.0 * offsetHours;
    const auto whole = static_cast<long long>(std::floor(local));
    const int ms = static_cast<int>(std::lround((local - static_cast<double>(whole)) * 1000));
    char buf[32];
    std::snprintf(buf, sizeof buf, ".%03d%c%02d:00", ms, offsetHours < 0 ? '-' : '+', std::abs(offsetHours));
    return Iso(whole).substr(0, 19) + buf;
}

// The night a time falls in (noon to noon, named after its evening).
std::string NightOf(double t) { return Iso(static_cast<long long>(std::floor(t)) - 12 * 3600).substr(0, 10); }

// Seconds after 2026-06-01T00:00Z of a time Iso wrote.
long long UtcSeconds(const std::string& iso) {
    return (std::stoll(iso.substr(8, 2)) - 1) * 86400 + std::stoll(iso.substr(11, 2)) * 3600 +
           std::stoll(iso.substr(14, 2)) * 60 + std::stoll(iso.substr(17, 2));
}

struct Site {
    std::string name, zone;
    int offsetHours = 0;
};

struct Fixture {
    fs::path out;
    std::vector<ReviewDetection> dets;
    std::vector<ReviewLevel> levels;
    std::vector<std::string> siteNights;  // per detection, the night by site time
    std::vector<qv::scan::ReviewEvaluationRow> evaluation;

    void Add(const std::string& rec, long long start, double begin, const std::string& clip, bool timed,
             const Site& site) {
        ReviewDetection d;
        d.recording = rec;
        d.clip = clip;
        d.begin_s = begin;
        d.end_s = begin + 0.55;
        d.site = site.name;
        std::string siteNight;
        if (timed) {
            d.begin_time = Iso(start + static_cast<long long>(begin));
            d.end_time = Iso(start + static_cast<long long>(d.end_s));
            d.begin_local = LocalIso(static_cast<double>(start) + begin, site.offsetHours);
            d.zone = site.zone;
            siteNight = NightOf(static_cast<double>(start) + begin + 3600.0 * site.offsetHours);
        }
        siteNights.push_back(siteNight);
        // Scores in tenths, in an order of their own; every seventh unscored.
        if (dets.size() % 7 != 3) d.score = static_cast<double>((dets.size() * 3) % 10) / 10.0;
        d.csvRow = CsvField(rec) + ',' + CsvField(clip) + ',' + std::to_string(begin) + ',' +
                   std::to_string(d.end_s) + ',' + d.begin_time + ',' + d.end_time + ",4000,5500,-21.5";
        dets.push_back(d);
    }
    // Overall rows over ten thresholds (the curve), and rows for all
    // detections overall and per site (the table), one with nothing found.
    void Evaluate() {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        auto row = [&](const std::string& level, const std::string& name, double threshold, long tp, long fp, long fn) {
            const double p = tp + fp > 0 ? static_cast<double>(tp) / static_cast<double>(tp + fp) : nan;
            const double r = tp + fn > 0 ? static_cast<double>(tp) / static_cast<double>(tp + fn) : nan;
            const double f = std::isnan(p) || std::isnan(r) || p + r == 0 ? nan : 2 * p * r / (p + r);
            evaluation.push_back({level, name, threshold, tp, fp, fn, p, r, f});
        };
        for (int k = 0; k < 10; ++k) row("overall", "", k / 10.0, 40 - 3 * k, 30 - 3 * k, 3 * k + 2);
        row("overall", "", nan, 40, 30, 2);
        row("site", "north", nan, 40, 28, 1);
        row("site", "ridge <i>&amp;", nan, 0, 0, 1);
    }
    // The clip folder of a recording, made; empty on failure.
    std::string ClipDir(const std::string& rec) const {
        const std::string dir = "clips/" + rec.substr(0, rec.rfind('.'));
        std::error_code ec;
        fs::create_directories(out / dir, ec);
        return ec ? std::string() : dir;
    }
};

bool Fail(const std::string& text) {
    std::fprintf(stderr, "review_fixture: %s\n", text.c_str());
    return false;
}

bool Small(Fixture& fx) {
    struct Rec {
        std::string name;
        long long start;  // seconds after 2026-06-01T00:00Z, -1: no time
        int calls;
        Site site;
    } recs[] = {{"north/2026-06-02 <b>\"x'</script>.wav", 44 * 3600, 4, {"ridge <i>&amp;", "-09:00", -9}},
                {"north/2026-06-01.wav", 20 * 3600, 5, {"north", "Europe/Berlin", 2}},
                {"east/untimed.wav", -1, 3, {"east", "", 0}}};
    int serial = 0;
    for (const Rec& r : recs) {
        const std::string dir = fx.ClipDir(r.name);
        if (dir.empty()) return Fail((fx.out / "clips").string() + ": cannot make the clip folders");
        for (int k = 0; k < r.calls; ++k) {
            // Listed latest first: no order the page offers is the listed one.
            const double begin = 600.0 + 2400.0 * (r.calls - 1 - k) + 0.25 * serial;
            const std::string clip = dir + "/call_" + std::to_string(k) + ".wav";
            if (!qv::test::WriteClip((fx.out / clip).string(), qv::test::Tone(0.6 + 0.1 * k, 4300 + 200 * k, 0.4, 22050, 65)))
                return Fail((fx.out / clip).string() + ": cannot write the clip");
            fx.Add(r.name, r.start, begin, clip, r.start >= 0, r.site);
            ++serial;
        }
        for (int h = 0; h <= 3; ++h)
            fx.levels.push_back({r.name, 3600.0 * h, r.start >= 0 ? Iso(r.start + 3600 * h) : "",
                                 h == 0 ? -INFINITY : -60.0 + 4 * h + serial});
    }
    fx.Evaluate();
    return true;
}

// A hard link where the file system has them, else a copy.
bool Link(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, ec);
    return !ec;
}

bool Large(Fixture& fx, long count) {
    const std::string dir = fx.ClipDir("site0/night.wav");
    if (dir.empty()) return Fail((fx.out / "clips").string() + ": cannot make the clip folders");
    const fs::path first = fx.out / (dir + "/shared.wav");
    const fs::path firstPng = fx.out / (dir + "/shared.wav.png");
    if (!qv::test::WriteClip(first.string(), qv::test::Tone(0.7, 4750, 0.4, 22050, 65)))
        return Fail(first.string() + ": cannot write the clip");
    std::string err;
    if (!qv::scan::WriteSpectrogramPng(first.string(), firstPng.string(), 4000, 5500, &err)) return Fail(err);
    for (long i = 0; i < count; ++i) {
        const int site = static_cast<int>(i % 10), night = static_cast<int>(i / 10 % 20);
        const std::string rec = "site" + std::to_string(site) + "/night" + std::to_string(night) + ".wav";
        const std::string cdir = fx.ClipDir(rec);
        if (cdir.empty()) return Fail((fx.out / "clips").string() + ": cannot make the clip folders");
        const std::string clip = cdir + "/c" + std::to_string(i) + ".wav";
        if (!Link(first, fx.out / clip) || !Link(firstPng, fx.out / (clip + ".png")))
            return Fail((fx.out / clip).string() + ": cannot link or copy the shared clip");
        fx.Add(rec, 86400LL * night + 20 * 3600, static_cast<double>(i / 200) * 7.0, clip, true,
               {"site" + std::to_string(site), "Europe/Berlin", 2});
    }
    for (int site = 0; site < 10; ++site)
        for (int night = 0; night < 20; ++night)
            for (int h = 0; h < 10; ++h) {
                const std::string rec = "site" + std::to_string(site) + "/night" + std::to_string(night) + ".wav";
                fx.levels.push_back(
                    {rec, 3600.0 * h, Iso(86400LL * night + 20 * 3600 + 3600 * h), -55.0 + site + (h % 4)});
            }
    fx.Evaluate();
    return true;
}

// What the browser test expects, from this side.
bool WriteExpected(const Fixture& fx, const std::string& header) {
    const fs::path path = fx.out / "fixture.json";
    std::ofstream f(path, std::ios::binary);
    f << "{\"header\":" << review::JsonString(header) << ",\"detections\":[\n";
    for (size_t i = 0; i < fx.dets.size(); ++i) {
        const ReviewDetection& d = fx.dets[i];
        f << (i ? ",\n" : "") << "{\"recording\":" << review::JsonString(d.recording)
          << ",\"clip\":" << review::JsonString(d.clip) << ",\"row\":" << review::JsonString(d.csvRow)
          << ",\"night\":" << review::JsonString(d.begin_time.empty() ? "" : NightOf(static_cast<double>(UtcSeconds(d.begin_time))))
          << ",\"site_night\":" << review::JsonString(fx.siteNights[i]) << ",\"site\":" << review::JsonString(d.site)
          << ",\"zone\":" << review::JsonString(d.zone) << ",\"begin_local\":" << review::JsonString(d.begin_local)
          << ",\"begin_time\":" << review::JsonString(d.begin_time) << ",\"begin_s\":" << d.begin_s
          << ",\"score\":" << (std::isnan(d.score) ? std::string("null") : std::to_string(d.score)) << "}";
    }
    f << "],\"evaluation\":" << fx.evaluation.size() << "}\n";
    f.close();
    return f.good() || Fail(path.string() + ": cannot write");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || argv[1][0] == '\0') {
        std::fprintf(stderr, "usage: review_fixture OUTDIR [COUNT]\n");
        return 2;
    }
    long count = 0;
    if (argc == 3) {
        char* end = nullptr;
        count = std::strtol(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || count < 1 || count > kMaxCount) {
            std::fprintf(stderr, "review_fixture: COUNT must be a whole number from 1 to %ld\n", kMaxCount);
            return 2;
        }
    }
    Fixture fx;
    fx.out = argv[1];
    // Only into a folder of our own: nothing there is ours to replace.
    std::error_code ec;
    if (fs::exists(fx.out, ec) && !(fs::is_directory(fx.out, ec) && fs::is_empty(fx.out, ec))) {
        Fail(fx.out.string() + ": exists and is not an empty folder");
        return 1;
    }
    fs::create_directories(fx.out, ec);
    if (ec) {
        Fail(fx.out.string() + ": " + ec.message());
        return 1;
    }
    if (!(count > 0 ? Large(fx, count) : Small(fx))) return 1;

    const std::string header = "recording,clip,begin_s,end_s,begin_time,end_time,low_hz,high_hz,peak_db";
    std::vector<std::string> warnings;
    qv::scan::ReviewPageOptions opt;
    opt.csvHeader = header;
    opt.warnings = &warnings;
    opt.evaluation = fx.evaluation;
    std::string err;
    if (!qv::scan::WriteReviewPage(fx.out.string(), fx.dets, fx.levels, &err, opt)) {
        Fail(err);
        return 1;
    }
    // Every clip of the fixture has a picture; a warning is a fault here.
    for (const std::string& w : warnings) Fail(w);
    if (!warnings.empty() || !WriteExpected(fx, header)) return 1;
    std::printf("%s: %zu detections\n", fx.out.string().c_str(), fx.dets.size());
    return 0;
}
