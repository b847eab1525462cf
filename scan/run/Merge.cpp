#include "scan/run/Merge.h"

#include <vector>

#include "platform/HostIo.h"
#include "scan/core/Files.h"
#include "scan/core/StartTime.h"
#include "scan/journal/ResultFile.h"
#include "scan/journal/ResultStore.h"
#include "scan/run/Outdir.h"

namespace fs = std::filesystem;

namespace qv::scan {

namespace {

// The clips out holds of r's key are replaced only once r's are copied
// whole: a copy that fails leaves the result out holds with its own.
// stays: where that result came from, when there is one.
bool CopyClips(const std::string& shard, const RecordingResult& r, const fs::path& out, size_t merged,
               const std::string& stays, std::vector<std::string>& problems) {
    std::error_code ec;
    const fs::path dest = out / "clips" / host::FsPath(r.key);
    const fs::path tmp = out / ".work" / ("merge-" + std::to_string(merged));
    fs::create_directories(tmp.parent_path(), ec);
    if (!r.Usable() || !fs::exists(host::FsPath(shard) / "clips" / host::FsPath(r.key), ec)) {
        RemoveOurs(dest, out / ".work");
        return true;
    }
    // What a copy that failed before left under the name is not this one's.
    RemoveTree(tmp);
    fs::copy(host::FsPath(shard) / "clips" / host::FsPath(r.key), tmp, fs::copy_options::recursive, ec);
    // A copy cut short is no copy: the folder made next would clear its error.
    if (!ec) {
        RemoveOurs(dest, out / ".work");
        fs::create_directories(dest.parent_path(), ec);
    }
    if (!ec) fs::rename(tmp, dest, ec);
    if (!ec) return true;
    problems.push_back("cannot copy the clips of " + r.recording + ": " + ec.message() +
                       (stays.empty() ? "" : "; the result from " + stays + " stays"));
    return false;
}

// Where the result out holds of key came from.
std::string HeldFrom(const MergeProgress& progress, const std::string& key, const fs::path& out) {
    const auto from = progress.from.find(key);
    return from != progress.from.end() ? from->second : host::PathText(out);
}

// The state of the file as any machine sees it: another machine sees the
// same file under another device and inode.
bool SameState(const FileIdentity& a, const FileIdentity& b) {
    return a.size == b.size && a.mtimeNs == b.mtimeNs && a.hash == b.hash;
}

// The same result in substance: what scans of one state of the file under
// the same options make, whatever each run's own figures and history.
bool SameResult(RecordingResult a, RecordingResult b) {
    for (RecordingResult* r : {&a, &b}) {
        r->recording.clear();
        r->runSeconds = 0;
        r->peakKiB = 0;
        r->notes.clear();
        r->file.device = r->file.inode = 0;
    }
    return SerializeResult(a) == SerializeResult(b);
}

bool MadeFrom(const RecordingResult& r, const FileIdentity& now) { return r.haveFile && SameState(r.file, now); }

std::string ModifiedAt(const FileIdentity& f) { return IsoTime(f.mtimeNs / 1000); }

// Neither result is of the file as it is now: the later state of it wins.
MergeChoice ByModification(const RecordingResult& held, const RecordingResult& offered, std::string why) {
    if (!held.haveFile || !offered.haveFile) return {MergeChoice::kUndecided, why + "; one records no file identity"};
    if (held.file.mtimeNs == offered.file.mtimeNs) {
        return {MergeChoice::kUndecided, why + "; both record the same modification time of it"};
    }
    const bool heldLater = held.file.mtimeNs > offered.file.mtimeNs;
    const FileIdentity& later = heldLater ? held.file : offered.file;
    const FileIdentity& earlier = heldLater ? offered.file : held.file;
    return {heldLater ? MergeChoice::kHeld : MergeChoice::kOffered,
            why + "; the one made from it as modified later (" + ModifiedAt(later) + ", the other " +
                ModifiedAt(earlier) + ")"};
}

}  // namespace

MergeChoice ChooseResult(const RecordingResult& held, const RecordingResult& offered, const FileIdentity* now,
                         const std::string& nowError) {
    if (!now) return ByModification(held, offered, "the file cannot be read now (" + nowError + ")");
    const bool heldNow = MadeFrom(held, *now), offeredNow = MadeFrom(offered, *now);
    if (heldNow && offeredNow) return {MergeChoice::kUndecided, "both were made from the file as it is now"};
    if (heldNow || offeredNow) {
        const RecordingResult& other = heldNow ? offered : held;
        return {heldNow ? MergeChoice::kHeld : MergeChoice::kOffered,
                "the one made from the file as it is now; the other " +
                    (other.haveFile ? "from it as it was before (" + IdentityChange(other.file, *now) + ")"
                                    : std::string("records no file identity"))};
    }
    MergeChoice c = ByModification(held, offered, "neither was made from the file as it is now");
    if (c.which != MergeChoice::kUndecided) c.why += "; the next scan scans it again";
    return c;
}

namespace {

// Whether the result offered by shard is to be copied over the one out
// holds of the same recording; what was decided is named in problems.
// False when it cannot be decided.
bool TakeOffered(const std::string& shard, const fs::path& out, const RecordingResult& held,
                 const RecordingResult& offered, const MergeProgress& progress, bool& take,
                 std::vector<std::string>& problems) {
    take = true;
    if (SameResult(held, offered)) return true;
    FileIdentity now;
    std::string nowError;
    const bool haveNow = ReadFileIdentity(offered.absPath, now, &nowError);
    const MergeChoice c = ChooseResult(held, offered, haveNow ? &now : nullptr, nowError);
    const std::string heldFrom = HeldFrom(progress, held.key, out);
    const std::string both = offered.recording + ": different results in " + heldFrom + " and " + shard;
    if (c.which == MergeChoice::kUndecided) {
        take = false;
        problems.push_back(both + ", and nothing tells which is of the file as it is: " + c.why + "; kept " +
                           heldFrom + "'s, " + shard + "'s not merged");
        return false;
    }
    take = c.which == MergeChoice::kOffered;
    problems.push_back(both + "; kept " + (take ? shard : heldFrom) + "'s: " + c.why);
    return true;
}

}  // namespace

bool MergeShard(const std::string& shard, const fs::path& out, ResultStore& store, MergeProgress& progress,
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
        } else if (mine) {
            bool take = true;
            if (!TakeOffered(shard, out, *mine, r, progress, take, problems)) ok = false;
            if (!take) continue;
        }
        const std::string stays = store.Find(r.key) ? HeldFrom(progress, r.key, out) : std::string();
        if (!CopyClips(shard, r, out, progress.merged, stays, problems)) {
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
        progress.from[r.key] = shard;
        ++progress.merged;
    }
    for (const std::string& p : unread) {
        problems.push_back(shard + ": " + p);
        ok = false;
    }
    return ok;
}

}  // namespace qv::scan
