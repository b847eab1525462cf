// The result of one recording, kept as one file in OUTDIR/results/: the
// scan's journal. A recording counts as scanned exactly when its result
// file is there; the tables are always rebuilt from these files.
#pragma once

#include <string>
#include <vector>

#include "scan/core/Result.h"

namespace qv::scan {

std::string SerializeResult(const RecordingResult& r);
bool ParseResult(const std::string& text, RecordingResult& r);

// Every result under outdir/results, sorted by recording path (then key).
// Files that cannot be read or parsed are named in problems.
std::vector<RecordingResult> LoadResults(const std::string& outdir, std::vector<std::string>* problems);

}  // namespace qv::scan
