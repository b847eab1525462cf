#include "scan/core/Placement.h"

#include <algorithm>

#include "model/DetectorFacts.h"

namespace qv::scan {

double SampleSeconds(int64_t sample) { return static_cast<double>(sample) / facts::kSampleRate; }

double RecordingSeconds(const RecordingResult& r) {
    return r.samples > 0 ? SampleSeconds(r.samples) : std::max(r.duration, 0.0);
}

double LevelOffsetSeconds(int64_t line) {
    return static_cast<double>(line * facts::kHourlySteps * facts::kFrameSize) / facts::kSampleRate;
}

LevelSpan LevelSpanOf(const LevelLine& l) {
    LevelSpan s;
    if (l.line <= 0) return s;
    s.begin = LevelOffsetSeconds(l.line - 1);
    s.seconds = l.seconds >= 0 ? l.seconds : LevelOffsetSeconds(1);
    return s;
}

Span DetectionSpan(const RecordingResult& r, const Detection& d) {
    const double length = RecordingSeconds(r);
    Span s;
    s.begin = std::clamp(SampleSeconds(d.firstSample), 0.0, length);
    s.end = std::clamp(SampleSeconds(d.lastSample), s.begin, length);
    return s;
}

bool Listed(const Detection& d, const TableOptions& options) {
    return !(d.score < options.minScore);  // NaN on either side: listed
}

PlacedSite PlaceRecording(const RecordingResult& r, const TableOptions& options) {
    PlacedSite p;
    p.info = ResolveSite(options.sites, SitePathOf(r.key, r.absPath), options.siteDepth);
    // The sites file says where a site is; else the recording itself may.
    if (!p.info.position && r.position) p.info.position = GeoPosition{r.position->first, r.position->second};
    if (p.info.zone) {
        p.zone = *p.info.zone;
    } else {
        // The zone the start time was read in, as its options recorded it.
        const std::string zone = r.options ? r.options->timeZone : "UTC";
        if (!ParseSiteZone(zone, p.zone, nullptr)) ParseSiteZone("UTC", p.zone, nullptr);
    }
    return p;
}

}  // namespace qv::scan
