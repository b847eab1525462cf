// Bringing the results and clips of a shard's folder into the merged one.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "scan/core/Result.h"

namespace qv::scan {

class ResultStore;

// What the merge has done so far, over all the folders it was given.
struct MergeProgress {
    size_t merged = 0;  // results copied in
    // The folder each result copied in came from, by key; a result of out
    // not named here was there before the merge.
    std::map<std::string, std::string> from;
};

// Which of two different results of one recording stands for it.
struct MergeChoice {
    enum Which { kHeld, kOffered, kUndecided } which = kUndecided;
    std::string why;  // for the user: how it was told, or why it could not be
};

// The result made from the file as it is now (now: its identity read from
// the disk, null when it cannot be read, nowError saying why) wins; else
// the one made from the state of the file modified later. Results record
// no time of their own scan (a result file's own time is that of its last
// copy), so a file's modification time is all that orders two scans.
MergeChoice ChooseResult(const RecordingResult& held, const RecordingResult& offered, const FileIdentity* now,
                         const std::string& nowError);

// Copies every result of the folder shard (with its clips: first, under a
// temporary name, then the result that makes them count) into out, whose
// journal the store holds and is kept as the disk is. A result whose key
// belongs to another recording in out is not copied. Where out already
// holds a different result of the same recording, ChooseResult decides;
// each such conflict is named in problems, whichever was kept. False when
// anything was left out undecided or could not be read, each named in
// problems.
bool MergeShard(const std::string& shard, const std::filesystem::path& out, ResultStore& store,
                MergeProgress& progress, std::vector<std::string>& problems);

}  // namespace qv::scan
