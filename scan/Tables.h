// The combined tables of a scan, always rebuilt whole from the result files
// (the journal), so that they agree with the clips on disk.
#pragma once

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "scan/ResultFile.h"
#include "scan/Sites.h"

namespace qv::scan {

inline constexpr const char* kSelectionHeader =
    "Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLow Freq (Hz)\tHigh Freq (Hz)\tBegin Path\t"
    "File Offset (s)\tBegin File\tBegin Date Time\tPeak (dBFS)\tClip\tScore\tSNR (dB)\tModulation (Hz)\tSite";
inline constexpr const char* kDetectionsHeader =
    "recording,clip,begin_s,end_s,begin_time,end_time,low_hz,high_hz,peak_dbfs,start_source,score,snr_db,"
    "modulation_hz,site,min_after_sunset,min_before_sunrise";
inline constexpr const char* kScanLogHeader =
    "status\trecording\tduration_s\tread_s\tdetections\trun_s\tstart\treason\tnotes";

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

// The tables, rows in the order of `results` (failed ones have no rows).
std::string DetectionsCsv(const std::vector<RecordingResult>& results, const TableOptions& options = {});
std::string SelectionTable(const std::vector<RecordingResult>& results, const TableOptions& options = {});
// The same table holding only the detections marked as calls, numbered
// anew; times as in the whole table.
std::string VerifiedSelectionTable(const std::vector<RecordingResult>& results, const TableOptions& options);
std::string LevelsCsv(const std::vector<RecordingResult>& results);
// One Audacity label track for one recording.
std::string AudacityLabels(const RecordingResult& r);

// An input that was found but cannot be scanned (a FIFO, a dangling link).
struct SkippedInput {
    std::string path;
    std::string reason;
};

// What a rebuild knows beyond the result files.
struct RebuildInput {
    // This run's recordings whose result could not be written: scan.log
    // still names them.
    std::vector<RecordingResult> unsaved;
    std::vector<SkippedInput> skipped;
    // Run-level lines for the end of scan.log ("3 changed since the last scan").
    std::vector<std::string> summary;
    // Asked while the review page's pictures are made: true stops them.
    std::function<bool()> stop;
    TableOptions tables;
    // No zone was given at all (no --timezone): names without one are read
    // as UTC, which scan.log then says.
    bool zoneGuessed = false;
};

struct RebuildReport {
    size_t ok = 0, partial = 0, failed = 0, gone = 0;
    size_t detections = 0;
    std::vector<std::string> gonePaths;   // results whose recording no longer exists
    std::vector<std::string> problems;    // damaged result files, tables not written
    std::vector<std::string> pictures;    // clips whose picture could not be made (also in scan.log)
    bool stopped = false;                 // the page was not written: stop asked for
};

// scan.log: every recording of the folder with its outcome, the skipped
// inputs and the gone recordings, then the summary lines.
std::string ScanLog(const std::vector<RecordingResult>& results, const RebuildInput& extra,
                    const std::vector<std::string>& gone);

// Rebuilds detections.csv, detections.selections.txt,
// verified.selections.txt, levels.csv, nights.csv, occupancy.csv, scan.log
// and the review page (index.html) in outdir from its results and review
// marks (OUTDIR/review.csv and options.reviewFiles). Results of
// recordings that no longer exist are left out of the tables and named.
// False when a table could not be written or a result file is damaged (both
// in report.problems); a table that could not be written is removed rather
// than left stale under its name.
bool RebuildTables(const std::string& outdir, const RebuildInput& extra, RebuildReport& report);

}  // namespace qv::scan
