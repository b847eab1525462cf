// Rebuilding every table of an output folder from its journal, so that the
// tables always agree with the results and clips on disk.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "scan/core/Placement.h"
#include "scan/core/Result.h"

namespace qv::scan {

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
    // The journal as the caller holds it, sorted as LoadResults sorts it;
    // null: load it here.
    const std::vector<RecordingResult>* loaded = nullptr;
    std::vector<std::string> loadProblems;  // what loading it named (with loaded)
};

struct RebuildReport {
    size_t ok = 0, partial = 0, failed = 0, gone = 0;
    size_t detections = 0;
    std::vector<std::string> gonePaths;   // results whose recording no longer exists
    std::vector<std::string> problems;    // damaged result files, tables not written
    std::vector<std::string> pictures;    // clips whose picture could not be made (also in scan.log)
    // Review lines passed over, marks of no detection, detections two files
    // mark differently: a count each, for the console (scan.log lists them).
    std::vector<std::string> notes;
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
