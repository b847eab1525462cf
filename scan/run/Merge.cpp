#include "scan/run/Merge.h"

#include <vector>

#include "platform/HostIo.h"
#include "scan/core/Files.h"
#include "scan/journal/ResultFile.h"
#include "scan/journal/ResultStore.h"
#include "scan/run/Outdir.h"

namespace fs = std::filesystem;

namespace qv::scan {

namespace {

bool CopyClips(const std::string& shard, const RecordingResult& r, const fs::path& out, size_t merged,
               std::vector<std::string>& problems) {
    std::error_code ec;
    const fs::path dest = out / "clips" / host::FsPath(r.key);
    const fs::path tmp = out / ".work" / ("merge-" + std::to_string(merged));
    RemoveOurs(dest, out / ".work");
    fs::create_directories(tmp.parent_path(), ec);
    if (!r.Usable() || !fs::exists(host::FsPath(shard) / "clips" / host::FsPath(r.key), ec)) return true;
    // What a copy that failed before left under the name is not this one's.
    RemoveTree(tmp);
    fs::copy(host::FsPath(shard) / "clips" / host::FsPath(r.key), tmp, fs::copy_options::recursive, ec);
    // A copy cut short is no copy: the folder made next would clear its error.
    if (!ec) fs::create_directories(dest.parent_path(), ec);
    if (!ec) fs::rename(tmp, dest, ec);
    if (!ec) return true;
    problems.push_back("cannot copy the clips of " + r.recording + ": " + ec.message());
    return false;
}

}  // namespace

bool MergeShard(const std::string& shard, const fs::path& out, ResultStore& store, size_t& merged,
                std::vector<std::string>& problems) {
    bool ok = true;
    std::vector<std::string> unread;
    for (const RecordingResult& r : LoadResults(shard, &unread)) {
        const fs::path resultPath = out / "results" / host::FsPath(r.key + ".tsv");
        if (const RecordingResult* mine = store.Find(r.key); mine && mine->absPath != r.absPath) {
            problems.push_back(shard + ": " + r.recording + " and " + mine->recording + " share the key " + r.key +
                               "; not merged");
            ok = false;
            continue;
        }
        if (!CopyClips(shard, r, out, merged, problems)) {
            ok = false;
            continue;
        }
        std::error_code ec;
        fs::create_directories(resultPath.parent_path(), ec);
        std::string error;
        const std::string text = SerializeResult(r);
        if (!WriteFileAtomic(host::PathText(resultPath), text, &error)) {
            problems.push_back(error);
            ok = false;
            continue;
        }
        store.Put(r.key, text);
        ++merged;
    }
    for (const std::string& p : unread) {
        problems.push_back(shard + ": " + p);
        ok = false;
    }
    return ok;
}

}  // namespace qv::scan
