#include "scan/tables/Survey.h"

#include <date/date.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

#include "model/DetectorFacts.h"
#include "scan/core/Files.h"
#include "scan/tables/Tables.h"

namespace qv::scan {

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kMicrosPerMinute = 60 * kMicrosPerSecond;
constexpr int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;
// Start times beyond about ±9000 years are a recorder's clock gone wrong;
// kept out of the arithmetic so that no sum can overflow.
constexpr int64_t kLatestStart = int64_t{284012524800} * kMicrosPerSecond;
// A detection touching more minutes than a day holds is not a call.
constexpr int64_t kMostMinutes = 24 * 60;

int64_t FloorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Seconds of the recording that the detector saw, as the tables count them.
double LengthSeconds(const RecordingResult& r) {
    const double s = r.samples > 0 ? static_cast<double>(r.samples) / facts::kSampleRate : r.duration;
    return std::isfinite(s) && s > 0.0 ? s : 0.0;
}

int64_t ToMicros(double seconds) {
    // Thirty years is longer than any recording; beyond that a length is damage.
    return static_cast<int64_t>(std::llround(std::clamp(seconds, 0.0, 1e9) * 1e6));
}

std::string Offset(int64_t seconds) {
    if (seconds == 0) return "Z";
    const char sign = seconds < 0 ? '-' : '+';
    const int64_t m = (seconds < 0 ? -seconds : seconds) / 60;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, static_cast<int>(m / 60), static_cast<int>(m % 60));
    return buf;
}

std::string FormatMillis(int64_t millis) {
    using namespace std::chrono;
    return date::format("%FT%T", date::sys_time<milliseconds>{milliseconds{millis}});
}

std::string UtcIso(int64_t utcMicros) { return FormatMillis(FloorDiv(utcMicros + 500, 1000)) + "Z"; }

struct Row {
    int64_t recordedUs = 0;
    int64_t detections = 0;
    int64_t above = 0;
    bool haveTimes = false;
    int64_t first = 0;  // UTC micros of the earliest detection's beginning
    int64_t last = 0;   // and of the latest
    std::set<int64_t> minutes;
    int64_t calls = 0;
    bool callsUnknown = false;
};

struct Site {
    SiteZone zone;
    std::vector<std::pair<int64_t, int64_t>> spans;  // [begin, end) in UTC micros
    std::map<int64_t, Row> nights;
    int undatedRecordings = 0;
    Row undated;
    bool zoneNoted = false;
};

bool Detected(const Row& row, bool threshold) { return threshold ? row.above > 0 : row.detections > 0; }

}  // namespace

int64_t NightOf(const SiteZone& zone, int64_t utcMicros) {
    utcMicros = std::clamp(utcMicros, -kLatestStart, kLatestStart);
    const int64_t seconds = FloorDiv(utcMicros, kMicrosPerSecond);
    const int64_t local = utcMicros + UtcOffsetSeconds(zone, seconds) * kMicrosPerSecond;
    return FloorDiv(local - kMicrosPerDay / 2, kMicrosPerDay);
}

std::string NightName(int64_t night) {
    using namespace std::chrono;
    return date::format("%F", date::sys_days{date::days{night}});
}

std::string LocalIsoTime(const SiteZone& zone, int64_t utcMicros) {
    utcMicros = std::clamp(utcMicros, -kLatestStart, kLatestStart);
    const int64_t millis = FloorDiv(utcMicros + 500, 1000);
    const int64_t offset = UtcOffsetSeconds(zone, FloorDiv(millis, 1000));
    return FormatMillis(millis + offset * 1000) + Offset(offset);
}

