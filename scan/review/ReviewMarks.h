// Review marks kept in files: OUTDIR/review.csv, written by the review
// server one whole line per mark (append only), and any review file a
// reviewer exported from the page.
//
//   clip,mark,reviewer,time,recording,sample,file
//   clips/site/x/20260601T220002.000Z.wav,call,alice,2026-06-02T08:15:00.123Z,/data/site/x.wav,44100,88244:9c1e...
//
// mark is call, not_call, unsure or empty (a mark taken back). recording,
// sample and file are the detection's key (its recording's canonical path,
// its first sample, the recording's size and content hash): a mark follows
// its detection when a rerun renames the clip. Lines of an older version
// have the first four fields only and are matched by clip name.
//
// Every line of the server's file is one physical line: in a keyed line the
// clip and recording have '%', CR and LF written as %25, %0D and %0A, so a
// line cut short by a power cut never runs into the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scan/core/Result.h"

namespace qv::scan {

inline constexpr const char* kReviewFileName = "review.csv";
inline constexpr const char* kReviewHeader = "clip,mark,reviewer,time,recording,sample,file";
// The header of files written before marks carried their detection's key.
inline constexpr const char* kReviewHeaderUnkeyed = "clip,mark,reviewer,time";

struct ReviewMark {
    std::string clip;      // relative to the output folder, '/' separated
    std::string mark;      // call, not_call, unsure; empty: taken back
    std::string reviewer;
    std::string time;      // ISO 8601 UTC; empty in a page's export
    // The detection's key; absent (no sample) in an older line or an export.
    std::string recording{};          // canonical path of the recording
    std::optional<int64_t> sample{};  // Detection::firstSample
    std::string file{};               // "size:hash" of the recording, "-" when unknown
    // An export's row: its recording as detections.csv names it and the
    // clip's begin_s, which find the detection when the clip was renamed.
    std::string rowRecording{};
    std::optional<double> rowBegin{};

    bool Keyed() const { return sample.has_value(); }
};

bool IsReviewMark(const std::string& mark);

// The lines of a review file in file order. Reads review.csv (clip, mark,
// reviewer, time, and the key when there is one) and the page's export
// (detections.csv's columns plus review, where an empty review is no mark
// at all). Each line stands alone: a line cut short by a crash, or one that
// does not parse, is passed over and counted in *skipped, and reading goes
// on at the next line. False, with a reason, when the header names neither
// form.
bool ParseReviewFile(const std::string& text, std::vector<ReviewMark>& marks, size_t* skipped,
                     std::string* error);

// One line of review.csv, with its line end; never more than one physical line.
std::string ReviewLine(const ReviewMark& m);

// '%XX' decoded; false when a '%' is not followed by two hex digits.
bool PercentDecode(const std::string& text, std::string& out);

// The detections of a scan's results, found by a mark's key or clip.
struct KnownDetection {
    std::string clip;
    std::string recording;
    int64_t sample = 0;
    std::string file;
};
class DetectionIndex {
public:
    DetectionIndex() = default;
    explicit DetectionIndex(const std::vector<RecordingResult>& results);
    // A keyed mark by its recording's path and sample, else by the
    // recording's content (moved since) and sample; an export's row by its
    // recording and begin, else by clip; an older line by clip.
    const KnownDetection* Find(const ReviewMark& m) const;
    const KnownDetection* ByClip(const std::string& clip) const;

private:
    std::vector<KnownDetection> all_;
    std::map<std::string, size_t> byClip_;
    std::map<std::pair<std::string, int64_t>, size_t> byPath_;
    std::map<std::pair<std::string, int64_t>, size_t> byFile_;  // SIZE_MAX: two recordings hold the same
    std::map<std::pair<std::string, int64_t>, size_t> byShown_;  // as detections.csv names the recording
    const KnownDetection* ByRow(const ReviewMark& m) const;
};
// m with d's clip and key.
ReviewMark KeyedMark(ReviewMark m, const KnownDetection& d);

// One review file as read, by the name it is told by.
struct ReviewFileMarks {
    std::string name;
    std::vector<ReviewMark> marks;
    bool own = false;  // OUTDIR/review.csv: its older lines are carried over
};

// What the review files say of a scan's detections.
struct StandingMarks {
    // The mark standing for each detection, by its clip now; taken-back
    // marks leave it out.
    std::map<std::string, ReviewMark> byClip;
    // Marks whose detection no longer exists ("clip: mark by reviewer at time (file)").
    std::vector<std::string> orphaned;
    // Detections two files mark differently: settled by the marks' times
    // (the later, or the timed one, stands), or not (untimed marks of two
    // files; the later file's stands).
    std::vector<std::string> settled, unsettled;
    // The own file's older lines matched by clip name, with their key: to
    // be appended so that they follow their detection from now on.
    std::vector<ReviewMark> carry;
};

// Within a file and between files a mark with a later time beats one with
// an earlier time, a timed mark beats an untimed one, and otherwise the
// later line (of the later file) wins.
StandingMarks ResolveMarks(const std::vector<ReviewFileMarks>& files, const DetectionIndex& index);

// The same rule by clip name alone, with no scan to match against.
std::map<std::string, ReviewMark> LatestMarks(const std::vector<std::vector<ReviewMark>>& files);

// Appends one mark to path as a single write (a kill leaves the line whole
// or absent), made durable before it returns; writes the header first when
// the file is new, and starts a new line when a crash left the last one cut.
bool AppendReviewMark(const std::string& path, const ReviewMark& mark, std::string* error);
// The same for several marks in one write.
bool AppendReviewMarks(const std::string& path, const std::vector<ReviewMark>& marks, std::string* error);

}  // namespace qv::scan
