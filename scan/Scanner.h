// The season scan: finds the recordings, runs each in a worker process of
// its own (a few at once), commits each finished recording as a whole and
// rebuilds the combined tables from the per-recording results.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "scan/Shard.h"

namespace qv::scan {

struct ScanOptions {
    std::vector<std::string> inputs;
    std::string outdir;
    int jobs = 0;  // 0: the number of cores
    int channel = 0;
    std::string timeZone = "UTC";
    bool timestamps = true;
    bool force = false;
    bool quiet = false;
    std::string workerExe = "/proc/self/exe";
    // Scan only this part of the recordings and leave the combined tables
    // to --merge.
    std::optional<Shard> shard;
};

struct Recording {
    std::string given;  // the path as given: INPUT joined with the path below it
    std::string abs;
    std::string key;    // path below INPUT without extension; unique in the scan
    unsigned long long bytes = 0;
};

// Audio by extension (wav, wave, flac, ogg, aif, aiff, w64, rf64; any case)
// or by the first bytes of the file.
bool LooksLikeAudio(const std::string& path);

// Every recording under the inputs, in order: inputs as given, each folder
// in sorted order; hidden entries and the output folder skipped. Inputs that
// do not exist are named in `problems`.
std::vector<Recording> FindRecordings(const std::vector<std::string>& inputs, const std::string& outdir,
                                      std::vector<std::string>& problems);

// Exit status: 0 all scanned, 1 some failed, 130/143 stopped by a signal.
int RunScan(const ScanOptions& options, std::FILE* err);

// Rebuilds the tables of outdir from its results; with shards, first copies
// the shards' results and clips into outdir.
int RunMerge(const std::string& outdir, const std::vector<std::string>& shards, bool quiet, std::FILE* err);

}  // namespace qv::scan
