// What a scan or a merge says at its end on the error stream.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "scan/rebuild/Rebuild.h"
#include "scan/run/Committer.h"
#include "scan/run/Inputs.h"
#include "scan/run/Plan.h"

namespace qv::scan {

// Each line as a message of its own: "quelvarn5-scan: line".
void PrintEach(std::FILE* err, const std::vector<std::string>& lines);
// The recordings a prune removed, as gone.
void PrintPruned(const std::vector<std::string>& pruned, std::FILE* err);

// "N what:" and the items, one a line; nothing when there are none.
void PrintList(std::FILE* err, const char* what, const std::vector<std::string>& items);

// The rebuild's problems, pictures not made and recordings gone; returns ok.
bool ReportRebuild(const RebuildReport& report, bool ok, std::FILE* err);

// The figures of the run (unless quiet), then what failed, was read in
// part or was skipped.
void PrintSummary(const ScanOptions& options, const FoundInputs& found, const Plan& plan, const RunTally& tally,
                  double elapsed, std::FILE* err);

}  // namespace qv::scan
