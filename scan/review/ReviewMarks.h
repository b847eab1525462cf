// Review marks kept in files: OUTDIR/review.csv, written by the review
// server one whole line per mark (append only; the last mark of a clip
// wins), and any review file a reviewer exported from the page.
//
//   clip,mark,reviewer,time
//   clips/site/x.wav/+0000012.345s.wav,call,alice,2026-06-02T08:15:00.123Z
//
// mark is call, not_call, unsure or empty (a mark taken back).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace qv::scan {

inline constexpr const char* kReviewFileName = "review.csv";
inline constexpr const char* kReviewHeader = "clip,mark,reviewer,time";

struct ReviewMark {
    std::string clip;      // relative to the output folder, '/' separated
    std::string mark;      // call, not_call, unsure; empty: taken back
    std::string reviewer;
    std::string time;      // ISO 8601 UTC; empty in a page's export
};

bool IsReviewMark(const std::string& mark);

// The lines of a review file in file order. Reads review.csv (clip, mark,
// reviewer, time) and the page's export (detections.csv's columns plus
// review). A line cut short by a crash (no line end) or that does not parse
// is passed over and counted in *skipped. False, with a reason, when the
// header names neither form.
bool ParseReviewFile(const std::string& text, std::vector<ReviewMark>& marks, size_t* skipped,
                     std::string* error);

// One line of review.csv, with its line end.
std::string ReviewLine(const ReviewMark& m);

// The mark that stands for each clip: files in the order given, lines in
// file order, the last one wins; taken-back marks leave the clip unmarked.
// Marks with a time are ordered by it across files, so two reviewers' files
// give the same answer in any order.
std::map<std::string, ReviewMark> LatestMarks(const std::vector<std::vector<ReviewMark>>& files);

// Appends one mark to path as a single write (a kill leaves the line whole
// or absent), made durable before it returns; writes the header first when
// the file is new, and starts a new line when a crash left the last one cut.
bool AppendReviewMark(const std::string& path, const ReviewMark& mark, std::string* error);

}  // namespace qv::scan
