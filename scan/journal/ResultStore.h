// The journal of an output folder as one run holds it: every result under
// OUTDIR/results read once, then kept as the run writes and removes result
// files, so that planning, merging, pruning and the rebuild all see what
// the disk holds without reading it again.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "scan/core/Result.h"

namespace qv::scan {

// Not locked: one thread at a time (the scan's committer while it runs).
class ResultStore {
public:
    // Reads every result under outdir/results.
    void Load(const std::string& outdir);

    // The result filed as results/KEY.tsv; null when there is none or it is
    // damaged.
    const RecordingResult* Find(const std::string& key) const;
    // Every result, sorted as LoadResults sorts them.
    const std::vector<RecordingResult>& Sorted();
    // What LoadResults would name now: damaged files still there, in the
    // order found, then a folder that could not be read whole.
    std::vector<std::string> Problems() const;

    // results/KEY.tsv was written with text, or removed.
    void Put(const std::string& key, const std::string& text);
    void Remove(const std::string& key);

private:
    std::string NameOf(const std::string& key) const;
    std::string PathOf(const std::string& name) const;
    void Forget(const std::string& name);

    std::string outdir_;
    std::map<std::string, RecordingResult> byName_;  // path below results/ -> its result
    std::vector<std::pair<std::string, std::string>> damaged_;  // path below results/, problem
    std::string folderProblem_;
    std::vector<RecordingResult> sorted_;
    bool sortedValid_ = false;
};

// Every result under outdir/results, sorted by recording path (then key).
// Files that cannot be read or parsed are named in problems, with why.
std::vector<RecordingResult> LoadResults(const std::string& outdir, std::vector<std::string>* problems);

}  // namespace qv::scan
