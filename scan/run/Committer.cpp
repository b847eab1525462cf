#include "scan/run/Committer.h"

#include <cstdio>

#include "platform/HostIo.h"
#include "platform/HostProcess.h"
#include "scan/core/Files.h"
#include "scan/journal/ResultFile.h"
#include "scan/journal/ResultStore.h"
#include "scan/run/Outdir.h"

namespace fs = std::filesystem;

namespace qv::scan {

namespace {

void FailResult(RecordingResult& r, const std::string& reason) {
    r.outcome = Outcome::kFailed;
    r.reason = reason;
    r.detections.clear();
    r.levels.clear();
}

fs::path DestOf(const Finished& f, const CommitPlace& place) { return place.out / "clips" / host::FsPath(f.task.key); }

fs::path ResultPathOf(const Finished& f, const CommitPlace& place) {
    return place.out / "results" / host::FsPath(f.task.key + ".tsv");
}

std::vector<std::string> ClipFiles(const Finished& f) {
    const std::string& dir = f.task.clipDir;
    std::vector<std::string> files = {dir + "/" + BaseName(f.task.key) + ".labels.txt"};
    for (const Detection& d : f.outcome.result.detections) files.push_back(dir + "/" + BaseName(d.clip));
    return files;
}

// Syncs the items' paths at once, and item by item only when that fails;
// returns, per item, why it failed (empty when it did not).
std::vector<std::string> SyncEach(const std::vector<std::vector<std::string>>& paths, bool folders) {
    std::vector<std::string> why(paths.size());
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
    for (size_t i = 0; i < paths.size(); ++i) {
        if (!paths[i].empty() && !run(paths[i], &error)) why[i] = error.empty() ? "unknown error" : error;
    }
    return why;
}

}  // namespace

namespace commit {

void SyncClips(std::vector<Finished>& batch) {
    std::vector<std::vector<std::string>> files(batch.size()), folders(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        if (!batch[i].outcome.result.Usable()) continue;
        files[i] = ClipFiles(batch[i]);
        folders[i] = {batch[i].task.clipDir};
    }
    std::vector<std::string> why = SyncEach(files, false);
    for (size_t i = 0; i < batch.size(); ++i) {
        if (!why[i].empty()) {
            FailResult(batch[i].outcome.result, "cannot write a clip to the disk: " + why[i]);
            folders[i].clear();
        }
    }
    why = SyncEach(folders, true);
    for (size_t i = 0; i < batch.size(); ++i) {
        if (why[i].empty()) continue;
        FailResult(batch[i].outcome.result, "cannot write the clips' folder to the disk: " + why[i]);
    }
}

void MoveClips(std::vector<Finished>& batch, const CommitPlace& place) {
    std::vector<std::vector<std::string>> moved(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        RecordingResult& r = batch[i].outcome.result;
        const fs::path dest = DestOf(batch[i], place);
        RemoveOurs(dest, place.workRoot);
        if (!r.Usable()) continue;
        std::error_code ec;
        fs::create_directories(dest.parent_path(), ec);
        fs::rename(host::FsPath(batch[i].task.clipDir), dest, ec);
        if (ec) {
            FailResult(r, "cannot move clips to " + host::PathText(dest) + ": " + ec.message());
        } else {
            moved[i] = {host::PathText(dest.parent_path())};
        }
    }
    const std::vector<std::string> why = SyncEach(moved, true);
    for (size_t i = 0; i < batch.size(); ++i) {
        if (why[i].empty()) continue;
        RemoveOurs(DestOf(batch[i], place), place.workRoot);
        FailResult(batch[i].outcome.result,
                   "cannot move clips to " + host::PathText(DestOf(batch[i], place)) + ": " + why[i]);
    }
}

std::vector<Saved> WriteResults(std::vector<Finished>& batch, const CommitPlace& place) {
    std::error_code ec;
    const std::string suffix = ".tmp" + std::to_string(host::ProcessId());
    std::vector<std::string> saveError(batch.size()), texts(batch.size());
    std::vector<std::vector<std::string>> written(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        const fs::path resultPath = ResultPathOf(batch[i], place);
        fs::create_directories(resultPath.parent_path(), ec);
        const std::string temp = host::PathText(resultPath) + suffix;
        texts[i] = SerializeResult(batch[i].outcome.result);
        if (host::WriteFileReplacing(temp, texts[i], &saveError[i], false)) written[i] = {temp};
    }
    std::vector<std::string> why = SyncEach(written, false);
    std::vector<std::vector<std::string>> named(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        if (written[i].empty()) continue;
        const fs::path resultPath = ResultPathOf(batch[i], place);
        if (why[i].empty()) {
            fs::rename(host::FsPath(written[i][0]), resultPath, ec);
            if (!ec) {
                named[i] = {host::PathText(resultPath.parent_path())};
                if (place.store) place.store->Put(batch[i].task.key, texts[i]);
                continue;
            }
            why[i] = "cannot write " + host::PathText(resultPath) + ": " + ec.message();
        }
        saveError[i] = why[i];
        fs::remove(host::FsPath(written[i][0]), ec);
    }
    why = SyncEach(named, true);
    for (size_t i = 0; i < batch.size(); ++i) {
        if (why[i].empty()) continue;
        // Not known to be on the disk: not counted.
        fs::remove(ResultPathOf(batch[i], place), ec);
        if (place.store && !ec) place.store->Remove(batch[i].task.key);
        saveError[i] = why[i];
    }
    std::vector<Saved> saved(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) saved[i] = {!named[i].empty() && saveError[i].empty(), saveError[i]};
    return saved;
}

void Tally(std::vector<Finished>& batch, const std::vector<Saved>& saved, const CommitPlace& place, RunTally& tally,
           std::string& messages) {
    for (size_t i = 0; i < batch.size(); ++i) {
        const WorkerTask& task = batch[i].task;
        RecordingResult& result = batch[i].outcome.result;
        if (!saved[i].ok) {
            // Without its result the recording is not scanned: its clips go,
            // and scan.log still names it.
            RemoveOurs(DestOf(batch[i], place), place.workRoot);
            FailResult(result, "its result could not be saved: " + saved[i].why);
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

}  // namespace commit

void CommitBatch(std::vector<Finished>& batch, const CommitPlace& place, RunTally& tally, std::string& messages) {
    commit::SyncClips(batch);
    commit::MoveClips(batch, place);
    const std::vector<commit::Saved> saved = commit::WriteResults(batch, place);
    commit::Tally(batch, saved, place, tally, messages);
}

Committer::Committer(const CommitPlace& place, RunTally& tally, Progress& progress)
    : place_(place), tally_(tally), progress_(progress), thread_([this] { Loop(); }) {}

Committer::~Committer() {
    {
        std::lock_guard<std::mutex> hold(queueMutex_);
        ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Committer::Add(Finished&& f) {
    {
        std::lock_guard<std::mutex> hold(queueMutex_);
        queue_.push_back(std::move(f));
    }
    wake_.notify_all();
}

void Committer::Drain() {
    std::unique_lock<std::mutex> hold(queueMutex_);
    hurry_ = true;
    wake_.notify_all();
    idle_.wait(hold, [this] { return queue_.empty() && !busy_; });
}

// The next batch once it has gathered; false when the committer ends.
bool Committer::NextBatch(std::vector<Finished>& batch) {
    std::unique_lock<std::mutex> hold(queueMutex_);
    wake_.wait(hold, [this] { return ending_ || !queue_.empty(); });
    if (queue_.empty()) return false;
    wake_.wait_for(hold, kGather, [this] { return ending_ || hurry_ || queue_.size() >= kBatchMost; });
    batch.swap(queue_);
    busy_ = true;
    return true;
}

void Committer::Count(const std::vector<Finished>& batch, const RunTally& part, const std::string& messages) {
    std::lock_guard<std::mutex> hold(tallyMutex_);
    tally_.done += part.done;
    tally_.detections += part.detections;
    tally_.audioDone += part.audioDone;
    tally_.failed.insert(tally_.failed.end(), part.failed.begin(), part.failed.end());
    tally_.partial.insert(tally_.partial.end(), part.partial.begin(), part.partial.end());
    tally_.unsaved.insert(tally_.unsaved.end(), part.unsaved.begin(), part.unsaved.end());
    for (const Finished& f : batch) bytesDone_ += f.bytes;
    if (!messages.empty()) progress_.Say(messages);
}

void Committer::Loop() {
    for (;;) {
        std::vector<Finished> batch;
        if (!NextBatch(batch)) return;
        RunTally part;
        std::string messages;
        CommitBatch(batch, place_, part, messages);
        Count(batch, part, messages);
        {
            std::lock_guard<std::mutex> hold(queueMutex_);
            busy_ = false;
        }
        idle_.notify_all();
    }
}

}  // namespace qv::scan
