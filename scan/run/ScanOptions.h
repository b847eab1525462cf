// What a scan is asked to do: its inputs, output folder and every option
// that shapes it, and the seams a caller may put in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/HostProcess.h"
#include "scan/core/Placement.h"
#include "scan/core/Result.h"
#include "scan/journal/Shard.h"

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

}  // namespace qv::scan
