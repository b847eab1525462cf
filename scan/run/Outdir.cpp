#include "scan/run/Outdir.h"

#include <chrono>
#include <vector>

#include "platform/HostProcess.h"
#include "scan/core/Files.h"
#include "scan/journal/ResultStore.h"

namespace fs = std::filesystem;

namespace qv::scan {

void RemoveOurs(const fs::path& dir, const fs::path& trashRoot) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return;
    fs::create_directories(trashRoot, ec);
    const fs::path trash = trashRoot / ("old-" + std::to_string(host::ProcessId()) + "-" +
                                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    if (fs::rename(dir, trash, ec); ec) {
        RemoveTree(dir);
        return;
    }
    RemoveTree(trash);
}

bool OutdirLock::Acquire(const std::string& outdir, std::string* error, const Shard* shard) {
    const std::string path = outdir + "/.lock";
    switch (lock_.Take(path, shard != nullptr, error)) {
        case host::FileLock::Result::kHeld: break;
        case host::FileLock::Result::kBusy:
            return Fail(error, "another scan is writing to " + outdir + " (lock " + path + " is held); wait for it to end");
        case host::FileLock::Result::kFailed: return false;
    }
    if (shard) {
        const std::string own = outdir + "/.lock." + ShardTag(*shard);
        switch (shardLock_.Take(own, false, error)) {
            case host::FileLock::Result::kHeld: break;
            case host::FileLock::Result::kBusy:
                return Fail(error, "shard " + std::to_string(shard->index) + " of " + std::to_string(shard->count) +
                                       " is already running in " + outdir + " (lock " + own + " is held)");
            case host::FileLock::Result::kFailed: return false;
        }
    }
    return true;
}

bool IsTemporaryName(const std::string& name) {
    const size_t at = name.rfind(".tmp");
    if (at == std::string::npos || at == 0 || at + 4 == name.size()) return false;
    return name.find_first_not_of("0123456789", at + 4) == std::string::npos;
}

void RemoveStaleTemporaries(const fs::path& out) {
    std::error_code ec;
    std::vector<fs::path> stale;
    for (auto it = fs::directory_iterator(out, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code e;
        if (it->is_regular_file(e) && IsTemporaryName(host::PathText(it->path().filename()))) {
            stale.push_back(it->path());
        }
    }
    for (const char* sub : {"results", "clips"}) {
        const fs::path dir = out / sub;
        if (!fs::is_directory(dir, ec)) continue;
        auto it = fs::recursive_directory_iterator(dir, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code e;
            if (it->is_regular_file(e) && IsTemporaryName(host::PathText(it->path().filename()))) {
                stale.push_back(it->path());
            }
        }
    }
    for (const fs::path& p : stale) fs::remove(p, ec);
}

bool PrepareOutdir(const std::string& outdir, OutdirLock& lock, const Shard* shard, std::string* error) {
    std::error_code ec;
    fs::create_directories(host::FsPath(outdir), ec);
    if (ec || !fs::is_directory(host::FsPath(outdir), ec)) {
        return Fail(error, "cannot create output folder " + outdir + (ec ? ": " + ec.message() : std::string()));
    }
    if (!lock.Acquire(outdir, error, shard)) return false;
    // Work folders and half-made temporaries are ours and never final. A
    // shard clears only its own: the other shards may be running.
    RemoveTree(WorkRoot(host::FsPath(outdir), shard));
    if (!shard) RemoveStaleTemporaries(outdir);
    return true;
}

fs::path WorkRoot(const fs::path& out, const Shard* shard) {
    return shard ? out / ".work" / ShardTag(*shard) : out / ".work";
}

std::vector<std::string> Prune(const fs::path& out, ResultStore& store) {
    std::vector<std::string> pruned;
    // A copy: the store changes as results go.
    const std::vector<RecordingResult> results = store.Sorted();
    for (const RecordingResult& r : results) {
        std::error_code ec;
        if (r.absPath.empty() || fs::exists(host::FsPath(r.absPath), ec) || ec) continue;
        RemoveOurs(out / "clips" / host::FsPath(r.key), out / ".work");
        fs::remove(out / "results" / host::FsPath(r.key + ".tsv"), ec);
        if (!ec) store.Remove(r.key);  // else still there for the rebuild to find
        pruned.push_back(r.absPath);
    }
    RemoveTree(out / ".work");
    return pruned;
}

}  // namespace qv::scan
