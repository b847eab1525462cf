// The season scan: finds the recordings, runs each in a worker process of
// its own (a few at once), commits each finished recording as a whole and
// rebuilds the combined tables from the per-recording results. Its parts:
// Outdir (lock, leftovers, prune), Plan (what to scan), Dispatch with a
// TaskRunner (ProcessRunner: the workers), Committer, Progress.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/HostProcess.h"
#include "scan/run/Inputs.h"
#include "scan/journal/Shard.h"
#include "scan/tables/Tables.h"

namespace qv::scan {

class TaskRunner;
class Progress;

struct ScanOptions {
    std::vector<std::string> inputs;
    std::string outdir;
    int jobs = 0;  // 0: the number of cores
    int channel = 0;
    std::string timeZone = "UTC";
    bool timeZoneGiven = false;  // --timezone was given (UTC by default otherwise)
    bool timestamps = true;
    bool force = false;
    bool prune = false;  // remove the results and clips of recordings that are gone
    bool quiet = false;
    std::string workerExe = host::OwnExecutable();
    // A program put before the worker's path (QUELVARN5_WORKER_LAUNCHER), for
    // a build that runs under an emulator: an ARM scanner under qemu-user
    // cannot start an ARM worker by itself.
    std::string workerLauncher;
    // Scan only this part of the recordings and leave the combined tables
    // to --merge.
    std::optional<Shard> shard;
    TableOptions tables;  // --min-score, --sites, --site-depth
    // What runs the recordings and what the user is told as the scan goes;
    // null: the scan's own (worker processes, the terminal's line on err).
    TaskRunner* runner = nullptr;
    Progress* progress = nullptr;
};

// The options that shape a recording's result, with the zone its names are
// read in (its site's, else --timezone): a result made with others is out
// of date.
ResultOptions OptionsFor(const ScanOptions& options, const std::string& zone);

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
