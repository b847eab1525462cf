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
#include "scan/journal/ResultStore.h"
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
        if (std::string n = SelectionPathNote(r, extra.tables); !n.empty()) notes.push_back(std::move(n));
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

namespace {

// One rebuild of a folder's tables: where they go, the marks and options
// they are made with, and what went wrong on the way.
struct TableRebuild {
    TableRebuild(const std::string& folder, const RebuildInput& input, RebuildReport& out)
        : extra(input), report(out), outdir(folder), dir(host::FsPath(folder)), opt(input.tables), log(input) {}

    const RebuildInput& extra;
    RebuildReport& report;
    const std::string outdir;  // as the caller gave it
    const fs::path dir;
    TableOptions opt;  // the caller's, with the review marks
    std::map<std::string, ReviewMark> latestMarks;
    // scan.log's input: the caller's, with this rebuild's own summary lines.
    RebuildInput log;
    bool ok = true;

    // A table that cannot be written is named, and never left behind stale.
    void Write(const char* name, const std::string& content) {
        const std::string path = host::PathText(dir / name);
        std::string error;
        if (WriteFileAtomic(path, content, &error)) return;
        // No stale table may stay behind looking current.
        std::error_code ec;
        if (fs::is_regular_file(host::FsPath(path), ec)) fs::remove(host::FsPath(path), ec);
        report.problems.push_back(std::string("cannot write ") + name + ": " + error);
        ok = false;
    }
};

// What the marks' reading found that the user must hear of: a count in
// the report, each one in scan.log.
void ReportMarks(TableRebuild& b, const StandingMarks& standing) {
    auto tell = [&](const std::vector<std::string>& items, const std::string& what, const char* each) {
        if (items.empty()) return;
        const std::string line = std::to_string(items.size()) + " " + what;
        b.log.summary.push_back(line);
        for (const std::string& i : items) b.log.summary.push_back(std::string(each) + i);
        b.report.notes.push_back(line + " (listed in scan.log)");
    };
    tell(standing.orphaned, "review mark(s) of detections that no longer exist, left out of the tables",
         "mark of no detection: ");
    tell(standing.settled, "detection(s) marked differently by two review files, the later mark standing",
         "marks differ: ");
    if (standing.unsettled.empty()) return;
    // Neither mark has a time: which one the reviewer meant is not known.
    tell(standing.unsettled, "detection(s) marked differently by review files without times, the later "
         "file's mark standing", "marks differ, no time to tell: ");
    b.report.problems.push_back(b.report.notes.back());
    b.report.notes.pop_back();
    b.ok = false;
}

// Marks of an older version, found by clip name, written again with their
// detection's key so that they follow it when a rerun renames the clip.
void CarryMarks(TableRebuild& b, const std::string& path, const std::vector<ReviewMark>& carry) {
    std::string error;
    if (AppendReviewMarks(path, carry, &error)) {
        b.log.summary.push_back(std::to_string(carry.size()) + " older review mark(s) given their detection's key in " +
                                path);
    } else {
        b.log.summary.push_back("cannot give older review marks their detection's key: " + error);
    }
}

// The results whose recordings still exist, counted by outcome in the
// report; this run's unsaved ones are counted too.
std::vector<RecordingResult> PresentResults(const std::vector<RecordingResult>& all, const RebuildInput& extra,
                                            RebuildReport& report) {
    std::vector<RecordingResult> results;
    for (const RecordingResult& r : all) {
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
    return results;
}

// Review marks: the server's file and any other reviewer's, each found on
// the detection it is for.
void ReadReviewMarks(TableRebuild& b, const std::vector<RecordingResult>& results) {
    std::vector<ReviewFileMarks> files;
    std::error_code ec;
    const fs::path own = b.dir / kReviewFileName;
    if (fs::exists(own, ec)) files.push_back(ReviewFileMarks{host::PathText(own), {}, true});
    for (const std::string& f : b.opt.reviewFiles) files.push_back(ReviewFileMarks{f, {}, false});
    for (ReviewFileMarks& file : files) {
        std::string text, error;
        size_t skipped = 0;
        if (!ReadWholeFile(file.name, text)) {
            b.report.problems.push_back("cannot read review file " + file.name);
            b.ok = false;
        } else if (!text.empty() && !ParseReviewFile(text, file.marks, &skipped, &error)) {
            b.report.problems.push_back(file.name + ": " + error);
            b.ok = false;
        } else if (skipped > 0) {
            b.log.summary.push_back(file.name + ": " + std::to_string(skipped) +
                                    " review line(s) cut short or unreadable, passed over");
            b.report.notes.push_back(b.log.summary.back());
        }
    }
    const StandingMarks standing = ResolveMarks(files, DetectionIndex(results));
    b.latestMarks = standing.byClip;
    for (const auto& [clip, m] : b.latestMarks) b.opt.marks[clip] = m.mark;
    ReportMarks(b, standing);
    if (!standing.carry.empty()) CarryMarks(b, files.front().name, standing.carry);
}

void WriteDetectionTables(TableRebuild& b, const std::vector<RecordingResult>& results) {
    b.Write("detections.csv", DetectionsCsv(results, b.opt));
    b.Write("detections.selections.txt", SelectionTable(results, b.opt));
    b.Write("verified.selections.txt", VerifiedSelectionTable(results, b.opt));
    // How often the reviewed detections were calls, per site: only once
    // there are marks, and never left behind from marks since taken away.
    const std::string precision = ReviewPrecisionCsv(results, b.latestMarks, b.opt);
    std::error_code ec;
    if (!b.latestMarks.empty()) {
        b.Write("review_precision.csv", precision);
    } else if (fs::is_regular_file(b.dir / "review_precision.csv", ec)) {
        fs::remove(b.dir / "review_precision.csv", ec);
    }
    b.Write("levels.csv", LevelsCsv(results));
}

// Nights and sites: every detection counts; those below --min-score are
// what the threshold column leaves out.
void WriteSurveyTables(TableRebuild& b, const std::vector<RecordingResult>& results) {
    std::vector<SurveyRecording> survey;
    for (const RecordingResult& r : results) {
        if (!r.Usable()) continue;
        SurveyRecording v;
        v.result = &r;
        const PlacedSite place = PlaceRecording(r, b.opt);
        v.site = place.info.site;
        v.zone = place.zone;
        for (const Detection& d : r.detections) v.scores.push_back(d.score);
        v.callsNotClipped = r.heldCalls;
        survey.push_back(std::move(v));
    }
    SurveyOptions surveyOptions;
    surveyOptions.threshold = b.opt.minScore;
    const SurveyTables surveyTables = BuildSurvey(survey, surveyOptions);
    b.Write("nights.csv", surveyTables.nights);
    b.Write("occupancy.csv", surveyTables.occupancy);
    for (const std::string& n : surveyTables.notes) b.log.summary.push_back(n);
    size_t assumed = 0;
    for (const RecordingResult& r : results) {
        assumed += r.Usable() && r.startZoneAssumed && !PlaceRecording(r, b.opt).info.zone;
    }
    if (assumed > 0 && b.extra.zoneGuessed) {
        b.log.summary.push_back(std::to_string(assumed) +
                                " recording(s) named without a zone were read as UTC: nothing else was said "
                                "(give --timezone, or a zone per site in --sites; Song Meter names are in the "
                                "recorder's local time, AudioMoth names in UTC)");
    }
}

ReviewDetection ReviewRow(const RecordingResult& r, const Detection& det, const PlacedSite& place,
                          const TableOptions& opt, SunClock& sun) {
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
    v.beat = det.beat;
    v.band = det.band;
    v.persistence = det.persistence;
    v.low_hz = facts::kBandLowHz;
    v.high_hz = facts::kBandHighHz;
    v.csvRow = DetectionRow(r, det, place, sun);
    v.site = place.info.site;
    v.zone = place.zone.text;
    if (r.start) {
        v.begin_local = LocalIsoTime(place.zone, *r.start + static_cast<int64_t>(std::llround(s.begin * 1e6)));
    }
    v.review = MarkOf(det, opt);
    return v;
}

// The page's detections (those the tables list) and levels.
void ReviewRows(const std::vector<RecordingResult>& results, const TableOptions& opt,
                std::vector<ReviewDetection>& detections, std::vector<ReviewLevel>& levels) {
    SunClock sun;
    for (const RecordingResult& r : results) {
        if (!r.Usable()) continue;
        const PlacedSite place = PlaceRecording(r, opt);
        for (const Detection& det : r.detections) {
            if (Listed(det, opt)) detections.push_back(ReviewRow(r, det, place, opt, sun));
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
}

// The last evaluation against reference marks, when there is one whole.
std::vector<ReviewEvaluationRow> LastEvaluation(const fs::path& dir) {
    std::vector<ReviewEvaluationRow> out;
    std::string text;
    std::vector<EvaluationRow> rows;
    if (ReadWholeFile(host::PathText(dir / "evaluation.csv"), text) && ParseEvaluationCsv(text, rows, nullptr)) {
        for (const EvaluationRow& e : rows) {
            out.push_back(
                ReviewEvaluationRow{e.level, e.name, e.threshold, e.tp, e.fp, e.fn, e.precision, e.recall, e.f1});
        }
    }
    return out;
}

void WritePage(TableRebuild& b, const std::vector<RecordingResult>& results) {
    std::vector<ReviewDetection> detections;
    std::vector<ReviewLevel> levels;
    ReviewRows(results, b.opt, detections, levels);
    ReviewPageOptions options;
    options.csvHeader = kDetectionsHeader;
    options.warnings = &b.report.pictures;
    options.stop = b.extra.stop;
    options.evaluation = LastEvaluation(b.dir);
    std::string reviewError;
    if (!WriteReviewPage(b.outdir, detections, levels, &reviewError, options)) {
        // An old page would show an older scan as if it were this one.
        std::error_code ec;
        const fs::path page = b.dir / "index.html";
        if (fs::is_regular_file(page, ec)) fs::remove(page, ec);
        b.report.stopped = b.extra.stop && b.extra.stop();
        if (!b.report.stopped) b.report.problems.push_back("cannot write the review page index.html: " + reviewError);
        b.ok = false;
    }
}

}  // namespace

bool RebuildTables(const std::string& outdir, const RebuildInput& extra, RebuildReport& report) {
    report = RebuildReport{};
    std::vector<RecordingResult> own;
    if (extra.loaded) {
        report.problems = extra.loadProblems;
    } else {
        own = LoadResults(outdir, &report.problems);
    }
    const std::vector<RecordingResult>& all = extra.loaded ? *extra.loaded : own;
    const std::vector<RecordingResult> results = PresentResults(all, extra, report);
    TableRebuild b(outdir, extra, report);
    if (report.gone > 0) {
        b.log.summary.push_back(std::to_string(report.gone) + " recording(s) gone since the last scan" +
                                " (left out of the tables; --prune removes their results and clips)");
    }
    b.ok = report.problems.empty();
    ReadReviewMarks(b, results);
    WriteDetectionTables(b, results);
    WriteSurveyTables(b, results);
    WritePage(b, results);
    for (const std::string& p : report.pictures) b.log.summary.push_back("no picture: " + p);
    b.Write("scan.log", ScanLog(all, b.log, report.gonePaths));
    return b.ok;
}

}  // namespace qv::scan
