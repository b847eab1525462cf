// Making finished recordings count: each one's clips under their final
// folder, then its result file, which is what says that it was scanned. A
// run stopped between any two steps leaves only what the next run clears
// (work folders, name.tmpPID files) or redoes (clips without a result).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scan/run/Progress.h"
#include "scan/worker/Worker.h"

namespace qv::scan {

class ResultStore;

// What the run has done so far.
struct RunTally {
    size_t done = 0;
    size_t detections = 0;
    double audioDone = 0.0;
    std::vector<std::string> failed;   // "path: reason"
    std::vector<std::string> partial;  // "path: reason"
    std::vector<RecordingResult> unsaved;  // their result could not be written
};

// A recording whose task ended, its clips still in task.clipDir.
struct Finished {
    WorkerTask task;
    WorkerOutcome outcome;
    unsigned long long bytes = 0;
};

// Where a batch is committed to: OUTDIR, the run's work folder (for
// folders on their way out) and the journal as the run holds it, kept as
// the disk is.
struct CommitPlace {
    std::filesystem::path out;
    std::filesystem::path workRoot;
    ResultStore* store = nullptr;
};

// Commits a batch at once, in steps, so that the disk is waited for a few
// times per batch rather than several times per recording. A step that
// fails for the batch is done again one by one, so that the failure is
// pinned on its own recording, whose result then says why it failed. The
// lines to tell the user (failed and partial recordings) are added to
// messages.
void CommitBatch(std::vector<Finished>& batch, const CommitPlace& place, RunTally& tally, std::string& messages);

// The steps of CommitBatch, in order; apart for the tests that stop a
// commit between them.
namespace commit {
// 1. The clips and their folders reach the disk (the worker wrote them
// without a sync each).
void SyncClips(std::vector<Finished>& batch);
// 2. Each recording's clips into place (replacing what an earlier scan of
// it left), then the moves reach the disk.
void MoveClips(std::vector<Finished>& batch, const CommitPlace& place);
// 3. The results: each written whole under a name of ours, all made
// durable, then each under its final name, then the names. Returns, per
// recording, whether its result is saved, and if not why.
struct Saved {
    bool ok = false;
    std::string why;
};
std::vector<Saved> WriteResults(std::vector<Finished>& batch, const CommitPlace& place);
// 4. What the run says of each: one whose result is not saved fails and
// its clips go; the work clip folders go.
void Tally(std::vector<Finished>& batch, const std::vector<Saved>& saved, const CommitPlace& place, RunTally& tally,
           std::string& messages);
}  // namespace commit

// Commits finished recordings on a thread of its own, so that the workers
// get their next recordings while the disk is waited for. A batch gathers
// for a moment (kGather, or kBatchMost recordings) before it is committed:
// short recordings then cost the disk a few waits per batch, not several
// each. The tally, the bytes done and the progress are shared with the
// scan's loop under Lock(); the store is the committer's until Drain.
class Committer {
public:
    Committer(const CommitPlace& place, RunTally& tally, Progress& progress);
    ~Committer();
    Committer(const Committer&) = delete;
    Committer& operator=(const Committer&) = delete;

    void Add(Finished&& f);
    // Returns once everything added is committed, at once.
    void Drain();
    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(tallyMutex_); }
    unsigned long long BytesDone() const { return bytesDone_; }  // under Lock()

private:
    void Loop();
    bool NextBatch(std::vector<Finished>& batch);
    void Count(const std::vector<Finished>& batch, const RunTally& part, const std::string& messages);

    static constexpr std::chrono::milliseconds kGather{50};
    static constexpr size_t kBatchMost = 64;
    CommitPlace place_;
    RunTally& tally_;
    Progress& progress_;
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

}  // namespace qv::scan
