// Survey tables from the scan's results: per site and night the recording
// effort and the detections (nights.csv), and the detection history of the
// season for occupancy models (occupancy.csv, as R's unmarked reads it).
//
// A night is named by the date of its evening and runs from noon to noon in
// the site's local time, so it is 23 or 25 hours long when the clocks change.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "scan/core/Result.h"
#include "scan/core/Sites.h"

namespace qv::scan {

inline constexpr const char* kNightsHeader =
    "site,night,recorded_min,detections,detections_above_threshold,first_detection_local,first_detection_utc,"
    "last_detection_local,last_detection_utc,minutes_with_detection,calls_not_clipped";

// One recording as the survey sees it. Failed recordings and null results
// are passed over.
struct SurveyRecording {
    const RecordingResult* result = nullptr;
    std::string site;
    SiteZone zone;               // the site's; every recording of a site should give the same
    std::vector<double> scores;  // by detection; NaN or missing: no score
    int64_t callsNotClipped = -1;  // of this recording's detections; < 0: not known
};

struct SurveyOptions {
    // Detections with a score at or above it count as above the threshold;
    // NaN: no threshold, the column stays empty and occupancy uses every
    // detection.
    double threshold = std::nan("");
};

struct SurveyTables {
    std::string nights;     // nights.csv
    std::string occupancy;  // occupancy.csv
    // For scan.log: recordings without a start time, sites given two zones,
    // a season that looks too long.
    std::vector<std::string> notes;
};

// Both tables, rows by site then night. Recordings without a start time
// cannot be placed in a night: each site's such recordings are counted in
// one row with an empty night (their effort and detections, no clock
// times), which occupancy.csv leaves out; notes name them.
SurveyTables BuildSurvey(const std::vector<SurveyRecording>& recordings, const SurveyOptions& options);

// The night (days since 1970-01-01 of its evening's date) that an instant
// falls in, and its name ("2026-06-01").
int64_t NightOf(const SiteZone& zone, int64_t utcMicros);
std::string NightName(int64_t night);
// 2026-06-01T22:15:03.123+02:00: local time with its offset, milliseconds
// rounded.
std::string LocalIsoTime(const SiteZone& zone, int64_t utcMicros);

}  // namespace qv::scan
