#include "scan/run/Dispatch.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "model/DetectorFacts.h"
#include "platform/HostIo.h"
#include "scan/core/Files.h"

namespace fs = std::filesystem;

namespace qv::scan {

namespace {

class Dispatch {
public:
    Dispatch(const Plan& plan, const ScanOptions& options, TaskRunner& runner, Progress& progress,
             const CommitPlace& place, RunTally& tally)
        : plan_(plan), options_(options), runner_(runner), progress_(progress), place_(place), tally_(tally),
          committer_(place, tally, progress) {
        for (const Planned& p : plan.todo) bytesTotal_ += p.rec.bytes;
    }

    void Run() {
        t0_ = std::chrono::steady_clock::now();
        lastShow_ = t0_ - std::chrono::seconds(1);
        while ((!stopping_ && next_ < plan_.todo.size()) || !running_.empty()) {
            if (runner_.StopSignal() != 0 && !stopping_) {
                stopping_ = true;
                runner_.StopAll();
            }
            HandOut();
            for (TaskEnd& e : runner_.Wait(250)) End(e);
            Show();
        }
        committer_.Drain();
        progress_.Clear();
        runner_.Finish();
    }

private:
    struct Running {
        WorkerTask task;
        unsigned long long bytes = 0;
    };

    // Every idle worker gets the next recording: one try each.
    void HandOut() {
        const size_t idle = runner_.Capacity() - std::min(runner_.Capacity(), running_.size());
        for (size_t n = 0; n < idle; ++n) {
            if (stopping_ || next_ >= plan_.todo.size()) break;
            const Planned& p = plan_.todo[next_++];
            const int id = ++taskNumber_;
            // Private to the worker until committed: no sync.
            WorkerTask task = MakeTask(p, options_, host::PathText(place_.workRoot / std::to_string(id)));
            std::string error;
            if (!runner_.Hand(id, task, &error)) {
                if (error.empty()) error = "cannot hand the recording to a worker";
                WorkerOutcome failed;
                failed.result.recording = p.rec.given;
                failed.result.absPath = p.rec.abs;
                failed.result.key = p.rec.key;
                failed.result.reason = error;
                committer_.Add({std::move(task), std::move(failed), p.rec.bytes});
                continue;
            }
            running_[id] = {std::move(task), p.rec.bytes};
        }
    }

    void End(TaskEnd& e) {
        auto it = running_.find(e.id);
        if (it == running_.end()) return;
        Running r = std::move(it->second);
        running_.erase(it);
        if (e.outcome.stopped) {
            RemoveTree(host::FsPath(r.task.clipDir));
        } else {
            committer_.Add({std::move(r.task), std::move(e.outcome), r.bytes});
        }
    }

    void Show() {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastShow_ <= std::chrono::milliseconds(250)) return;
        lastShow_ = now;
        const auto hold = committer_.Lock();
        // Recordings under way count with what their workers have done.
        double audio = tally_.audioDone;
        double bytes = static_cast<double>(committer_.BytesDone());
        for (const auto& [id, r] : running_) {
            int64_t done = 0, total = 0;
            runner_.Progress(id, done, total);
            if (total <= 0) continue;
            const double part = static_cast<double>(std::min(done, total));
            audio += part / facts::kSampleRate;
            bytes += static_cast<double>(r.bytes) * part / static_cast<double>(total);
        }
        ProgressFigures f;
        f.done = tally_.done;
        f.total = plan_.todo.size();
        f.audioDone = audio;
        f.elapsed = std::chrono::duration<double>(now - t0_).count();
        f.fraction = bytesTotal_ > 0 ? bytes / static_cast<double>(bytesTotal_) : 0.0;
        f.failed = tally_.failed.size();
        progress_.Show(f);
    }

    const Plan& plan_;
    const ScanOptions& options_;
    TaskRunner& runner_;
    Progress& progress_;
    CommitPlace place_;
    RunTally& tally_;
    Committer committer_;
    std::map<int, Running> running_;  // by task id, as handed
    unsigned long long bytesTotal_ = 0;
    size_t next_ = 0;
    int taskNumber_ = 0;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point t0_, lastShow_;
};

}  // namespace

void RunTasks(const Plan& plan, const ScanOptions& options, TaskRunner& runner, Progress& progress,
              const CommitPlace& place, RunTally& tally) {
    Dispatch(plan, options, runner, progress, place, tally).Run();
}

}  // namespace qv::scan
