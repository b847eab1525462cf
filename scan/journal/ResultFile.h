// The result of one recording, kept as one file in OUTDIR/results/: the
// scan's journal. A recording counts as scanned exactly when its result
// file is there; the tables are always rebuilt from these files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scan/core/Result.h"

namespace qv::scan {

// The result file's text (scan/journal/Record.h), and back: false, saying
// why, for a text cut short or damaged; r is then left as it was.
std::string SerializeResult(const RecordingResult& r);
bool ParseResult(std::string_view text, RecordingResult& r, std::string* error = nullptr);

// How the tables name a result file that cannot be read (why: empty when
// the file itself could not be read, else what is wrong in it).
std::string DamagedResult(const std::string& path, const std::string& why);

}  // namespace qv::scan
