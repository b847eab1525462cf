#include "scan/Tables.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "platform/HostIo.h"
#include "model/DetectorFacts.h"
#include "platform/RoundedMath.h"
#include "scan/Evaluate.h"
#include "scan/Files.h"
#include "scan/ReviewMarks.h"
#include "scan/ReviewPage.h"
#include "scan/StartTime.h"
#include "scan/SunTimes.h"
#include "scan/Survey.h"

namespace fs = std::filesystem;

namespace qv::scan {

namespace {

std::string PeakDb(double peak) { return Num(20.0 * rounded::Log10(peak), "%.2f"); }

std::string TimeAt(const RecordingResult& r, double seconds) {
    if (!r.start) return "";
    return IsoTime(*r.start + static_cast<int64_t>(std::llround(seconds * 1e6)));
}

// Scores to three places, their parts to two; empty when not scored.
std::string Score3(double v) { return std::isnan(v) ? "" : Num(v, "%.3f"); }
std::string Score2(double v) { return std::isnan(v) ? "" : Num(v, "%.2f"); }

std::string Joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += "; ";
        out += p;
    }
    return out;
}

}  // namespace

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
        const size_t at = r.options.find("timezone=");
        const std::string zone =
            at == std::string::npos ? "UTC" : r.options.substr(at + 9, r.options.find(' ', at) - (at + 9));
        if (!ParseSiteZone(zone, p.zone, nullptr)) ParseSiteZone("UTC", p.zone, nullptr);
    }
    return p;
}

namespace {

std::string Minutes(const std::optional<double>& m) { return m ? Num(*m, "%.1f") : ""; }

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
           Score2(d.snrDb) + ',' + Score2(d.modulationHz) + ',' + CsvField(place.info.site) + ',' + after + ',' +
           before;
}

std::string MarkOf(const Detection& d, const TableOptions& options) {
    const auto it = options.marks.find(d.clip);
    return it == options.marks.end() ? std::string() : it->second;
}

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
                   Num(facts::kBandHighHz, "%.1f") + '\t' + TsvField(r.absPath) + '\t' + Num(s.begin, "%.6f") + '\t' +
                   TsvField(BaseName(r.absPath)) + '\t' + TimeAt(r, s.begin) + '\t' + PeakDb(d.peak) + '\t' +
                   TsvField(d.clip) + '\t' + Score3(d.score) + '\t' + Score2(d.snrDb) + '\t' + Score2(d.modulationHz) +
                   '\t' + TsvField(place.info.site) + '\t' + mark + '\n';
        }
        fileStart += r.duration;
    }
    return out;
}

}  // namespace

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

std::string ScanLog(const std::vector<RecordingResult>& results, const RebuildInput& extra,
                    const std::vector<std::string>& gone) {
    std::string out = std::string(kScanLogHeader) + "\n";
    const std::set<std::string> goneSet(gone.begin(), gone.end());
    auto row = [&](const RecordingResult& r, const char* status) {
        std::vector<std::string> notes = r.notes;
        if (r.heldCalls > 0) {
            notes.push_back(std::to_string(r.heldCalls) +
                            " call(s) not clipped: the detector clips at most 24 calls until about 20 s pass "
                            "without one");
        }
        if (r.pastEnd > 0) {
            notes.push_back(std::to_string(r.pastEnd) + " all-silent clip(s) past the end of the recording not listed");
        }
        out += std::string(status) + '\t' + TsvField(r.recording) + '\t' + Num(r.duration, "%.3f") + '\t' +
               Num(r.secondsRead, "%.3f") + '\t' + std::to_string(r.detections.size()) + '\t' +
               Num(r.runSeconds, "%.3f") + '\t' + (r.start ? IsoTime(*r.start) + " (" + r.startSource + ")" : "") +
               '\t' + TsvField(r.reason) + '\t' + TsvField(Joined(notes)) + '\n';
    };
    for (const RecordingResult& r : results) {
        row(r, goneSet.count(r.absPath) ? "gone" : OutcomeName(r.outcome));
    }
    for (const RecordingResult& r : extra.unsaved) row(r, OutcomeName(r.outcome));
    for (const SkippedInput& s : extra.skipped) {
        out += "skipped\t" + TsvField(s.path) + "\t\t\t\t\t\t" + TsvField(s.reason) + "\t\n";
    }
    for (const std::string& line : extra.summary) out += "# " + TsvField(line) + '\n';
    return out;
}

