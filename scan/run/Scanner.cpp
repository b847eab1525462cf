#include "scan/run/Scanner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "platform/HostIo.h"
#include "platform/HostProcess.h"
#include "platform/HostSignals.h"
#include "scan/core/Files.h"
#include "scan/journal/Record.h"
#include "scan/journal/ResultFile.h"
#include "scan/rebuild/Rebuild.h"
#include "scan/tables/Tables.h"
#include "scan/worker/Worker.h"

namespace fs = std::filesystem;

namespace qv::scan {

namespace {

// Removes a folder of ours: renamed away first, so that its final name is
// gone at once even if the removal is cut short.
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

class Lock {
public:
    bool Acquire(const std::string& outdir, std::string* error, const Shard* shard = nullptr) {
        const std::string path = outdir + "/.lock";
        // The shards of one scan share the folder, each holding the lock
        // shared plus one of its own, so that no shard runs twice at once; a
        // whole scan or a merge has the folder to itself.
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

private:
    host::FileLock lock_;
    host::FileLock shardLock_;
};

// Temporary files that a killed run left: "name.tmpPID" beside tables,
// results and pictures. Only a run with the folder to itself clears them.
// "name.tmpPID" beside a table, a result or a picture.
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

bool PrepareOutdir(const std::string& outdir, Lock& lock, std::FILE* err, const Shard* shard = nullptr) {
    std::error_code ec;
    fs::create_directories(host::FsPath(outdir), ec);
    if (ec || !fs::is_directory(host::FsPath(outdir), ec)) {
        std::fprintf(err, "quelvarn5-scan: cannot create output folder %s%s%s\n", outdir.c_str(), ec ? ": " : "",
                     ec ? ec.message().c_str() : "");
        return false;
    }
    std::string error;
    if (!lock.Acquire(outdir, &error, shard)) {
        std::fprintf(err, "quelvarn5-scan: %s\n", error.c_str());
        return false;
    }
    // Leftovers of a scan that was killed: work folders and half-made
    // temporaries are ours and never final. A shard clears only its own:
    // the other shards may be running.
    RemoveTree(shard ? host::FsPath(outdir) / ".work" / ShardTag(*shard) : host::FsPath(outdir) / ".work");
    if (!shard) RemoveStaleTemporaries(outdir);
    return true;
}

// The progress line: on a terminal that understands it, redrawn in place.
class Progress {
public:
    Progress(bool quiet, std::FILE* err) : err_(err) {
        const char* term = std::getenv("TERM");
        on_ = !quiet && host::IsTerminal(err);
        plain_ = term == nullptr || std::strcmp(term, "dumb") == 0;
    }
    void Show(size_t done, size_t total, double audioDone, double elapsed, double fractionDone, size_t failed) {
        if (!on_) return;
        const double speed = elapsed > 0 ? audioDone / elapsed : 0.0;
        std::string left = "--:--";
        if (fractionDone > 0.001 && elapsed > 1.0) {
            const double secs = elapsed * (1.0 - fractionDone) / fractionDone;
            char b[32];
            std::snprintf(b, sizeof b, "%d:%02d", static_cast<int>(secs / 60), static_cast<int>(secs) % 60);
            left = b;
        }
        char line[256];
        std::snprintf(line, sizeof line, "%zu/%zu recordings, %.2f h of audio, %.0fx real time, %s left, %zu failed",
                      done, total, audioDone / 3600.0, speed, left.c_str(), failed);
        if (plain_) {
            // No control sequences: pad over the longer line shown before.
            const size_t len = std::strlen(line);
            std::fprintf(err_, "\r%s%*s", line, static_cast<int>(width_ > len ? width_ - len : 0), "");
            width_ = len;
        } else {
            std::fprintf(err_, "\r\033[K%s", line);
        }
        std::fflush(err_);
        shown_ = true;
    }
    void Clear() {
        if (!on_ || !shown_) return;
        if (plain_) {
            std::fprintf(err_, "\r%*s\r", static_cast<int>(width_), "");
        } else {
            std::fprintf(err_, "\r\033[K");
        }
        shown_ = false;
        width_ = 0;
    }

private:
    std::FILE* err_;
    bool on_ = false;
    bool plain_ = false;
    bool shown_ = false;
    size_t width_ = 0;
};

struct Planned {
    Recording rec;
    std::string zone;  // the zone its names are read in: its site's, else --timezone
    FileIdentity file;
    bool haveFile = false;
    std::vector<std::string> notes;
};

// Which recordings this run scans: new ones, failed ones, and those whose
// file or options changed since their result was made.
struct Plan {
    std::vector<Planned> todo;
    size_t alreadyDone = 0;
    size_t changed = 0;
    std::vector<std::string> partialDone;  // skipped as done, but only partly readable
};

bool LoadResultFile(const fs::path& path, RecordingResult& r) {
    std::string text;
    return ReadWholeFile(host::PathText(path), text) && ParseResult(text, r);
}

// Keys unique in this scan and among the results already there. A
// recording keeps the key of its earlier result however it is reached now
// (another input, a path spelled differently); a key whose result belongs
// to another recording is not taken.
void AssignKeys(std::vector<Recording>& recordings, const fs::path& out) {
    std::map<std::string, std::string> keyOf;   // canonical path -> key of its result
    std::map<std::string, std::string> ownerOf;  // key -> canonical path
    for (const RecordingResult& r : LoadResults(host::PathText(out), nullptr)) {
        keyOf.emplace(r.absPath, r.key);
        ownerOf.emplace(r.key, r.absPath);
    }
    std::set<std::string> used;
    for (Recording& r : recordings) {
        auto known = keyOf.find(r.abs);
        if (known != keyOf.end() && !used.count(known->second)) {
            r.key = known->second;
            used.insert(r.key);
            continue;
        }
        std::string key = r.key;
        for (int n = 2;; ++n) {
            auto owner = ownerOf.find(key);
            if (!used.count(key) && (owner == ownerOf.end() || owner->second == r.abs)) break;
            key = r.key + "~" + std::to_string(n);
        }
        r.key = key;
        used.insert(key);
    }
}

Plan MakePlan(const std::vector<Recording>& recordings, const std::vector<bool>& mine, const fs::path& resultsDir,
              const ScanOptions& options) {
    Plan plan;
    for (size_t i = 0; i < recordings.size(); ++i) {
        if (!mine[i]) continue;
        Planned p;
        p.rec = recordings[i];
        const SiteInfo site =
            ResolveSite(options.tables.sites, SitePathOf(p.rec.key, p.rec.abs), options.tables.siteDepth);
        p.zone = site.zone ? site.zone->text : options.timeZone;
        const ResultOptions now = OptionsFor(options, p.zone);
        std::string error;
        p.haveFile = ReadFileIdentity(p.rec.abs, p.file, &error);
        RecordingResult old;
        if (LoadResultFile(resultsDir / host::FsPath(p.rec.key + ".tsv"), old) && old.Usable() && !options.force) {
            std::string why;
            if (!old.haveFile) {
                why = "no file identity recorded by the last scan";
            } else if (p.haveFile && !(old.file == p.file)) {
                why = IdentityChange(old.file, p.file);
            } else if (old.options != now) {
                const std::string before = old.options              ? OptionsText(*old.options)
                                           : old.unreadOptions.empty() ? std::string("unknown")
                                                                       : old.unreadOptions;
                why = "options changed (" + before + " -> " + OptionsText(now) + ")";
            }
            if (why.empty() && p.haveFile) {
                ++plan.alreadyDone;
                if (old.outcome == Outcome::kPartial) plan.partialDone.push_back(p.rec.given);
                continue;
            }
            if (!why.empty()) {
                ++plan.changed;
                p.notes.push_back("scanned again: " + why);
            }
        }
        plan.todo.push_back(std::move(p));
    }
    // The largest first: with several workers, a long recording handed out
    // last would keep one of them busy while the others have nothing left.
    std::stable_sort(plan.todo.begin(), plan.todo.end(),
                     [](const Planned& a, const Planned& b) { return a.rec.bytes > b.rec.bytes; });
    return plan;
}

struct RunTally {
    size_t done = 0;
    size_t detections = 0;
    double audioDone = 0.0;
    std::vector<std::string> failed;   // "path: reason"
    std::vector<std::string> partial;  // "path: reason"
    std::vector<RecordingResult> unsaved;
};

struct Finished {
    WorkerTask task;
    WorkerOutcome outcome;
    unsigned long long bytes = 0;
};

// Makes finished recordings count: each one's clips under their final
// folder, then its result file, which is what says that it was scanned.
// Done for a batch at once, in steps, so that the disk is waited for a few
// times per batch rather than several times per recording: every clip, then
// every clip folder, then the moves, then every result, then the results'
// folders. A step that fails for the batch is done again one by one, so
// that the failure is pinned on its own recording.
void CommitBatch(std::vector<Finished>& batch, const fs::path& out, const fs::path& workRoot, RunTally& tally,
                 std::string& messages) {
    std::error_code ec;
    auto fail = [](RecordingResult& r, const std::string& reason) {
        r.outcome = Outcome::kFailed;
        r.reason = reason;
        r.detections.clear();
        r.levels.clear();
    };
    auto clipDirOf = [](const Finished& f) { return f.task.clipDir; };
    auto destOf = [&out](const Finished& f) { return out / "clips" / host::FsPath(f.task.key); };
    auto clipFiles = [&clipDirOf](const Finished& f) {
        const std::string dir = clipDirOf(f);
        std::vector<std::string> files = {dir + "/" + BaseName(f.task.key) + ".labels.txt"};
        for (const Detection& d : f.outcome.result.detections) files.push_back(dir + "/" + BaseName(d.clip));
        return files;
    };
    // Runs sync over the items' paths at once, and item by item only when
    // that fails; returns, per item, why it failed (empty when it did not).
    auto syncEach = [&batch](const std::vector<std::vector<std::string>>& paths, bool folders) {
        std::vector<std::string> why(batch.size());
        auto run = [folders](const std::vector<std::string>& list, std::string* error) {
            if (!folders) return SyncFiles(list, error);
            for (const std::string& d : list) {
                if (!SyncDirectory(d, error)) return false;
            }
            return true;
        };
        std::vector<std::string> all;
        for (const auto& list : paths) all.insert(all.end(), list.begin(), list.end());
        std::string error;
        if (run(all, &error)) return why;
        for (size_t i = 0; i < batch.size(); ++i) {
            if (!paths[i].empty() && !run(paths[i], &error)) why[i] = error.empty() ? "unknown error" : error;
        }
        return why;
    };

    // 1. The clips and their folders reach the disk (the worker wrote them
    // without a sync each).
    std::vector<std::vector<std::string>> files(batch.size()), folders(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        if (!batch[i].outcome.result.Usable()) continue;
        files[i] = clipFiles(batch[i]);
        folders[i] = {clipDirOf(batch[i])};
    }
    std::vector<std::string> why = syncEach(files, false);
    for (size_t i = 0; i < batch.size(); ++i) {
        if (!why[i].empty()) {
            fail(batch[i].outcome.result, "cannot write a clip to the disk: " + why[i]);
            folders[i].clear();
        }
    }
    why = syncEach(folders, true);
    for (size_t i = 0; i < batch.size(); ++i) {
        if (!why[i].empty()) fail(batch[i].outcome.result, "cannot write the clips' folder to the disk: " + why[i]);
    }

    // 2. Each recording's clips into place (replacing what an earlier scan
    // of it left), then the moves reach the disk.
    std::vector<std::vector<std::string>> moved(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        RecordingResult& r = batch[i].outcome.result;
        const fs::path dest = destOf(batch[i]);
        RemoveOurs(dest, workRoot);
        if (!r.Usable()) continue;
        fs::create_directories(dest.parent_path(), ec);
        fs::rename(host::FsPath(clipDirOf(batch[i])), dest, ec);
        if (ec) {
            fail(r, "cannot move clips to " + host::PathText(dest) + ": " + ec.message());
        } else {
            moved[i] = {host::PathText(dest.parent_path())};
        }
    }
    why = syncEach(moved, true);
    for (size_t i = 0; i < batch.size(); ++i) {
        if (why[i].empty()) continue;
        RemoveOurs(destOf(batch[i]), workRoot);
        fail(batch[i].outcome.result, "cannot move clips to " + host::PathText(destOf(batch[i])) + ": " + why[i]);
    }

    // 3. The results: each written whole under a name of ours, all made
    // durable, then each under its final name, then the names.
    const std::string suffix = ".tmp" + std::to_string(host::ProcessId());
    std::vector<std::string> saveError(batch.size());
    std::vector<std::vector<std::string>> written(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        const fs::path resultPath = out / "results" / host::FsPath(batch[i].task.key + ".tsv");
        fs::create_directories(resultPath.parent_path(), ec);
        const std::string temp = host::PathText(resultPath) + suffix;
        if (host::WriteFileReplacing(temp, SerializeResult(batch[i].outcome.result), &saveError[i], false)) {
            written[i] = {temp};
        }
    }
    why = syncEach(written, false);
    std::vector<std::vector<std::string>> named(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        if (written[i].empty()) continue;
        const fs::path resultPath = out / "results" / host::FsPath(batch[i].task.key + ".tsv");
        if (why[i].empty()) {
            fs::rename(host::FsPath(written[i][0]), resultPath, ec);
            if (!ec) {
                named[i] = {host::PathText(resultPath.parent_path())};
                continue;
            }
            why[i] = "cannot write " + host::PathText(resultPath) + ": " + ec.message();
        }
        saveError[i] = why[i];
        fs::remove(host::FsPath(written[i][0]), ec);
    }
    why = syncEach(named, true);
    for (size_t i = 0; i < batch.size(); ++i) {
        if (why[i].empty()) continue;
        // Not known to be on the disk: not counted.
        fs::remove(out / "results" / host::FsPath(batch[i].task.key + ".tsv"), ec);
        saveError[i] = why[i];
    }

    // 4. What the scan says of each.
    for (size_t i = 0; i < batch.size(); ++i) {
        const WorkerTask& task = batch[i].task;
        RecordingResult& result = batch[i].outcome.result;
        if (named[i].empty() || !saveError[i].empty()) {
            // Without its result the recording is not scanned: its clips go,
            // and scan.log still names it.
            RemoveOurs(destOf(batch[i]), workRoot);
            fail(result, "its result could not be saved: " + saveError[i]);
            tally.unsaved.push_back(result);
        }
        RemoveTree(host::FsPath(task.clipDir));  // when not moved into place
        ++tally.done;
        if (result.Usable()) {
            tally.audioDone += result.duration;
            tally.detections += result.detections.size();
        }
        if (result.outcome == Outcome::kFailed) {
            tally.failed.push_back(task.recording + ": " + result.reason);
            messages += "quelvarn5-scan: failed: " + task.recording + ": " + result.reason + "\n";
        } else if (result.outcome == Outcome::kPartial) {
            tally.partial.push_back(task.recording + ": " + result.reason);
            char read[96];
            std::snprintf(read, sizeof read, ": %.3f of %.3f s read: ", result.secondsRead, result.duration);
            messages += "quelvarn5-scan: partial: " + task.recording + read + result.reason + "\n";
        }
    }
}

// Commits finished recordings on a thread of its own, so that the workers
// get their next recordings while the disk is waited for. A batch gathers
// for a moment (kGather, or kBatchMost recordings) before it is committed:
// short recordings then cost the disk a few waits per batch, not several
// each. The tally, the
// bytes done and the error stream (with the progress line on it) are
// shared with the scan's loop under Lock().
class Committer {
public:
    Committer(const fs::path& out, const fs::path& workRoot, RunTally& tally, std::FILE* err,
              std::function<void()> beforePrint)
        : out_(out), workRoot_(workRoot), tally_(tally), err_(err), beforePrint_(std::move(beforePrint)),
          thread_([this] { Loop(); }) {}
    ~Committer() {
        {
            std::lock_guard<std::mutex> hold(queueMutex_);
            ending_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Committer(const Committer&) = delete;
    Committer& operator=(const Committer&) = delete;

    void Add(Finished&& f) {
        {
            std::lock_guard<std::mutex> hold(queueMutex_);
            queue_.push_back(std::move(f));
        }
        wake_.notify_all();
    }
    // Returns once everything added is committed, at once.
    void Drain() {
        std::unique_lock<std::mutex> hold(queueMutex_);
        hurry_ = true;
        wake_.notify_all();
        idle_.wait(hold, [this] { return queue_.empty() && !busy_; });
    }
    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(tallyMutex_); }
    unsigned long long BytesDone() const { return bytesDone_; }  // under Lock()

private:
    void Loop() {
        for (;;) {
            std::vector<Finished> batch;
            {
                std::unique_lock<std::mutex> hold(queueMutex_);
                wake_.wait(hold, [this] { return ending_ || !queue_.empty(); });
                if (queue_.empty()) return;
                wake_.wait_for(hold, kGather, [this] { return ending_ || hurry_ || queue_.size() >= kBatchMost; });
                batch.swap(queue_);
                busy_ = true;
            }
            RunTally part;
            std::string messages;
            CommitBatch(batch, out_, workRoot_, part, messages);
            {
                std::lock_guard<std::mutex> hold(tallyMutex_);
                tally_.done += part.done;
                tally_.detections += part.detections;
                tally_.audioDone += part.audioDone;
                tally_.failed.insert(tally_.failed.end(), part.failed.begin(), part.failed.end());
                tally_.partial.insert(tally_.partial.end(), part.partial.begin(), part.partial.end());
                tally_.unsaved.insert(tally_.unsaved.end(), part.unsaved.begin(), part.unsaved.end());
                for (const Finished& f : batch) bytesDone_ += f.bytes;
                if (!messages.empty()) {
                    beforePrint_();
                    std::fputs(messages.c_str(), err_);
                }
            }
            {
                std::lock_guard<std::mutex> hold(queueMutex_);
                busy_ = false;
            }
            idle_.notify_all();
        }
    }

    static constexpr std::chrono::milliseconds kGather{50};
    static constexpr size_t kBatchMost = 64;
    fs::path out_;
    fs::path workRoot_;
    RunTally& tally_;
    std::FILE* err_;
    std::function<void()> beforePrint_;
    std::mutex queueMutex_;
    std::condition_variable wake_, idle_;
    std::vector<Finished> queue_;
    bool busy_ = false;
    bool ending_ = false;
    bool hurry_ = false;
    std::mutex tallyMutex_;
    unsigned long long bytesDone_ = 0;
    std::thread thread_;  // last: starts once the rest is made
};

// Removes the results and clips of recordings that no longer exist.
size_t Prune(const fs::path& out, std::FILE* err) {
    size_t n = 0;
    for (const RecordingResult& r : LoadResults(host::PathText(out), nullptr)) {
        std::error_code ec;
        if (r.absPath.empty() || fs::exists(host::FsPath(r.absPath), ec) || ec) continue;
        RemoveOurs(out / "clips" / host::FsPath(r.key), out / ".work");
        fs::remove(out / "results" / host::FsPath(r.key + ".tsv"), ec);
        std::fprintf(err, "quelvarn5-scan: pruned %s (gone)\n", r.absPath.c_str());
        ++n;
    }
    std::error_code ec;
    RemoveTree(out / ".work");
    return n;
}

void PrintList(std::FILE* err, const char* what, const std::vector<std::string>& items) {
    if (items.empty()) return;
    std::fprintf(err, "quelvarn5-scan: %zu %s:\n", items.size(), what);
    for (const std::string& s : items) std::fprintf(err, "  %s\n", s.c_str());
}

bool ReportRebuild(const RebuildReport& report, bool ok, std::FILE* err) {
    for (const std::string& p : report.problems) std::fprintf(err, "quelvarn5-scan: %s\n", p.c_str());
    if (!report.pictures.empty()) {
        std::fprintf(err, "quelvarn5-scan: %zu picture(s) of the review page could not be made (see scan.log)\n",
                     report.pictures.size());
    }
    if (report.gone > 0) {
        std::fprintf(err, "quelvarn5-scan: %zu recording(s) gone since the last scan, left out of the tables "
                          "(--prune removes their results and clips):\n", report.gone);
        for (const std::string& g : report.gonePaths) std::fprintf(err, "  %s\n", g.c_str());
    }
    return ok;
}

}  // namespace

ResultOptions OptionsFor(const ScanOptions& o, const std::string& zone) {
    return ResultOptions{zone, o.channel, o.timestamps};
}

namespace {

struct ScanSetup {
    fs::path out;
    fs::path workRoot;
    const Shard* shard = nullptr;
    std::vector<bool> mine;  // which recordings of the list this run scans
    std::string listFingerprint;
};

// The worker reports progress on its own channel (task.progressFd stays
// unset here).
WorkerTask MakeTask(const Planned& p, const ScanOptions& options, const std::string& clipDir) {
    WorkerTask task;
    task.parentPid = static_cast<int>(host::ProcessId());
    task.recording = p.rec.given;
    task.absPath = p.rec.abs;
    task.key = p.rec.key;
    task.clipDir = clipDir;
    const ResultOptions made = OptionsFor(options, p.zone);
    task.channel = made.channel;
    task.timeZone = made.timeZone;
    task.timestamps = made.timestamps;
    task.file = p.file;
    task.haveFile = p.haveFile;
    task.notes = p.notes;
    return task;
}

// Runs the planned recordings, a few at once, and commits each as it ends,
// until done or a stop signal (pool.StopSignal()). Each of the jobs has a
// worker that lives on from recording to recording; one that dies is
// replaced for the next, and the recording it had is reported as today.
void RunWorkers(host::ProcessSet& pool, const Plan& plan, const ScanOptions& options, const ScanSetup& setup,
               RunTally& tally, std::FILE* err) {
    const int jobs = options.jobs > 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    // The worker's program and the words before its channel.
    std::string exe = options.workerExe;
    std::vector<std::string> workerArgs = {"quelvarn5-scan", kWorkerFlag, kTasksFlag};
    if (!options.workerLauncher.empty()) {
        // The launcher is a program of its own: /proc/self/exe would name it,
        // not the scanner.
        std::string target = exe;
        std::error_code linkEc;
        if (exe == "/proc/self/exe") {
            const fs::path self = fs::read_symlink(host::FsPath(exe), linkEc);
            if (!linkEc) target = host::PathText(self);
        }
        workerArgs = {options.workerLauncher, target, kWorkerFlag, kTasksFlag};
        exe = options.workerLauncher;
    }
    struct Slot {
        int id = 0;  // its worker in the pool; 0 when it has none
        std::string dir;  // that worker's work folder
        bool busy = false;
        WorkerTask task;
        unsigned long long bytes = 0;
    };
    std::vector<Slot> slots(static_cast<size_t>(jobs));
    auto slotOf = [&slots](int id) -> Slot* {
        for (Slot& s : slots) {
            if (s.id == id && id != 0) return &s;
        }
        return nullptr;
    };
    int lastId = 0;
    // Hands the slot's task to its worker, starting one when it has none
    // or the one it had is gone. Each worker has a work folder of its own
    // for as long as it lives: files made and removed once per recording
    // would cost short recordings more than their audio.
    auto hand = [&](Slot& slot, std::string* error) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (slot.id == 0) {
                const fs::path dir = setup.workRoot / ("w" + std::to_string(lastId + 1));
                std::error_code dirEc;
                fs::create_directories(dir, dirEc);
                if (dirEc) {
                    if (error) *error = "cannot make work folder " + host::PathText(dir) + ": " + dirEc.message();
                    return false;
                }
                std::vector<std::string> args = workerArgs;
                args.push_back(std::to_string(pool.NextProgressChannel()));
                // Until it takes its first task, the worker's messages go
                // where that task's would.
                slot.dir = host::PathText(dir);
                if (!pool.Start(lastId + 1, exe, args, slot.dir + "/stderr.txt", error, true)) return false;
                slot.id = ++lastId;
            }
            slot.task.workDir = slot.dir;
            if (pool.SendTask(slot.id, TaskLine(slot.task))) return true;
            slot.id = 0;  // it died between tasks: its end is no recording's
        }
        if (error) *error = "cannot hand the recording to a worker";
        return false;
    };
    unsigned long long bytesTotal = 0;
    for (const Planned& p : plan.todo) bytesTotal += p.rec.bytes;
    Progress progress(options.quiet, err);
    const auto t0 = std::chrono::steady_clock::now();
    auto lastShow = t0 - std::chrono::seconds(1);
    size_t next = 0;
    int taskNumber = 0;
    bool stopping = false;
    auto busy = [&slots] { return std::any_of(slots.begin(), slots.end(), [](const Slot& s) { return s.busy; }); };
    Committer committer(setup.out, setup.workRoot, tally, err, [&progress] { progress.Clear(); });
    // Every idle worker gets the next recording.
    auto handOut = [&] {
        for (Slot& slot : slots) {
            if (stopping || next >= plan.todo.size()) break;
            if (slot.busy) continue;
            const Planned& p = plan.todo[next++];
            ++taskNumber;
            // Private to the worker until committed: no sync.
            slot.task = MakeTask(p, options, host::PathText(setup.workRoot / std::to_string(taskNumber)));
            std::string error;
            if (!hand(slot, &error)) {
                if (error.empty()) error = "cannot hand the recording to a worker";
                WorkerOutcome failed;
                failed.result.recording = p.rec.given;
                failed.result.absPath = p.rec.abs;
                failed.result.key = p.rec.key;
                failed.result.reason = error;
                committer.Add({slot.task, std::move(failed), p.rec.bytes});
                continue;
            }
            slot.busy = true;
            slot.bytes = p.rec.bytes;
        }
    };
    while ((!stopping && next < plan.todo.size()) || busy()) {
        if (pool.StopSignal() != 0 && !stopping) {
            stopping = true;
            pool.StopAll();
        }
        handOut();
        for (const host::ProcessSet::Ended& e : pool.Wait(250)) {
            Slot* slot = slotOf(e.id);
            if (slot == nullptr) continue;
            if (slot->busy) {
                slot->busy = false;
                WorkerOutcome outcome = ReadOutcome(slot->task, e.status, stopping || pool.StopSignal() != 0);
                if (outcome.stopped) {
                    RemoveTree(host::FsPath(slot->task.clipDir));
                } else {
                    committer.Add({slot->task, std::move(outcome), slot->bytes});
                }
            }
            if (!e.taskDone) {
                // A new worker, in a folder of its own, takes its place when
                // needed; what this one left is read.
                RemoveTree(host::FsPath(slot->dir));
                slot->id = 0;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastShow > std::chrono::milliseconds(250)) {
            lastShow = now;
            const auto hold = committer.Lock();
            // Recordings under way count with what their workers have done.
            double audio = tally.audioDone;
            double bytes = static_cast<double>(committer.BytesDone());
            for (const Slot& slot : slots) {
                if (!slot.busy) continue;
                int64_t done = 0, total = 0;
                pool.Progress(slot.id, done, total);
                if (total <= 0) continue;
                const double part = static_cast<double>(std::min(done, total));
                audio += part / facts::kSampleRate;
                bytes += static_cast<double>(slot.bytes) * part / static_cast<double>(total);
            }
            const double fraction = bytesTotal > 0 ? bytes / static_cast<double>(bytesTotal) : 0.0;
            progress.Show(tally.done, plan.todo.size(), audio, std::chrono::duration<double>(now - t0).count(),
                          fraction, tally.failed.size());
        }
    }
    committer.Drain();
    progress.Clear();
    // The idle workers end once they read that no task is left.
    pool.EndTasks();
    while (pool.Running() > 0) {
        if (pool.StopSignal() != 0) pool.StopAll();
        pool.Wait(250);
    }
}

// The combined tables, or for a shard its marker. False when they could not
// be written.
bool WriteOutputs(const ScanOptions& options, const ScanSetup& setup, const FoundInputs& found, const Plan& plan,
                  const RunTally& tally, const host::ProcessSet& pool, std::FILE* err) {
    const int stopSignal = pool.StopSignal();
    if (setup.shard) {
        // Other shards may still be writing: the combined tables are left to
        // --merge, which the marker tells that this shard has ended.
        if (stopSignal != 0) return true;
        const size_t members = static_cast<size_t>(std::count(setup.mine.begin(), setup.mine.end(), true));
        std::string error;
        if (WriteShardMarker(host::PathText(setup.out), *setup.shard, setup.listFingerprint, members, tally.failed.size(),
                             &error)) {
            return true;
        }
        std::fprintf(err, "quelvarn5-scan: %s\n", error.c_str());
        return false;
    }
    if (options.prune) Prune(setup.out, err);
    RebuildInput extra;
    extra.unsaved = tally.unsaved;
    extra.skipped = found.skipped;
    if (plan.changed > 0) {
        extra.summary.push_back(std::to_string(plan.changed) + " changed since the last scan (scanned again)");
    }
    if (!found.skipped.empty()) {
        extra.summary.push_back(std::to_string(found.skipped.size()) + " input(s) skipped: they cannot be scanned");
    }
    // A stop while the pictures are made ends the scan within a picture.
    extra.stop = [&pool] { return pool.StopSignal() != 0; };
    extra.tables = options.tables;
    extra.zoneGuessed = !options.timeZoneGiven;
    RebuildReport report;
    return ReportRebuild(report, RebuildTables(host::PathText(setup.out), extra, report), err);
}

void PrintSummary(const ScanOptions& options, const FoundInputs& found, const Plan& plan, const RunTally& tally,
                  double elapsed, std::FILE* err) {
    if (!options.quiet) {
        std::string done = std::to_string(plan.alreadyDone) + " already done";
        if (plan.changed > 0) done += ", " + std::to_string(plan.changed) + " changed since the last scan";
        std::fprintf(err,
                     "quelvarn5-scan: %zu of %zu recordings scanned (%s), %zu partial, %zu failed, "
                     "%zu detections, %.2f h of audio in %.1f s\n",
                     tally.done - tally.failed.size() - tally.partial.size(), plan.todo.size(), done.c_str(),
                     tally.partial.size(), tally.failed.size(), tally.detections, tally.audioDone / 3600.0, elapsed);
    }
    const std::string where = options.shard ? " (see scan.log after the merge)" : "";
    PrintList(err, ("recording(s) failed" + where).c_str(), tally.failed);
    PrintList(err, ("recording(s) read only in part, their calls after the damage lost" + where).c_str(),
              tally.partial);
    PrintList(err, "recording(s) done before but only in part", plan.partialDone);
    std::vector<std::string> skipped;
    for (const SkippedInput& s : found.skipped) skipped.push_back(s.path + ": " + s.reason);
    PrintList(err, "input(s) skipped", skipped);
}

}  // namespace

int RunScan(const ScanOptions& options, std::FILE* err) {
    if (options.outdir.empty()) {
        std::fprintf(err, "quelvarn5-scan: the output folder name is empty\n");
        return 2;
    }
    std::error_code ec;
    const fs::path outPath = fs::absolute(host::FsPath(options.outdir), ec).lexically_normal();
    if (ec) {
        std::fprintf(err, "quelvarn5-scan: %s: %s\n", options.outdir.c_str(), ec.message().c_str());
        return 2;
    }
    FoundInputs found = FindRecordings(options.inputs, host::PathText(outPath));
    if (!found.refused.empty()) {
        for (const std::string& r : found.refused) std::fprintf(err, "quelvarn5-scan: %s\n", r.c_str());
        return 2;
    }
    std::vector<Recording>& recordings = found.recordings;

    ScanSetup setup;
    setup.out = outPath;
    setup.shard = options.shard ? &*options.shard : nullptr;
    setup.workRoot = setup.shard ? outPath / ".work" / ShardTag(*setup.shard) : outPath / ".work";
    Lock lock;
    if (!PrepareOutdir(host::PathText(outPath), lock, err, setup.shard)) return 1;

    // A shard gives every recording the key a whole scan would (clashes are
    // settled over the whole list), then scans only its own part.
    setup.mine.assign(recordings.size(), setup.shard == nullptr);
    if (setup.shard) {
        std::vector<SizedPath> sized;
        for (const Recording& r : recordings) sized.push_back({r.given, r.bytes});
        for (size_t i : ShardMembers(sized, *setup.shard)) setup.mine[i] = true;
        setup.listFingerprint = ListFingerprint(sized);
        ClearShardMarkers(host::PathText(outPath), *setup.shard);
    }
    AssignKeys(recordings, outPath);
    const Plan plan = MakePlan(recordings, setup.mine, outPath / "results", options);

    const auto t0 = std::chrono::steady_clock::now();
    RunTally tally;
    host::ProcessSet pool;
    RunWorkers(pool, plan, options, setup, tally, err);
    RemoveTree(setup.workRoot);
    fs::remove(outPath / ".work", ec);  // only when no other shard still works there
    const bool written = WriteOutputs(options, setup, found, plan, tally, pool, err);
    const int stopSignal = pool.StopSignal();
    PrintSummary(options, found, plan, tally,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), err);
    if (stopSignal != 0) {
        std::fprintf(err, "quelvarn5-scan: stopped; run the same command again to go on\n");
        return 128 + stopSignal;
    }
    const bool clean = tally.failed.empty() && tally.partial.empty() && plan.partialDone.empty() &&
                       found.skipped.empty() && written;
    return clean ? 0 : 1;
}

int RunMerge(const std::string& outdirIn, const std::vector<std::string>& shards, const ScanOptions& options,
             std::FILE* err) {
    const bool prune = options.prune;
    const bool quiet = options.quiet;
    if (outdirIn.empty()) {
        std::fprintf(err, "quelvarn5-scan: the output folder name is empty\n");
        return 2;
    }
    std::error_code ec;
    const std::string outdir = host::PathText(fs::absolute(host::FsPath(outdirIn), ec).lexically_normal());
    if (ec) {
        std::fprintf(err, "quelvarn5-scan: %s: %s\n", outdirIn.c_str(), ec.message().c_str());
        return 2;
    }
    // Nothing is made before every folder named is known to hold results.
    auto holdsResults = [](const fs::path& dir) {
        std::error_code e;
        return fs::is_directory(dir / "results", e) && !fs::is_empty(dir / "results", e);
    };
    if (shards.empty() && !holdsResults(outdir)) {
        std::fprintf(err, "quelvarn5-scan: %s holds no scan results to merge\n", outdir.c_str());
        return 1;
    }
    for (const std::string& s : shards) {
        if (!holdsResults(s)) {
            std::fprintf(err, "quelvarn5-scan: %s holds no scan results to merge\n", s.c_str());
            return 1;
        }
    }
    Lock lock;
    if (!PrepareOutdir(outdir, lock, err)) return 1;
    const fs::path out = host::FsPath(outdir);
    int status = 0;
    size_t merged = 0;
    for (const std::string& shard : shards) {
        std::vector<std::string> problems;
        if (fs::equivalent(host::FsPath(shard), out, ec)) continue;
        for (const RecordingResult& r : LoadResults(shard, &problems)) {
            const fs::path resultPath = out / "results" / host::FsPath(r.key + ".tsv");
            RecordingResult mine;
            if (LoadResultFile(resultPath, mine) && mine.absPath != r.absPath) {
                std::fprintf(err, "quelvarn5-scan: %s: %s and %s share the key %s; not merged\n", shard.c_str(),
                             r.recording.c_str(), mine.recording.c_str(), r.key.c_str());
                status = 1;
                continue;
            }
            // Clips first, under a temporary name, then the result that
            // makes them count.
            const fs::path dest = out / "clips" / host::FsPath(r.key);
            const fs::path tmp = out / ".work" / ("merge-" + std::to_string(merged));
            RemoveOurs(dest, out / ".work");
            fs::create_directories(tmp.parent_path(), ec);
            if (r.Usable() && fs::exists(host::FsPath(shard) / "clips" / host::FsPath(r.key), ec)) {
                fs::copy(host::FsPath(shard) / "clips" / host::FsPath(r.key), tmp, fs::copy_options::recursive, ec);
                fs::create_directories(dest.parent_path(), ec);
                if (!ec) fs::rename(tmp, dest, ec);
                if (ec) {
                    std::fprintf(err, "quelvarn5-scan: cannot copy the clips of %s: %s\n", r.recording.c_str(),
                                 ec.message().c_str());
                    status = 1;
                    continue;
                }
            }
            fs::create_directories(resultPath.parent_path(), ec);
            std::string error;
            if (!WriteFileAtomic(host::PathText(resultPath), SerializeResult(r), &error)) {
                std::fprintf(err, "quelvarn5-scan: %s\n", error.c_str());
                status = 1;
                continue;
            }
            ++merged;
        }
        for (const std::string& p : problems) {
            std::fprintf(err, "quelvarn5-scan: %s: %s\n", shard.c_str(), p.c_str());
            status = 1;
        }
    }
    RemoveTree(out / ".work");
    if (prune) Prune(out, err);
    RebuildReport report;
    RebuildInput extra;
    extra.tables = options.tables;
    // Pictures missing from the results copied in are made here, which may
    // take long: a stop ends the merge within a picture, as it ends a scan.
    host::InstallStopSignals();
    extra.stop = [] { return host::PendingStopSignal() != 0; };
    const bool rebuilt = RebuildTables(outdir, extra, report);
    host::RemoveStopSignals();
    if (const int stopSignal = host::PendingStopSignal(); stopSignal != 0) {
        ReportRebuild(report, rebuilt, err);
        std::fprintf(err, "quelvarn5-scan: stopped; run the same command again to go on\n");
        return 128 + stopSignal;
    }
    if (!ReportRebuild(report, rebuilt, err)) status = 1;
    std::vector<std::string> dirs = shards;
    dirs.push_back(outdir);
    for (const std::string& m : ShardProblems(dirs)) {
        std::fprintf(err, "quelvarn5-scan: %s\n", m.c_str());
        status = 1;
    }
    if (!quiet) {
        std::fprintf(err,
                     "quelvarn5-scan: tables of %s rebuilt: %zu recordings whole, %zu partial, %zu failed, "
                     "%zu detections (%zu results copied in)\n",
                     outdir.c_str(), report.ok, report.partial, report.failed, report.detections, merged);
    }
    return status;
}

}  // namespace qv::scan