namespace {

using Sites = std::map<std::string, Site>;

// The site a recording belongs to, made on its first recording; a second
// zone given for it is noted once.
Site& SiteOf(Sites& sites, const SurveyRecording& rec, std::vector<std::string>& notes) {
    auto [it, fresh] = sites.try_emplace(rec.site);
    Site& site = it->second;
    if (fresh) {
        site.zone = rec.zone;
    } else if (!(site.zone == rec.zone) && !site.zoneNoted) {
        site.zoneNoted = true;
        notes.push_back("site " + rec.site + " is given time zones " + site.zone.text + " and " + rec.zone.text +
                        ": its nights are reckoned in " + site.zone.text);
    }
    return site;
}

// A recording's detections into its nights (or its site's undated row).
void AddDetections(Site& site, const SurveyRecording& rec, bool dated, const SurveyOptions& options) {
    const RecordingResult& r = *rec.result;
    const bool threshold = !std::isnan(options.threshold);
    auto at = [&](double seconds) { return *r.start + ToMicros(seconds); };
    Row* callsRow = nullptr;
    int64_t callsAt = 0;
    for (size_t i = 0; i < r.detections.size(); ++i) {
        const Span s = DetectionSpan(r, r.detections[i]);
        const double score = i < rec.scores.size() ? rec.scores[i] : std::nan("");
        Row* row = &site.undated;
        int64_t begin = 0;
        if (dated) {
            begin = at(s.begin);
            const int64_t end = std::max(begin, at(s.end));
            row = &site.nights[NightOf(site.zone, begin)];
            const int64_t m0 = FloorDiv(begin, kMicrosPerMinute);
            const int64_t m1 = std::min(FloorDiv(end, kMicrosPerMinute), m0 + kMostMinutes);
            for (int64_t m = m0; m <= m1; ++m) row->minutes.insert(m);
            if (!row->haveTimes || begin < row->first) row->first = begin;
            if (!row->haveTimes || begin > row->last) row->last = begin;
            row->haveTimes = true;
        }
        ++row->detections;
        if (threshold && !std::isnan(score) && score >= options.threshold) ++row->above;
        // A recording's count of calls goes to the night of its first call.
        if (!callsRow || (dated && begin < callsAt)) {
            callsRow = row;
            callsAt = begin;
        }
    }
    if (callsRow) {
        if (rec.callsNotClipped < 0) {
            callsRow->callsUnknown = true;
        } else {
            callsRow->calls += rec.callsNotClipped;
        }
    }
}

void AddRecording(Sites& sites, const SurveyRecording& rec, const SurveyOptions& options,
                  std::vector<std::string>& notes) {
    const RecordingResult& r = *rec.result;
    Site& site = SiteOf(sites, rec, notes);
    const bool dated = r.start && *r.start > -kLatestStart && *r.start < kLatestStart;
    const int64_t length = ToMicros(LengthSeconds(r));
    if (!dated) {
        ++site.undatedRecordings;
        site.undated.recordedUs += length;
    } else {
        const int64_t begin = *r.start;
        const int64_t end = begin + length;
        site.spans.emplace_back(begin, end);
        // Every night the recording touches has a row, effort or not.
        for (int64_t n = NightOf(site.zone, begin), last = NightOf(site.zone, std::max(begin, end - 1)); n <= last;
             ++n) {
            site.nights[n];
        }
    }
    AddDetections(site, rec, dated, options);
}

// Effort: the site's recordings merged, so that overlapping ones count
// once, then cut at each noon.
void CountEffort(Site& site) {
    std::sort(site.spans.begin(), site.spans.end());
    std::vector<std::pair<int64_t, int64_t>> merged;
    for (const auto& s : site.spans) {
        if (!merged.empty() && s.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, s.second);
        } else {
            merged.push_back(s);
        }
    }
    for (auto [a, b] : merged) {
        int64_t n = NightOf(site.zone, a);
        while (a < b) {
            const int64_t noon = LocalNoonUtc(site.zone, n + 1) * kMicrosPerSecond;
            if (noon <= a) break;  // cannot happen with a sane zone; never loop forever
            const int64_t take = std::min(b, noon);
            site.nights[n].recordedUs += take - a;
            a = take;
            ++n;
        }
    }
}

