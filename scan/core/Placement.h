// Where a recording and its detections lie: in seconds of recording, at
// which site and in which zone, and whether the table options list them.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "scan/core/Result.h"
#include "scan/core/Sites.h"

namespace qv::scan {

double SampleSeconds(int64_t sample);
// A recording's length as the detector saw it (its samples at 22050 Hz),
// else as its header gave it.
double RecordingSeconds(const RecordingResult& r);
// Where the n-th level line is written, in seconds of recording.
double LevelOffsetSeconds(int64_t line);
// The stretch of recording a level is the mean of: it ends where its line
// is written (or where the recording ends, for the last partial hour).
struct LevelSpan {
    double begin = 0;
    double seconds = 0;  // 0: the line at the start, the mean of nothing
};
LevelSpan LevelSpanOf(const LevelLine& l);

// A detection's span in seconds, kept inside the recording: the clip may
// hold the detector's silence before the start or past the end, the table
// does not.
struct Span {
    double begin = 0;
    double end = 0;
};
Span DetectionSpan(const RecordingResult& r, const Detection& d);

// What shapes the tables beyond the results: the same results give other
// tables with other settings, without scanning again.
struct TableOptions {
    // Detections scoring below it are left out of the detection tables and
    // the page (the results keep them); NaN: none left out.
    double minScore = std::numeric_limits<double>::quiet_NaN();
    SiteTable sites;   // names, zones and positions of sites (--sites)
    int siteDepth = 0; // a site is the first N folders below the input; 0: the whole folder
    // Review files besides OUTDIR/review.csv (--review-file).
    std::vector<std::string> reviewFiles;
    // The mark standing for each clip (call, not_call, unsure), as the
    // rebuild reads them from the review files.
    std::map<std::string, std::string> marks;
};

// Whether a detection is in the tables under these options (unscored
// detections always are).
bool Listed(const Detection& d, const TableOptions& options);

// The site of a recording, and its zone: the site's, else the zone its
// start time was read in.
struct PlacedSite {
    SiteInfo info;
    SiteZone zone;
};
PlacedSite PlaceRecording(const RecordingResult& r, const TableOptions& options);

// An input that was found but cannot be scanned (a FIFO, a dangling link).
struct SkippedInput {
    std::string path;
    std::string reason;
};

}  // namespace qv::scan
