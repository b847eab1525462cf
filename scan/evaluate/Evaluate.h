// How well the detections agree with calls a person marked (the truth):
// precision and recall per recording, site and overall, and presence per
// night; and, without any truth, the precision that review marks give.
//
// Truth files:
//   - Raven selection tables (tab-separated, a header line). Begin Time (s)
//     and End Time (s) are read; a Selection number counts once, however many
//     views (Waveform 1, Spectrogram 1) repeat it. With a Begin Path or a
//     Begin File column each row names its recording and the call lies from
//     File Offset (s) for End - Begin seconds (Begin Time of a table made
//     over a file list runs across the files). Without them the table is one
//     recording's, named by the table's file name, and the times are its own.
//   - Audacity label files: start<TAB>end<TAB>label, one file per recording
//     named after it; the spectral lines below a label (a line starting with
//     a backslash or a tab) are passed over.
//   A per-recording file is named <stem>.Table.N.selections.txt,
//   <stem>.selections.txt, <stem>.labels.txt or <stem>.txt, where the stem is
//   the recording's file name without its extension.
//
// Which recording: a Begin Path is the recording at that canonical path,
// else the scanned recording sharing the most trailing path components with
// it (at least the file name; a table made on another machine); a Begin File
// or a per-recording file is the recording of that file name. A name two
// scanned recordings share is an error naming both.
//
// Matching: a detection (its span in the tables) and a true call match
// when their spans overlap by more than 0 s; ends that only touch do not.
// Each true call matches at most one detection and each detection at most
// one true call: of all overlapping pairs the one with the largest overlap
// is taken first, ties going to the pair whose true call begins earlier,
// then whose detection begins earlier; pairs with a detection or call
// already taken are passed over. tp = pairs taken, fp = detections left
// over, fn = true calls left over; precision tp/(tp+fp), recall tp/(tp+fn),
// f1 2tp/(2tp+fp+fn), each empty when its denominator is 0. A point label
// (start = end) overlaps nothing and always counts as missed.
//
// Rows with a threshold T count the detections that the tables would list
// with --min-score T (score >= T, or not scored), matched anew: a detection
// left out can free a true call for another one.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scan/journal/ResultFile.h"
#include "scan/review/ReviewMarks.h"
#include "scan/tables/Tables.h"

