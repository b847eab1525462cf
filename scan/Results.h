// The result of one recording, kept as one file in OUTDIR/results/, and the
// combined tables built from all of them. Results are the scan's journal:
// the tables are always rebuilt from them, so they agree with the clips.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::scan {

inline constexpr double kLowHz = 4000.0;
inline constexpr double kHighHz = 5500.0;

struct Detection {
    std::string clip;         // relative to OUTDIR, '/' separated
    int64_t firstSample = 0;  // in the recording, at 22050 Hz (may be < 0: the clip starts before it)
    int64_t lastSample = 0;   // inclusive
    double peak = 0.0;        // largest |sample|, full scale 1
};

struct LevelLine {
    int64_t line = 0;  // n-th line of the run: written at base step n * 9690
    double db = 0.0;
};

struct RecordingResult {
    std::string recording;  // the path as given on the command line
    std::string absPath;
    std::string key;  // recording path below its INPUT, without extension
    bool ok = false;
    std::string reason;  // when failed
    double duration = 0.0;  // seconds, in the file's own rate
    int64_t samples = 0;    // at 22050 Hz, as the detector saw them
    std::optional<int64_t> start;  // UTC microseconds
    std::string startSource;       // "name", "guano" or empty
    std::string format;
    int rate = 0;
    int channels = 0;
    double runSeconds = 0.0;
    long peakKiB = 0;  // the worker's peak resident memory
    std::vector<Detection> detections;
    std::vector<LevelLine> levels;
};

std::string SerializeResult(const RecordingResult& r);
bool ParseResult(const std::string& text, RecordingResult& r);

double SampleSeconds(int64_t sample);
double LevelOffsetSeconds(int64_t line);

// The combined tables, rows in the order of `results`.
std::string DetectionsCsv(const std::vector<RecordingResult>& results);
std::string SelectionTable(const std::vector<RecordingResult>& results);
std::string LevelsCsv(const std::vector<RecordingResult>& results);
std::string ScanLog(const std::vector<RecordingResult>& results);
// One Audacity label track for one recording.
std::string AudacityLabels(const RecordingResult& r);

inline constexpr const char* kSelectionHeader =
    "Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLow Freq (Hz)\tHigh Freq (Hz)\tBegin Path\t"
    "File Offset (s)\tBegin File\tBegin Date Time\tPeak (dBFS)\tClip";
inline constexpr const char* kDetectionsHeader =
    "recording,clip,begin_s,end_s,begin_time,end_time,low_hz,high_hz,peak_dbfs,start_source";

// Files: a whole file under its final name or none (temporary name in the
// same folder, flushed, renamed).
bool WriteFileAtomic(const std::string& path, const std::string& content, std::string& error);
bool ReadWholeFile(const std::string& path, std::string& out);

// Every result under dir/results, sorted by recording path (then key).
std::vector<RecordingResult> LoadResults(const std::string& outdir, std::vector<std::string>* problems);

// Rebuilds detections.csv, detections.selections.txt, levels.csv,
// scan.log and the review page (index.html) in outdir from its results.
bool RebuildTables(const std::string& outdir, std::string& error, std::string* warning = nullptr);

// One line of detections.csv, without its line end.
std::string DetectionCsvRow(const RecordingResult& r, const Detection& d);

}  // namespace qv::scan