bool RebuildTables(const std::string& outdir, const RebuildInput& extra, RebuildReport& report) {
    report = RebuildReport{};
    std::vector<RecordingResult> all = LoadResults(outdir, &report.problems);
    std::vector<RecordingResult> results;
    for (RecordingResult& r : all) {
        std::error_code ec;
        // A recording deleted or renamed since it was scanned: its old rows
        // would count it twice (renamed) or count what is no longer there.
        if (!r.absPath.empty() && !fs::exists(host::FsPath(r.absPath), ec) && !ec) {
            report.gonePaths.push_back(r.absPath);
            ++report.gone;
            continue;
        }
        switch (r.outcome) {
            case Outcome::kOk: ++report.ok; break;
            case Outcome::kPartial: ++report.partial; break;
            case Outcome::kFailed: ++report.failed; break;
        }
        if (r.Usable()) report.detections += r.detections.size();
        results.push_back(r);
    }
    for (const RecordingResult& r : extra.unsaved) {
        if (r.outcome == Outcome::kFailed) {
            ++report.failed;
        } else {
            ++report.partial;  // counted as not whole: its result is missing
        }
    }
    RebuildInput withGone = extra;
    if (report.gone > 0) {
        withGone.summary.push_back(std::to_string(report.gone) + " recording(s) gone since the last scan" +
                                   " (left out of the tables; --prune removes their results and clips)");
    }

    const fs::path d = host::FsPath(outdir);
    bool ok = report.problems.empty();
    auto write = [&](const char* name, const std::string& content) {
        const std::string path = host::PathText(d / name);
        std::string error;
        if (WriteFileAtomic(path, content, &error)) return;
        // No stale table may stay behind looking current.
        std::error_code ec;
        if (fs::is_regular_file(host::FsPath(path), ec)) fs::remove(host::FsPath(path), ec);
        report.problems.push_back(std::string("cannot write ") + name + ": " + error);
        ok = false;
    };
    TableOptions opt = extra.tables;
    // Review marks: the server's file and any other reviewer's.
    std::map<std::string, ReviewMark> latestMarks;
    {
        std::vector<std::vector<ReviewMark>> files;
        std::vector<std::string> paths;
        std::error_code ec;
        const fs::path own = d / kReviewFileName;
        if (fs::exists(own, ec)) paths.push_back(host::PathText(own));
        for (const std::string& f : opt.reviewFiles) paths.push_back(f);
        for (const std::string& path : paths) {
            std::string text, error;
            size_t skipped = 0;
            files.emplace_back();
            if (!ReadWholeFile(path, text)) {
                report.problems.push_back("cannot read review file " + path);
                ok = false;
            } else if (!text.empty() && !ParseReviewFile(text, files.back(), &skipped, &error)) {
                report.problems.push_back(path + ": " + error);
                ok = false;
            } else if (skipped > 0) {
                withGone.summary.push_back(path + ": " + std::to_string(skipped) +
                                           " review line(s) cut short or unreadable, passed over");
            }
        }
        latestMarks = LatestMarks(files);
        for (const auto& [clip, m] : latestMarks) opt.marks[clip] = m.mark;
    }
    write("detections.csv", DetectionsCsv(results, opt));
    write("detections.selections.txt", SelectionTable(results, opt));
    write("verified.selections.txt", VerifiedSelectionTable(results, opt));
    // How often the reviewed detections were calls, per site: only once
    // there are marks, and never left behind from marks since taken away.
    {
        const std::string precision = ReviewPrecisionCsv(results, latestMarks, opt);
        std::error_code ec;
        if (!latestMarks.empty()) {
            write("review_precision.csv", precision);
        } else if (fs::is_regular_file(d / "review_precision.csv", ec)) {
            fs::remove(d / "review_precision.csv", ec);
        }
    }
    write("levels.csv", LevelsCsv(results));

    // Nights and sites: every detection counts; those below --min-score
    // are what the threshold column leaves out.
    std::vector<SurveyRecording> survey;
    for (const RecordingResult& r : results) {
        if (!r.Usable()) continue;
        SurveyRecording v;
        v.result = &r;
        const PlacedSite place = PlaceRecording(r, opt);
        v.site = place.info.site;
        v.zone = place.zone;
        for (const Detection& d : r.detections) v.scores.push_back(d.score);
        v.callsNotClipped = r.heldCalls;
        survey.push_back(std::move(v));
    }
    SurveyOptions surveyOptions;
    surveyOptions.threshold = opt.minScore;
    const SurveyTables surveyTables = BuildSurvey(survey, surveyOptions);
    write("nights.csv", surveyTables.nights);
    write("occupancy.csv", surveyTables.occupancy);
    for (const std::string& n : surveyTables.notes) withGone.summary.push_back(n);
    size_t assumed = 0;
    for (const RecordingResult& r : results) assumed += r.Usable() && r.startZoneAssumed && !PlaceRecording(r, opt).info.zone;
    if (assumed > 0 && extra.zoneGuessed) {
        withGone.summary.push_back(std::to_string(assumed) +
                                   " recording(s) named without a zone were read as UTC: nothing else was said "
                                   "(give --timezone, or a zone per site in --sites; Song Meter names are in the "
                                   "recorder's local time, AudioMoth names in UTC)");
    }

    std::vector<ReviewDetection> detections;
    std::vector<ReviewLevel> levels;
    SunClock sun;
    for (const RecordingResult& r : results) {
        if (!r.Usable()) continue;
        const PlacedSite place = PlaceRecording(r, opt);
        for (const Detection& det : r.detections) {
            if (!Listed(det, opt)) continue;
            const Span s = DetectionSpan(r, det);
            ReviewDetection v;
            v.recording = r.recording;
            v.clip = det.clip;
            v.begin_s = s.begin;
            v.end_s = s.end;
            v.begin_time = TimeAt(r, s.begin);
            v.end_time = TimeAt(r, s.end);
            v.score = det.score;
            v.snr_db = det.snrDb;
            v.modulation_hz = det.modulationHz;
            v.low_hz = facts::kBandLowHz;
            v.high_hz = facts::kBandHighHz;
            v.csvRow = DetectionRow(r, det, place, sun);
            v.site = place.info.site;
            v.zone = place.zone.text;
            if (r.start) {
                v.begin_local = LocalIsoTime(place.zone, *r.start + static_cast<int64_t>(std::llround(s.begin * 1e6)));
            }
            v.review = MarkOf(det, opt);
            detections.push_back(std::move(v));
        }
        for (const LevelLine& l : r.levels) {
            const LevelSpan span = LevelSpanOf(l);
            if (span.seconds <= 0) continue;
            ReviewLevel v;
            v.recording = r.recording;
            v.offset_s = span.begin;
            v.time = TimeAt(r, v.offset_s);
            v.level_db = l.db;
            levels.push_back(std::move(v));
        }
    }
    ReviewPageOptions options;
    options.csvHeader = kDetectionsHeader;
    options.warnings = &report.pictures;
    options.stop = extra.stop;
    // The last evaluation against reference marks, when there is one.
    {
        std::string text;
        std::vector<EvaluationRow> rows;
        if (ReadWholeFile(host::PathText(d / "evaluation.csv"), text) && ParseEvaluationCsv(text, rows)) {
            for (const EvaluationRow& e : rows) {
                options.evaluation.push_back(
                    ReviewEvaluationRow{e.level, e.name, e.threshold, e.tp, e.fp, e.fn, e.precision, e.recall, e.f1});
            }
        }
    }
    std::string reviewError;
    if (!WriteReviewPage(outdir, detections, levels, &reviewError, options)) {
        // An old page would show an older scan as if it were this one.
        std::error_code ec;
        const fs::path page = d / "index.html";
        if (fs::is_regular_file(page, ec)) fs::remove(page, ec);
        report.stopped = extra.stop && extra.stop();
        if (!report.stopped) report.problems.push_back("cannot write the review page index.html: " + reviewError);
        ok = false;
    }
    for (const std::string& p : report.pictures) withGone.summary.push_back("no picture: " + p);
    write("scan.log", ScanLog(all, withGone, report.gonePaths));
    return ok;
}

}  // namespace qv::scan