namespace qv::scan {

inline constexpr const char* kEvaluationHeader = "level,name,threshold,tp,fp,fn,precision,recall,f1";
inline constexpr const char* kEvaluationNightsHeader = "site,night,true_calls,detections,tp,present,detected";
inline constexpr const char* kReviewPrecisionHeader = "site,reviewed,call,not_call,unsure,precision,low95,high95";

// One true call as a truth file gives it.
struct TruthCall {
    std::string path;  // Begin Path as written; empty when not given
    std::string file;  // Begin File; empty when not given
    double begin = 0;  // seconds in the recording
    double end = 0;
    int line = 0;      // of the truth file, for messages
};

struct TruthFile {
    std::string name;  // as given, for messages
    // A per-recording file: the stem its name gives; empty when its rows
    // name their recordings (then every call has a path or a file).
    std::string stem;
    std::vector<TruthCall> calls;
    size_t pointLabels = 0;  // calls with start = end: they can match nothing
};

// The stem a per-recording truth file's name gives ("x.Table.1.selections.txt",
// "x.selections.txt", "x.labels.txt", "x.txt" -> "x"); the folders are dropped.
std::string TruthStem(const std::string& fileName);

// Reads a Raven selection table (a header naming Begin Time (s)) or else
// Audacity labels. False, with "NAME: line N: why" in *error, when any line
// is damaged: a bad or non-finite number, a negative time, end before
// begin, too few fields, a repeated Selection with other times. Any bytes
// are safe.
bool ParseTruthFile(const std::string& name, std::string_view text, TruthFile& out, std::string* error);

// The scanned recording a truth names: found is its index into results,
// empty when nothing matches. False, naming the candidates in *error, when
// the name fits more than one.
bool FindRecordingByPath(const std::vector<RecordingResult>& results, const std::string& path,
                         std::optional<size_t>& found, std::string* error);
bool FindRecordingByFile(const std::vector<RecordingResult>& results, const std::string& fileName,
                         std::optional<size_t>& found, std::string* error);
bool FindRecordingByStem(const std::vector<RecordingResult>& results, const std::string& stem,
                         std::optional<size_t>& found, std::string* error);

// The pairs (detection index, call index) the matching rule above takes.
std::vector<std::pair<size_t, size_t>> MatchSpans(const std::vector<Span>& detections, const std::vector<Span>& calls);

struct MatchCounts {
    int64_t tp = 0, fp = 0, fn = 0;
    MatchCounts& operator+=(const MatchCounts& o) {
        tp += o.tp;
        fp += o.fp;
        fn += o.fn;
        return *this;
    }
};

// A recording with its truth.
struct EvaluatedRecording {
    const RecordingResult* result = nullptr;
    std::vector<Span> calls;  // true calls, seconds in the recording
};

struct EvaluationTables {
    std::string csv;     // evaluation.csv
    std::string nights;  // evaluation_nights.csv
    MatchCounts overall;  // all listed detections
    // Nights with a start time: with a true call; of those, with a detection;
    // with a detection but no true call.
    size_t nightsPresent = 0, nightsPresentDetected = 0, nightsDetectedOnly = 0;
    size_t recordingsWithoutStart = 0;  // their calls are in the row with an empty night
};

// evaluation.csv: the rows over all listed detections, then, when any
// detection is scored, the same at thresholds 0.00, 0.05, ... 0.95; each
// block is the recordings, then the sites, then the overall row (name all).
// evaluation_nights.csv: per site and night the recordings cover, the true
// calls, the listed detections and the pairs (by the night of the true
// call); present = a true call that night, detected = a detection that
// night, as occupancy.csv counts a night detected.
EvaluationTables BuildEvaluation(const std::vector<EvaluatedRecording>& recordings, const TableOptions& options);

// A row of evaluation.csv; NaN for an empty cell.
struct EvaluationRow {
    std::string level;  // recording, site or overall
    std::string name;
    double threshold = std::numeric_limits<double>::quiet_NaN();
    int64_t tp = 0, fp = 0, fn = 0;
    double precision = std::numeric_limits<double>::quiet_NaN();
    double recall = std::numeric_limits<double>::quiet_NaN();
    double f1 = std::numeric_limits<double>::quiet_NaN();
};

// False (rows left empty), with "line N: why" in *error, unless the text is
// an evaluation.csv whole.
bool ParseEvaluationCsv(const std::string& text, std::vector<EvaluationRow>& rows, std::string* error);

// The 95 % Wilson score interval of k successes in n; NaN both when n is 0.
struct Interval {
    double low = 0, high = 0;
};
Interval Wilson(int64_t k, int64_t n);

// Per site, then overall (site all): of the listed detections, how many
// bear a review mark and of which kind; precision = call / (call +
// not_call) with its Wilson interval, empty when no call or not_call mark.
// Marks are looked up by the clip their detection has now (ResolveMarks).
std::string ReviewPrecisionCsv(const std::vector<RecordingResult>& results,
                               const std::map<std::string, ReviewMark>& latestMarks, const TableOptions& options);

// What --evaluate has to say, for the caller to print.
struct EvaluationRun {
    // For standard error, in order (each one line, without its end): damaged
    // results, truth refused or left out, recordings without truth, tables
    // not written.
    std::vector<std::string> messages;
    // For standard output: the overall row, the nights, what was left out.
    std::vector<std::string> summary;
    // False when a truth file was refused, named a recording not scanned, a
    // result is damaged or a table could not be written (exit status 1).
    bool whole = true;
};

// --evaluate: reads the truth files (a folder stands for every .txt file
// below it) and writes evaluation.csv and evaluation_nights.csv in outdir.
// False, with the reason in *error, when outdir holds no results or no
// truth file is given (exit status 2); run then holds nothing.
bool EvaluateScan(const std::string& outdir, const std::vector<std::string>& truthFiles, const TableOptions& options,
                  EvaluationRun& run, std::string* error);

}  // namespace qv::scan
