#include "scan/review/ReviewPage.h"


#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>

#include "platform/HostIo.h"
#include "platform/HostSystem.h"
#include "scan/core/Files.h"
#include "scan/review/ReviewFiles.h"  // generated from scan/review/
#include "scan/audio/ClipPicture.h"

namespace qv::scan {

namespace fs = std::filesystem;

namespace review {

std::string JsonString(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    static const char kHex[] = "0123456789abcdef";
    auto escape = [&](unsigned code) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
    };
    for (size_t i = 0; i < n;) {
        const unsigned c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<': case '>': case '&': escape(c); break;
                default:
                    if (c < 0x20 || c == 0x7F)
                        escape(c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence is copied (bar the two line
        // separators JavaScript once refused); anything else becomes U+FFFD.
        int len = 0;
        unsigned code = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            code = c & 0x07;
        }
        bool ok = len > 0 && i + static_cast<size_t>(len) <= n;
        for (int k = 1; ok && k < len; ++k) {
            const unsigned cc = p[i + static_cast<size_t>(k)];
            if ((cc & 0xC0) != 0x80) ok = false;
            code = (code << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF.
        if (ok && ((len == 3 && code < 0x800) || (len == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
                   (code >= 0xD800 && code <= 0xDFFF)))
            ok = false;
        if (!ok) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (code == 0x2028 || code == 0x2029)
            escape(code);
        else
            out.append(s, i, static_cast<size_t>(len));
        i += static_cast<size_t>(len);
    }
    out += '"';
    return out;
}

std::string UrlPath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : path) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

bool IsSafeRelativePath(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
    // "C:..." names a drive on Windows, wherever the page is read.
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') return false;
    size_t start = 0;
    while (true) {
        // A backslash separates parts on Windows too: a\..\b climbs there.
        const size_t end = path.find_first_of("/\\", start);
        const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

}  // namespace review

namespace {

using review::JsonString;

// Shortest text that reads back as the same double; empty when not finite.
std::string Number(double v) {
    if (!std::isfinite(v)) return {};
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string JsonNumber(double v) {
    const std::string s = Number(v);
    return s.empty() ? "null" : s;
}

// How the page reads a picture's rows and columns into hertz and seconds
// (scan/ClipPicture.h); the clips are at the detector's rate.
std::string Layout() {
    using L = SpectrogramLayout;
    return "{\"sample_rate\":22050,\"frame\":" + std::to_string(L::kFrame) + ",\"hop\":" + std::to_string(L::kHop) +
           ",\"strip\":" + std::to_string(L::kMargin) + '}';
}

std::string DefaultCsvRow(const ReviewDetection& d) {
    return CsvField(d.recording) + ',' + CsvField(d.clip) + ',' + Number(d.begin_s) + ',' + Number(d.end_s) + ',' +
           CsvField(d.begin_time) + ',' + CsvField(d.end_time) + ',' + Number(d.low_hz) + ',' + Number(d.high_hz);
}

std::string StripLineEnd(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Width and height from a PNG's header, without decoding it; false unless
// the file also ends as a whole PNG does (pictures are written without a
// sync: one cut short by a crash is made again).
bool PngSize(const std::string& path, int* width, int* height) {
    std::FILE* f = host::OpenStream(path.c_str(), "rb");
    if (f == nullptr) return false;
    unsigned char h[24];
    unsigned char end[12];
    bool read = std::fread(h, 1, sizeof h, f) == sizeof h;
    read = read && std::fseek(f, -static_cast<long>(sizeof end), SEEK_END) == 0 &&
           std::fread(end, 1, sizeof end, f) == sizeof end;
    std::fclose(f);
    static const unsigned char kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    static const unsigned char kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    if (!read || std::memcmp(h, kSig, 8) != 0 || std::memcmp(h + 12, "IHDR", 4) != 0 ||
        std::memcmp(end, kEnd, sizeof end) != 0) {
        return false;
    }
    auto be = [&](int at) {
        return (uint32_t{h[at]} << 24) | (uint32_t{h[at + 1]} << 16) | (uint32_t{h[at + 2]} << 8) | h[at + 3];
    };
    const uint32_t w = be(16), hh = be(20);
    if (w == 0 || hh == 0 || w > 1000000 || hh > 1000000) return false;
    *width = static_cast<int>(w);
    *height = static_cast<int>(hh);
    return true;
}

// Makes outdir/<clip>.png unless one at least as new as the clip exists;
// fills the picture's size. False (with a warning) when there is none.
bool EnsurePicture(const fs::path& outdir, const ReviewDetection& d, int* width, int* height,
                   std::vector<std::string>* warnings) {
    auto warn = [&](const std::string& text) {
        if (warnings != nullptr) warnings->push_back(text);
        return false;
    };
    if (!review::IsSafeRelativePath(d.clip)) return warn(d.clip + ": clip path leaves the output directory");
    const fs::path clip = outdir / host::FsPath(d.clip);
    const fs::path png = outdir / host::FsPath(d.clip + ".png");
    std::error_code ec;
    const auto clipTime = fs::last_write_time(clip, ec);
    if (ec) return warn(host::PathText(clip) + ": " + ec.message());
    const auto pngTime = fs::last_write_time(png, ec);
    if (!ec && pngTime >= clipTime && PngSize(host::PathText(png), width, height)) return true;
    std::string err;
    if (!WriteSpectrogramPng(host::PathText(clip), host::PathText(png), d.low_hz, d.high_hz, &err)) return warn(err);
    if (!PngSize(host::PathText(png), width, height)) return warn(host::PathText(png) + ": unreadable picture");
    return true;
}

// The page's data: named fields, every text a JSON string escaped for a
// <script> element (review.js describes the fields). False when
// options.stop asked to stop while the pictures were made.
bool BuildData(const fs::path& outdir, const std::vector<ReviewDetection>& detections,
               const std::vector<ReviewLevel>& levels, const ReviewPageOptions& options, std::string& data,
               std::string* error) {
    std::map<std::string, size_t> recIndex;
    std::vector<const std::string*> recs;
    auto indexOf = [&](const std::string& r) {
        auto [it, added] = recIndex.emplace(r, recs.size());
        if (added) recs.push_back(&it->first);
        return it->second;
    };
    std::string d;
    d.reserve(detections.size() * 480);
    for (size_t i = 0; i < detections.size(); ++i) {
        const ReviewDetection& x = detections[i];
        // A picture takes milliseconds: asked often, a stop is heard at once.
        if (options.stop && options.stop()) return Fail(error, "stopped while the pictures were made");
        int w = 0, h = 0;
        const bool pic = EnsurePicture(outdir, x, &w, &h, options.warnings);
        const bool safe = review::IsSafeRelativePath(x.clip);
        if (i > 0) d += ",\n";
        d += "{\"recording\":" + std::to_string(indexOf(x.recording)) + ",\"clip\":" + JsonString(x.clip) +
             ",\"clip_url\":" + (safe ? JsonString(review::UrlPath(x.clip)) : "null") +
             ",\"picture\":" + (pic ? JsonString(review::UrlPath(x.clip + ".png")) : "null") +
             ",\"picture_width\":" + std::to_string(w) + ",\"picture_height\":" + std::to_string(h) +
             ",\"begin_s\":" + JsonNumber(x.begin_s) + ",\"end_s\":" + JsonNumber(x.end_s) +
             ",\"begin_time\":" + JsonString(x.begin_time) + ",\"end_time\":" + JsonString(x.end_time) +
             ",\"site\":" + JsonString(x.site) + ",\"begin_local\":" + JsonString(x.begin_local) +
             ",\"zone\":" + JsonString(x.zone) + ",\"review\":" + JsonString(x.review) +
             ",\"low_hz\":" + JsonNumber(x.low_hz) + ",\"high_hz\":" + JsonNumber(x.high_hz) +
             ",\"score\":" + JsonNumber(x.score) + ",\"snr_db\":" + JsonNumber(x.snr_db) +
             ",\"modulation_hz\":" + JsonNumber(x.modulation_hz) + ",\"beat\":" + JsonNumber(x.beat) +
             ",\"band\":" + JsonNumber(x.band) + ",\"persistence\":" + JsonNumber(x.persistence) +
             ",\"row\":" + JsonString(x.csvRow.empty() ? DefaultCsvRow(x) : StripLineEnd(x.csvRow)) +
             ",\"id\":" + JsonString(review::UrlPath(x.clip)) + '}';
    }
    std::string l;
    for (size_t i = 0; i < levels.size(); ++i) {
        const ReviewLevel& x = levels[i];
        if (i > 0) l += ",\n";
        l += "{\"recording\":" + std::to_string(indexOf(x.recording)) + ",\"offset_s\":" + JsonNumber(x.offset_s) +
             ",\"time\":" + JsonString(x.time) + ",\"level_db\":" + JsonNumber(x.level_db) + '}';
    }
    std::string e;
    for (size_t i = 0; i < options.evaluation.size(); ++i) {
        const ReviewEvaluationRow& x = options.evaluation[i];
        if (i > 0) e += ",\n";
        e += "{\"level\":" + JsonString(x.level) + ",\"name\":" + JsonString(x.name) +
             ",\"threshold\":" + JsonNumber(x.threshold) + ",\"tp\":" + std::to_string(x.tp) +
             ",\"fp\":" + std::to_string(x.fp) + ",\"fn\":" + std::to_string(x.fn) +
             ",\"precision\":" + JsonNumber(x.precision) + ",\"recall\":" + JsonNumber(x.recall) +
             ",\"f1\":" + JsonNumber(x.f1) + '}';
    }
    std::string r;
    for (size_t i = 0; i < recs.size(); ++i) {
        if (i > 0) r += ',';
        r += JsonString(*recs[i]);
    }
    data = "{\"header\":" + JsonString(StripLineEnd(options.csvHeader)) + ",\n\"recordings\":[" + r +
           "],\n\"layout\":" + Layout() + ",\n\"detections\":[\n" + d + "],\n\"levels\":[\n" + l +
           "],\n\"evaluation\":[\n" + e + "]}";
    return true;
}

// index.html cut where the scanner's parts go: the title, the style sheet
// and the code in place of their references, the data in its element.
struct PageFrame {
    std::string_view head;       // up to the title's text
    std::string_view toStyle;    // from the end of the title to the style sheet
    std::string_view toData;     // on to the data
    std::string_view toCode;     // from the end of the data to the code
    std::string_view tail;
    bool ok = false;
};

constexpr std::string_view kTitleOpen = "<title>";
constexpr std::string_view kTitleClose = "</title>";
constexpr std::string_view kStyleRef = "<link rel=\"stylesheet\" href=\"review.css\">";
constexpr std::string_view kDataOpen = "<script id=\"qv-data\" type=\"application/json\">";
constexpr std::string_view kDataClose = "</script>";
constexpr std::string_view kCodeRef = "<script src=\"review.js\"></script>";

bool Once(std::string_view text, std::string_view part) {
    const size_t at = text.find(part);
    return at != std::string_view::npos && text.find(part, at + 1) == std::string_view::npos;
}

// The build refuses an index.html that this cannot cut
// (cmake/CheckReviewPage.cmake), and review.js or review.css that cannot
// stand inline.
PageFrame CutPage(std::string_view html) {
    PageFrame f;
    if (!Once(html, kTitleOpen) || !Once(html, kStyleRef) || !Once(html, kDataOpen) || !Once(html, kCodeRef))
        return f;
    const size_t title = html.find(kTitleOpen) + kTitleOpen.size();
    const size_t titleEnd = html.find(kTitleClose, title);
    const size_t style = html.find(kStyleRef);
    const size_t data = html.find(kDataOpen) + kDataOpen.size();
    const size_t dataEnd = html.find(kDataClose, data);
    const size_t code = html.find(kCodeRef);
    if (titleEnd == std::string_view::npos || style < titleEnd || data < style || dataEnd == std::string_view::npos ||
        code < dataEnd)
        return f;
    f.head = html.substr(0, title);
    f.toStyle = html.substr(titleEnd, style - titleEnd);
    f.toData = html.substr(style + kStyleRef.size(), data - style - kStyleRef.size());
    f.toCode = html.substr(dataEnd, code - dataEnd);
    f.tail = html.substr(code + kCodeRef.size());
    f.ok = true;
    return f;
}

// Text for HTML element content: the title.
std::string HtmlText(const std::string& s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

bool WriteReviewPage(const std::string& outdir, const std::vector<ReviewDetection>& detections,
                     const std::vector<ReviewLevel>& levels, std::string* error, const ReviewPageOptions& options) {
    std::error_code ec;
    if (!fs::is_directory(host::FsPath(outdir), ec)) {
        return Fail(error, outdir + ": not a directory");
    }
    static const PageFrame frame = CutPage(review_files::kIndexHtml);
    if (!frame.ok) {
        return Fail(error, "the review page built into this program is damaged");
    }
    std::string data;
    if (!BuildData(outdir, detections, levels, options, data, error)) return false;
    const std::string title = HtmlText(options.title);
    std::string page;
    page.reserve(data.size() + review_files::kIndexHtml.size() + review_files::kReviewCss.size() +
                 review_files::kReviewJs.size() + title.size() + 64);
    page += frame.head;
    page += title;
    page += frame.toStyle;
    page += "<style>\n";
    page += review_files::kReviewCss;
    page += "</style>";
    page += frame.toData;
    page += data;
    page += frame.toCode;
    page += "<script>\n";
    page += review_files::kReviewJs;
    page += "</script>";
    page += frame.tail;
    return WriteFileAtomic(host::PathText(host::FsPath(outdir) / "index.html"), page, error);
}

}  // namespace qv::scan
