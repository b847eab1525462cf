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
               std::FILE* err) {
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
    std::fprintf(err, "quelvarn5-scan: cannot copy the clips of %s: %s\n", r.recording.c_str(), ec.message().c_str());
    return false;
}

}  // namespace

bool MergeShard(const std::string& shard, const fs::path& out, ResultStore& store, size_t& merged, std::FILE* err) {
    bool ok = true;
    std::vector<std::string> problems;
    for (const RecordingResult& r : LoadResults(shard, &problems)) {
        const fs::path resultPath = out / "results" / host::FsPath(r.key + ".tsv");
        if (const RecordingResult* mine = store.Find(r.key); mine && mine->absPath != r.absPath) {
            std::fprintf(err, "quelvarn5-scan: %s: %s and %s share the key %s; not merged\n", shard.c_str(),
                         r.recording.c_str(), mine->recording.c_str(), r.key.c_str());
            ok = false;
            continue;
        }
        if (!CopyClips(shard, r, out, merged, err)) {
            ok = false;
            continue;
        }
        std::error_code ec;
        fs::create_directories(resultPath.parent_path(), ec);
        std::string error;
        const std::string text = SerializeResult(r);
        if (!WriteFileAtomic(host::PathText(resultPath), text, &error)) {
            std::fprintf(err, "quelvarn5-scan: %s\n", error.c_str());
            ok = false;
            continue;
        }
        store.Put(r.key, text);
        ++merged;
    }
    for (const std::string& p : problems) {
        std::fprintf(err, "quelvarn5-scan: %s: %s\n", shard.c_str(), p.c_str());
        ok = false;
    }
    return ok;
}

}  // namespace qv::scan
