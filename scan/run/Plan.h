// Which recordings a run scans, and why: new ones, failed ones, and those
// whose file or options changed since their result was made; the largest
// first.
#pragma once

#include <string>
#include <vector>

#include "scan/core/Result.h"
#include "scan/run/Inputs.h"
#include "scan/run/ScanOptions.h"
#include "scan/worker/Worker.h"

namespace qv::scan {

class ResultStore;

struct Planned {
    Recording rec;
    std::string zone;  // the zone its names are read in: its site's, else --timezone
    FileIdentity file;
    bool haveFile = false;
    std::vector<std::string> notes;
};

struct Plan {
    std::vector<Planned> todo;
    size_t alreadyDone = 0;
    size_t changed = 0;
    std::vector<std::string> partialDone;  // skipped as done, but only partly readable
};

// Keys unique in this scan and among the results already there. A
// recording keeps the key of its earlier result however it is reached now
// (another input, a path spelled differently); a key whose result belongs
// to another recording is not taken.
void AssignKeys(std::vector<Recording>& recordings, ResultStore& store);

// The recordings marked mine, less those the store holds a usable result
// of made from the same file with the same options (unless forced).
Plan MakePlan(const std::vector<Recording>& recordings, const std::vector<bool>& mine, const ResultStore& store,
              const ScanOptions& options);

// The task a planned recording is handed to a worker as, its clips to be
// made in clipDir. The worker reports progress on its own channel
// (task.progressFd stays unset here).
WorkerTask MakeTask(const Planned& p, const ScanOptions& options, const std::string& clipDir);

}  // namespace qv::scan
