#include "scan/Tables.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "model/DetectorFacts.h"
#include "platform/RoundedMath.h"
#include "scan/Files.h"
#include "scan/ReviewPage.h"
#include "scan/StartTime.h"

namespace fs = std::filesystem;

namespace qv::scan {

namespace {

std::string PeakDb(double peak) { return Num(20.0 * rounded::Log10(peak), "%.2f"); }

std::string TimeAt(const RecordingResult& r, double seconds) {
    if (!r.start) return "";
    return IsoTime(*r.start + static_cast<int64_t>(std::llround(seconds * 1e6)));
}

double Length(const RecordingResult& r) {
    return r.samples > 0 ? SampleSeconds(r.samples) : std::max(r.duration, 0.0);
}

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

double LevelOffsetSeconds(int64_t line) {
    return static_cast<double>(line * facts::kHourlySteps * facts::kFrameSize) / facts::kSampleRate;
}

Span DetectionSpan(const RecordingResult& r, const Detection& d) {
    const double length = Length(r);
    Span s;
    s.begin = std::clamp(SampleSeconds(d.firstSample), 0.0, length);
    s.end = std::clamp(SampleSeconds(d.lastSample), s.begin, length);
    return s;
}

std::string DetectionCsvRow(const RecordingResult& r, const Detection& d) {
    const Span s = DetectionSpan(r, d);
    return CsvField(r.recording) + ',' + CsvField(d.clip) + ',' + Num(s.begin, "%.6f") + ',' + Num(s.end, "%.6f") +
           ',' + TimeAt(r, s.begin) + ',' + TimeAt(r, s.end) + ',' + Num(facts::kBandLowHz, "%.0f") + ',' +
           Num(facts::kBandHighHz, "%.0f") + ',' + PeakDb(d.peak) + ',' + r.startSource;
}

std::string DetectionsCsv(const std::vector<RecordingResult>& results) {
    std::string out = std::string(kDetectionsHeader) + "\r\n";
    for (const RecordingResult& r : results) {
        if (!r.Usable()) continue;
        for (const Detection& d : r.detections) out += DetectionCsvRow(r, d) + "\r\n";
    }
    return out;
}

std::string SelectionTable(const std::vector<RecordingResult>& results) {
    std::string out = std::string(kSelectionHeader) + "\n";
    double fileStart = 0.0;
    int64_t n = 0;
    for (const RecordingResult& r : results) {
        if (!r.Usable()) continue;
        for (const Detection& d : r.detections) {
            const Span s = DetectionSpan(r, d);
            out += std::to_string(++n) + "\tSpectrogram 1\t1\t" + Num(fileStart + s.begin, "%.6f") + '\t' +
                   Num(fileStart + s.end, "%.6f") + '\t' + Num(facts::kBandLowHz, "%.1f") + '\t' +
                   Num(facts::kBandHighHz, "%.1f") + '\t' + TsvField(r.absPath) + '\t' + Num(s.begin, "%.6f") + '\t' +
                   TsvField(BaseName(r.absPath)) + '\t' + TimeAt(r, s.begin) + '\t' + PeakDb(d.peak) + '\t' +
                   TsvField(d.clip) + '\n';
        }
        fileStart += r.duration;
    }
    return out;
}

std::string LevelsCsv(const std::vector<RecordingResult>& results) {
    std::string out = "recording,offset_s,time,level_db\r\n";
    for (const RecordingResult& r : results) {
        if (!r.Usable()) continue;
        for (const LevelLine& l : r.levels) {
            const double off = LevelOffsetSeconds(l.line);
            out += CsvField(r.recording) + ',' + Num(off, "%.6f") + ',' + TimeAt(r, off) + ',' + Num(l.db, "%.6f") +
                   "\r\n";
        }
    }
    return out;
}

std::string AudacityLabels(const RecordingResult& r) {
    std::string out;
    for (const Detection& d : r.detections) {
        const Span s = DetectionSpan(r, d);
        out += Num(s.begin, "%.6f") + '\t' + Num(s.end, "%.6f") + '\t' +
               TsvField(r.start ? TimeAt(r, s.begin) : BaseName(d.clip)) + '\n';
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
        if (!r.absPath.empty() && !fs::exists(r.absPath, ec) && !ec) {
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

    const fs::path d(outdir);
    bool ok = report.problems.empty();
    auto write = [&](const char* name, const std::string& content) {
        const std::string path = (d / name).string();
        std::string error;
        if (WriteFileAtomic(path, content, &error)) return;
        // No stale table may stay behind looking current.
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) fs::remove(path, ec);
        report.problems.push_back(std::string("cannot write ") + name + ": " + error);
        ok = false;
    };
    write("detections.csv", DetectionsCsv(results));
    write("detections.selections.txt", SelectionTable(results));
    write("levels.csv", LevelsCsv(results));

    std::vector<ReviewDetection> detections;
    std::vector<ReviewLevel> levels;
    for (const RecordingResult& r : results) {
        if (!r.Usable()) continue;
        for (const Detection& det : r.detections) {
            const Span s = DetectionSpan(r, det);
            ReviewDetection v;
            v.recording = r.recording;
            v.clip = det.clip;
            v.begin_s = s.begin;
            v.end_s = s.end;
            v.begin_time = TimeAt(r, s.begin);
            v.end_time = TimeAt(r, s.end);
            v.low_hz = facts::kBandLowHz;
            v.high_hz = facts::kBandHighHz;
            v.csvRow = DetectionCsvRow(r, det);
            detections.push_back(std::move(v));
        }
        for (const LevelLine& l : r.levels) {
            ReviewLevel v;
            v.recording = r.recording;
            v.offset_s = LevelOffsetSeconds(l.line);
            v.time = TimeAt(r, v.offset_s);
            v.level_db = l.db;
            levels.push_back(std::move(v));
        }
    }
    ReviewPageOptions options;
    options.csvHeader = kDetectionsHeader;
    options.warnings = &report.pictures;
    options.stop = extra.stop;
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