std::string Minutes(int64_t us) { return Num(static_cast<double>(us) / kMicrosPerMinute, "%.2f"); }

std::string NightsCsv(const Sites& sites, bool threshold) {
    std::string nights = std::string(kNightsHeader) + "\r\n";
    auto emit = [&](const std::string& siteName, const Site& site, const std::string& night, const Row& row,
                    bool dated) {
        nights += CsvField(siteName) + ',' + night + ',' + Minutes(row.recordedUs) + ',' +
                  std::to_string(row.detections) + ',' + (threshold ? std::to_string(row.above) : "") + ',';
        if (row.haveTimes) {
            nights += LocalIsoTime(site.zone, row.first) + ',' + UtcIso(row.first) + ',' +
                      LocalIsoTime(site.zone, row.last) + ',' + UtcIso(row.last) + ',';
        } else {
            nights += ",,,,";
        }
        nights += (dated ? std::to_string(row.minutes.size()) : "") + ',' +
                  (row.callsUnknown ? "" : std::to_string(row.calls)) + "\r\n";
    };
    for (const auto& [name, site] : sites) {
        for (const auto& [n, row] : site.nights) emit(name, site, NightName(n), row, true);
        if (site.undatedRecordings > 0) emit(name, site, "", site.undated, false);
    }
    return nights;
}

// unmarked's wide layout (formatWide, csvToUMF): "site", then y.1..y.J,
// then an observation covariate in J columns; empty cells read as NA.
std::string OccupancyCsv(const Sites& sites, int64_t firstNight, int64_t J, bool threshold) {
    std::string occ = "site";
    for (int64_t j = 1; j <= J; ++j) occ += ",y." + std::to_string(j);
    for (int64_t j = 1; j <= J; ++j) occ += ",recorded_min." + std::to_string(j);
    occ += "\r\n";
    for (const auto& [name, site] : sites) {
        std::string y;
        std::string effort;
        for (int64_t j = 0; j < J; ++j) {
            const auto it = site.nights.find(firstNight + j);
            y += ',';
            effort += ',';
            if (it == site.nights.end()) continue;
            y += Detected(it->second, threshold) ? '1' : '0';
            effort += Minutes(it->second.recordedUs);
        }
        occ += CsvField(name) + y + effort + "\r\n";
    }
    return occ;
}

}  // namespace

SurveyTables BuildSurvey(const std::vector<SurveyRecording>& recordings, const SurveyOptions& options) {
    SurveyTables out;
    const bool threshold = !std::isnan(options.threshold);
    Sites sites;
    for (const SurveyRecording& rec : recordings) {
        if (rec.result && rec.result->Usable()) AddRecording(sites, rec, options, out.notes);
    }
    int64_t firstNight = std::numeric_limits<int64_t>::max();
    int64_t lastNight = std::numeric_limits<int64_t>::min();
    for (auto& [name, site] : sites) {
        CountEffort(site);
        if (!site.nights.empty()) {
            firstNight = std::min(firstNight, site.nights.begin()->first);
            lastNight = std::max(lastNight, site.nights.rbegin()->first);
        }
        if (site.undatedRecordings > 0) {
            out.notes.push_back(std::to_string(site.undatedRecordings) + " recording(s) of site " + name +
                                " have no start time: counted in its row without a night, left out of occupancy.csv");
        }
    }
    out.nights = NightsCsv(sites, threshold);
    const int64_t J = firstNight <= lastNight ? lastNight - firstNight + 1 : 0;
    if (J > 366) {
        out.notes.push_back("the season runs " + std::to_string(J) + " nights, from " + NightName(firstNight) +
                            " to " + NightName(lastNight) + ": check the recorders' clocks");
    }
    out.occupancy = OccupancyCsv(sites, firstNight, J, threshold);
    return out;
}

}  // namespace qv::scan
