#include "scan/run/ProcessRunner.h"

#include <algorithm>

#include "platform/HostIo.h"
#include "scan/core/Files.h"

namespace fs = std::filesystem;

namespace qv::scan {

ProcessRunner::ProcessRunner(const ProcessRunnerOptions& options)
    : workRoot_(options.workRoot), slots_(static_cast<size_t>(std::max(1, options.jobs))) {
    exe_ = options.workerExe;
    args_ = {"quelvarn5-scan", kWorkerFlag, kTasksFlag};
    if (!options.workerLauncher.empty()) {
        // The launcher is a program of its own: /proc/self/exe would name it,
        // not the scanner.
        std::string target = exe_;
        std::error_code linkEc;
        if (exe_ == "/proc/self/exe") {
            const fs::path self = fs::read_symlink(host::FsPath(exe_), linkEc);
            if (!linkEc) target = host::PathText(self);
        }
        args_ = {options.workerLauncher, target, kWorkerFlag, kTasksFlag};
        exe_ = options.workerLauncher;
    }
}

// Each worker has a work folder of its own for as long as it lives: files
// made and removed once per recording would cost short recordings more than
// their audio.
bool ProcessRunner::StartWorker(Slot& slot, std::string* error) {
    // Appended, not "w" + ...: GCC 12 warns wrongly (-Wrestrict) on that.
    std::string name = "w";
    name += std::to_string(lastWorker_ + 1);
    const fs::path dir = workRoot_ / name;
    std::error_code dirEc;
    fs::create_directories(dir, dirEc);
    if (dirEc) {
        if (error) *error = "cannot make work folder " + host::PathText(dir) + ": " + dirEc.message();
        return false;
    }
    std::vector<std::string> args = args_;
    args.push_back(std::to_string(pool_.NextProgressChannel()));
    // Until it takes its first task, the worker's messages go where that
    // task's would.
    slot.dir = host::PathText(dir);
    if (!pool_.Start(lastWorker_ + 1, exe_, args, slot.dir + "/stderr.txt", error, true)) return false;
    slot.worker = ++lastWorker_;
    return true;
}

// To the first idle slot, starting a worker when it has none or the one it
// had is gone.
bool ProcessRunner::Hand(int id, const WorkerTask& task, std::string* error) {
    auto idle = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.busy; });
    if (idle == slots_.end()) return Fail(error, "cannot hand the recording to a worker");
    Slot& slot = *idle;
    slot.task = task;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (slot.worker == 0 && !StartWorker(slot, error)) return false;
        slot.task.workDir = slot.dir;
        if (pool_.SendTask(slot.worker, TaskLine(slot.task))) {
            slot.busy = true;
            slot.taskId = id;
            return true;
        }
        slot.worker = 0;  // it died between tasks: its end is no recording's
    }
    return Fail(error, "cannot hand the recording to a worker");
}

ProcessRunner::Slot* ProcessRunner::SlotOfWorker(int worker) {
    for (Slot& s : slots_) {
        if (s.worker == worker && worker != 0) return &s;
    }
    return nullptr;
}

std::vector<TaskEnd> ProcessRunner::Wait(int timeoutMs) {
    std::vector<TaskEnd> ends;
    for (const host::ProcessSet::Ended& e : pool_.Wait(timeoutMs)) {
        Slot* slot = SlotOfWorker(e.id);
        if (slot == nullptr) continue;
        if (slot->busy) {
            slot->busy = false;
            ends.push_back({slot->taskId, ReadOutcome(slot->task, e.status, stopped_ || pool_.StopSignal() != 0)});
        }
        if (!e.taskDone) {
            // A new worker, in a folder of its own, takes its place when
            // needed; what this one left is read.
            RemoveTree(host::FsPath(slot->dir));
            slot->worker = 0;
        }
    }
    return ends;
}

void ProcessRunner::Progress(int id, int64_t& done, int64_t& total) const {
    done = total = 0;
    for (const Slot& s : slots_) {
        if (s.busy && s.taskId == id) pool_.Progress(s.worker, done, total);
    }
}

void ProcessRunner::StopAll() {
    stopped_ = true;
    pool_.StopAll();
}

void ProcessRunner::Finish() {
    // The idle workers end once they read that no task is left.
    pool_.EndTasks();
    while (pool_.Running() > 0) {
        if (pool_.StopSignal() != 0) pool_.StopAll();
        pool_.Wait(250);
    }
}

}  // namespace qv::scan
