#include "scan/tables/Tables.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "platform/HostIo.h"
#include "model/DetectorFacts.h"
#include "platform/RoundedMath.h"
#include "scan/core/Files.h"
#include "scan/core/StartTime.h"
#include "scan/journal/Record.h"
#include "scan/core/SunTimes.h"

namespace fs = std::filesystem;

namespace qv::scan {

namespace {

std::string PeakDb(double peak) { return Num(20.0 * rounded::Log10(peak), "%.2f"); }

// Scores to three places, their parts to two; empty when not scored.
std::string Score3(double v) { return std::isnan(v) ? "" : Num(v, "%.3f"); }
std::string Score2(double v) { return std::isnan(v) ? "" : Num(v, "%.2f"); }

}  // namespace

namespace {

std::string Minutes(const std::optional<double>& m) { return m ? Num(*m, "%.1f") : ""; }

// A selection table has no quoting: a tab, CR or LF in a path would split
// its row, and turned into a space the path names another file, which may
// well exist. Such a path is left out (an empty cell points at nothing)
// and scan.log says why (SelectionPathNote).
bool TableHolds(const std::string& s) { return s.find_first_of("\t\r\n") == std::string::npos; }
std::string PathCell(const std::string& path) { return TableHolds(path) ? path : std::string(); }

std::string SelectionRows(const std::vector<RecordingResult>& results, const TableOptions& options, bool verified) {
    std::string out = std::string(kSelectionHeader) + "\tReview\n";
    double fileStart = 0.0;
    int64_t n = 0;
    for (const RecordingResult& r : results) {
        if (!r.Usable()) continue;
        const PlacedSite place = PlaceRecording(r, options);
        for (const Detection& d : r.detections) {
            if (!Listed(d, options)) continue;
            const std::string mark = MarkOf(d, options);
            if (verified && mark != "call") continue;
            const Span s = DetectionSpan(r, d);
            out += std::to_string(++n) + "\tSpectrogram 1\t1\t" + Num(fileStart + s.begin, "%.6f") + '\t' +
                   Num(fileStart + s.end, "%.6f") + '\t' + Num(facts::kBandLowHz, "%.1f") + '\t' +
                   Num(facts::kBandHighHz, "%.1f") + '\t' + PathCell(r.absPath) + '\t' + Num(s.begin, "%.6f") + '\t' +
                   PathCell(BaseName(r.absPath)) + '\t' + TimeAt(r, s.begin) + '\t' + PeakDb(d.peak) + '\t' +
                   PathCell(d.clip) + '\t' + Score3(d.score) + '\t' + Score2(d.snrDb) + '\t' + Score2(d.modulationHz) +
                   '\t' + Score2(d.beat) + '\t' + Score2(d.band) + '\t' + Score2(d.persistence) + '\t' +
                   TsvField(place.info.site) + '\t' + mark + '\n';
        }
        fileStart += r.duration;
    }
    return out;
}

std::string BreaksIn(const std::string& path) {
    std::string out;
    for (const auto& [c, name] : {std::pair{'\t', "a tab"}, {'\n', "a line feed"}, {'\r', "a carriage return"}}) {
        if (path.find(c) == std::string::npos) continue;
        out += (out.empty() ? "" : " and ") + std::string(name);
    }
    return out;
}

}  // namespace

std::string SelectionPathNote(const RecordingResult& r, const TableOptions& options) {
    if (!r.Usable()) return "";
    const Detection* badClip = nullptr;
    bool listed = false;
    for (const Detection& d : r.detections) {
        if (!Listed(d, options)) continue;
        listed = true;
        if (!badClip && !TableHolds(d.clip)) badClip = &d;
    }
    if (!listed) return "";
    std::string left;
    if (!TableHolds(r.absPath)) left = "Begin Path";
    if (!TableHolds(BaseName(r.absPath))) left += ", Begin File";
    if (badClip) left += left.empty() ? "Clip" : ", Clip";
    if (left.empty()) return "";
    const std::string& shown = TableHolds(r.absPath) ? badClip->clip : r.absPath;
    return "selections without " + left + ": \"" + EscapeField(shown) + "\" holds " + BreaksIn(shown) +
           ", which a selection table cannot hold";
}

std::string TimeAt(const RecordingResult& r, double seconds) {
    if (!r.start) return "";
    return IsoTime(*r.start + static_cast<int64_t>(std::llround(seconds * 1e6)));
}

std::string DetectionRow(const RecordingResult& r, const Detection& d, const PlacedSite& place, SunClock& sun) {
    const Span s = DetectionSpan(r, d);
    std::string after, before;
    if (place.info.position && r.start) {
        const SunTimes t = sun.At(place.info.position->latitude, place.info.position->longitude,
                                  *r.start + static_cast<int64_t>(std::llround(s.begin * 1e6)));
        after = Minutes(t.afterSunset);
        before = Minutes(t.beforeSunrise);
    }
    return CsvField(r.recording) + ',' + CsvField(d.clip) + ',' + Num(s.begin, "%.6f") + ',' + Num(s.end, "%.6f") +
           ',' + TimeAt(r, s.begin) + ',' + TimeAt(r, s.end) + ',' + Num(facts::kBandLowHz, "%.0f") + ',' +
           Num(facts::kBandHighHz, "%.0f") + ',' + PeakDb(d.peak) + ',' + r.startSource + ',' + Score3(d.score) + ',' +
           Score2(d.snrDb) + ',' + Score2(d.modulationHz) + ',' + Score2(d.beat) + ',' + Score2(d.band) + ',' +
           Score2(d.persistence) + ',' + CsvField(place.info.site) + ',' + after + ',' +
           before;
}

std::string MarkOf(const Detection& d, const TableOptions& options) {
    const auto it = options.marks.find(d.clip);
    return it == options.marks.end() ? std::string() : it->second;
}

std::string DetectionsCsv(const std::vector<RecordingResult>& results, const TableOptions& options) {
    std::string out = std::string(kDetectionsHeader) + ",review\r\n";
    SunClock sun;
    for (const RecordingResult& r : results) {
        if (!r.Usable()) continue;
        const PlacedSite place = PlaceRecording(r, options);
        for (const Detection& d : r.detections) {
            if (Listed(d, options)) out += DetectionRow(r, d, place, sun) + ',' + MarkOf(d, options) + "\r\n";
        }
    }
    return out;
}

std::string SelectionTable(const std::vector<RecordingResult>& results, const TableOptions& options) {
    return SelectionRows(results, options, false);
}

std::string VerifiedSelectionTable(const std::vector<RecordingResult>& results, const TableOptions& options) {
    return SelectionRows(results, options, true);
}

std::string LevelsCsv(const std::vector<RecordingResult>& results) {
    // One row per hour of recording, at the hour it is the mean of; the
    // last hour of a recording may be shorter.
    std::string out = "recording,offset_s,time,level_db,length_s\r\n";
    for (const RecordingResult& r : results) {
        if (!r.Usable()) continue;
        for (const LevelLine& l : r.levels) {
            const LevelSpan span = LevelSpanOf(l);
            if (span.seconds <= 0) continue;
            out += CsvField(r.recording) + ',' + Num(span.begin, "%.6f") + ',' + TimeAt(r, span.begin) + ',' +
                   Num(l.db, "%.6f") + ',' + Num(span.seconds, "%.6f") + "\r\n";
        }
    }
    return out;
}

std::string AudacityLabels(const RecordingResult& r) {
    std::string out;
    for (const Detection& d : r.detections) {
        const Span s = DetectionSpan(r, d);
        out += Num(s.begin, "%.6f") + '\t' + Num(s.end, "%.6f") + '\t' +
               TsvField(r.start ? TimeAt(r, s.begin) : BaseName(d.clip)) +
               (std::isnan(d.score) ? "" : " score " + Score3(d.score)) + '\n';
        out += "\\\t" + Num(facts::kBandLowHz, "%.6f") + '\t' + Num(facts::kBandHighHz, "%.6f") + '\n';
    }
    return out;
}

}  // namespace qv::scan
