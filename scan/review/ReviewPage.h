// The review page of a scan: OUTDIR/index.html, one page that works opened
// straight from disk, with a spectrogram and a player per detection, a
// summary drawn as SVG, and marking by keyboard. Opened from disk it keeps
// marks in the browser's local storage (exported and imported as CSV);
// served by the review server it reads and writes them there.
//
// Depends on nothing else in scan/: the scanner fills these plain records.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace qv::scan {

struct ReviewDetection {
    std::string recording;  // as given to the scanner
    std::string clip;       // relative to the output directory, '/' separated
    double begin_s = 0;     // first and last sample of the call, in seconds
    double end_s = 0;
    std::string begin_time;  // ISO 8601 UTC, or empty
    std::string end_time;
    double low_hz = 4000;
    double high_hz = 5500;
    // The detection's line of detections.csv, without its line end; the
    // exported review file repeats it and adds the mark. Built from the
    // fields above when empty.
    std::string csvRow;
    // How much the clip sounds like the call, and its parts; NaN: not scored.
    double score = std::numeric_limits<double>::quiet_NaN();
    double snr_db = std::numeric_limits<double>::quiet_NaN();
    double modulation_hz = std::numeric_limits<double>::quiet_NaN();
    double beat = std::numeric_limits<double>::quiet_NaN();
    double band = std::numeric_limits<double>::quiet_NaN();
    double persistence = std::numeric_limits<double>::quiet_NaN();
    std::string site{};  // empty: the page takes the recording's folder
    // The start in the site's local time with its offset, as in
    // 2026-06-01T22:00:02.779+02:00; empty when unknown. The page reads its
    // date and clock fields as written, whatever the viewer's zone.
    std::string begin_local{};
    std::string zone{};  // the site's zone name or offset text, shown beside it
    // The mark the review files give (call, not_call, unsure, or empty):
    // a page opened from disk starts from it.
    std::string review{};
};

struct ReviewLevel {
    std::string recording;
    double offset_s = 0;
    std::string time;  // ISO 8601 UTC, or empty
    double level_db = 0;  // may be -inf (silence)
};

// One line of an evaluation against reference marks. level "overall" rows
// with a threshold make the page's precision-recall curve; rows without one
// (any level, e.g. "overall" or "site") make its table.
struct ReviewEvaluationRow {
    std::string level, name;
    double threshold = std::numeric_limits<double>::quiet_NaN();  // NaN: all detections
    int64_t tp = 0, fp = 0, fn = 0;
    // NaN: undefined (nothing to divide by).
    double precision = std::numeric_limits<double>::quiet_NaN();
    double recall = std::numeric_limits<double>::quiet_NaN();
    double f1 = std::numeric_limits<double>::quiet_NaN();
};

struct ReviewPageOptions {
    // Header line of detections.csv (without line end); the default names
    // the fields of ReviewDetection.
    std::string csvHeader = "recording,clip,begin_s,end_s,begin_time,end_time,low_hz,high_hz";
    std::string title = "quelvarn5 scan review";
    // Clips whose picture could not be made (unreadable clip, unsafe path):
    // the page still lists them, without a picture.
    std::vector<std::string>* warnings = nullptr;
    // Asked before each picture; true stops the page at once (no page is
    // written, pictures already made stay).
    std::function<bool()> stop;
    // Shown as a curve and a table when not empty.
    std::vector<ReviewEvaluationRow> evaluation;
};

// Writes outdir/index.html (temporary name, then rename) and, for every
// clip without an up-to-date one, its spectrogram outdir/<clip>.png. False
// with a message in *error when the page cannot be written; a picture that
// cannot be made is only a warning.
bool WriteReviewPage(const std::string& outdir, const std::vector<ReviewDetection>& detections,
                     const std::vector<ReviewLevel>& levels, std::string* error,
                     const ReviewPageOptions& options = {});

// Pieces of the page, exposed for tests.
namespace review {

// A JSON string literal (with quotes) safe inside an HTML <script> element:
// <, >, &, U+2028 and U+2029 escaped; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(const std::string& s);
// A relative URL for a '/' separated path: every byte but unreserved ones
// and '/' percent-encoded (so no part can read as a scheme or query).
std::string UrlPath(const std::string& path);
// True for a relative path that stays inside the output directory: not
// empty, not absolute, no empty, "." or ".." parts.
bool IsSafeRelativePath(const std::string& path);

}  // namespace review

}  // namespace qv::scan
