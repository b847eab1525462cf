#include "scan/rebuild/Rebuild.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "platform/HostIo.h"
#include "model/DetectorFacts.h"
#include "scan/core/Files.h"
#include "scan/core/StartTime.h"
#include "scan/evaluate/Evaluate.h"
#include "scan/journal/ResultFile.h"
#include "scan/review/ReviewMarks.h"
#include "scan/review/ReviewPage.h"
#include "scan/tables/Survey.h"
#include "scan/tables/Tables.h"

namespace fs = std::filesystem;

namespace qv::scan {

namespace {

std::string Joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += "; ";
        out += p;
    }
    return out;
}

}  // namespace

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
        if (ReadWholeFile(host::PathText(d / "evaluation.csv"), text) && ParseEvaluationCsv(text, rows, nullptr)) {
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
