// The runner of a scan: each of its jobs has a worker process that lives on
// from recording to recording, in a work folder of its own, and takes its
// tasks as lines (scan/worker/Worker.h). A worker that dies is replaced for
// the next task, and the task it had ends failed, saying how it died.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/HostProcess.h"
#include "scan/run/TaskRunner.h"

namespace qv::scan {

struct ProcessRunnerOptions {
    int jobs = 1;
    std::string workerExe;       // the scanner itself
    std::string workerLauncher;  // a program put before it (an emulator), or empty
    std::filesystem::path workRoot;  // the workers' folders go below it
};

class ProcessRunner : public TaskRunner {
public:
    explicit ProcessRunner(const ProcessRunnerOptions& options);

    size_t Capacity() const override { return slots_.size(); }
    bool Hand(int id, const WorkerTask& task, std::string* error) override;
    std::vector<TaskEnd> Wait(int timeoutMs) override;
    void Progress(int id, int64_t& done, int64_t& total) const override;
    int StopSignal() const override { return pool_.StopSignal(); }
    void StopAll() override;
    void Finish() override;

private:
    struct Slot {
        int worker = 0;   // its worker in the pool; 0 when it has none
        std::string dir;  // that worker's work folder
        bool busy = false;
        int taskId = 0;
        WorkerTask task;
    };
    bool StartWorker(Slot& slot, std::string* error);
    Slot* SlotOfWorker(int worker);

    std::filesystem::path workRoot_;
    std::string exe_;
    std::vector<std::string> args_;  // the words before the worker's channel
    std::vector<Slot> slots_;
    int lastWorker_ = 0;
    bool stopped_ = false;
    host::ProcessSet pool_;  // notes stop requests while it lives
};

}  // namespace qv::scan
