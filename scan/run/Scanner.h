// The season scan: finds the recordings, runs each in a worker process of
// its own (a few at once), commits each finished recording as a whole and
// rebuilds the combined tables from the per-recording results. Its parts:
// Outdir (lock, leftovers, prune), Plan (what to scan), Dispatch with a
// TaskRunner (ProcessRunner: the workers), Committer, Progress.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "scan/run/ScanOptions.h"

namespace qv::scan {

// Exit status: 0 all scanned whole, 1 some failed, partial or skipped (or a
// table not written), 2 bad usage (an input refused), 128+N stopped by
// signal N.
int RunScan(const ScanOptions& options, std::FILE* err);

// Rebuilds the tables of outdir from its results; with shards, first copies
// the shards' results and clips into outdir. 1 when anything is missing,
// damaged or not written.
int RunMerge(const std::string& outdir, const std::vector<std::string>& shards, const ScanOptions& options,
             std::FILE* err);

}  // namespace qv::scan
