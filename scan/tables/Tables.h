// The tables made from results: detections, selection tables, levels,
// labels. Pure functions of the results and the table options.
#pragma once

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "scan/core/Placement.h"
#include "scan/core/Result.h"
#include "scan/core/SunTimes.h"

namespace qv::scan {

inline constexpr const char* kSelectionHeader =
    "Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLow Freq (Hz)\tHigh Freq (Hz)\tBegin Path\t"
    "File Offset (s)\tBegin File\tBegin Date Time\tPeak (dBFS)\tClip\tScore\tSNR (dB)\tModulation (Hz)\tBeat\tBand\t"
    "Persistence\tSite";
inline constexpr const char* kDetectionsHeader =
    "recording,clip,begin_s,end_s,begin_time,end_time,low_hz,high_hz,peak_dbfs,start_source,score,snr_db,"
    "modulation_hz,beat,band,persistence,site,min_after_sunset,min_before_sunrise";
inline constexpr const char* kScanLogHeader =
    "status\trecording\tduration_s\tread_s\tdetections\trun_s\tstart\treason\tnotes";

// The UTC time at seconds into the recording; empty without a start time.
std::string TimeAt(const RecordingResult& r, double seconds);
// One row of detections.csv (without the review mark), as the page shows it too.
std::string DetectionRow(const RecordingResult& r, const Detection& d, const PlacedSite& place, SunClock& sun);
// The review mark standing for a detection; empty when none.
std::string MarkOf(const Detection& d, const TableOptions& options);

// The tables, rows in the order of `results` (failed ones have no rows).
std::string DetectionsCsv(const std::vector<RecordingResult>& results, const TableOptions& options = {});
std::string SelectionTable(const std::vector<RecordingResult>& results, const TableOptions& options = {});
// The same table holding only the detections marked as calls, numbered
// anew; times as in the whole table.
std::string VerifiedSelectionTable(const std::vector<RecordingResult>& results, const TableOptions& options);
// The selection tables leave out a path holding a tab, CR or LF (they
// have no quoting); for scan.log: which of r's columns are empty and why,
// empty when none is or r has no selection.
std::string SelectionPathNote(const RecordingResult& r, const TableOptions& options);
std::string LevelsCsv(const std::vector<RecordingResult>& results);
// One Audacity label track for one recording.
std::string AudacityLabels(const RecordingResult& r);


}  // namespace qv::scan
