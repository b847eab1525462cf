// The seam between the scan and whatever scans its recordings: the scan
// hands out tasks (one recording each) and hears of each end; how a task
// is run is the runner's. ProcessRunner runs them in worker processes; a
// runner in this process, or one in a test, needs no processes at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scan/worker/Worker.h"

namespace qv::scan {

// The end of a handed task.
struct TaskEnd {
    int id = 0;  // as handed
    // Its result (a worker that died gives a failed one saying how), made
    // as ReadOutcome makes it; stopped: ended by the stop, to be scanned
    // again by the next run.
    WorkerOutcome outcome;
};

class TaskRunner {
public:
    virtual ~TaskRunner() = default;

    // How many tasks may run at once.
    virtual size_t Capacity() const = 0;
    // Starts the task on an idle worker (fewer than Capacity() are running).
    // False, saying why, when it cannot: the recording then fails with that.
    // The task writes its clips into task.clipDir, which is not there yet.
    virtual bool Hand(int id, const WorkerTask& task, std::string* error) = 0;
    // Waits up to timeoutMs for tasks to end or for a stop request, and
    // returns the tasks that ended (possibly none).
    virtual std::vector<TaskEnd> Wait(int timeoutMs) = 0;
    // How far a running task has come, in samples, as it last said; total
    // 0 when it has not said.
    virtual void Progress(int id, int64_t& done, int64_t& total) const = 0;

    // The first stop request received (a signal number), or 0.
    virtual int StopSignal() const = 0;
    // Ends every running task at once; each ends stopped.
    virtual void StopAll() = 0;
    // Once no task runs and none will be handed: ends the workers and waits
    // for them (ending them at once on a stop request).
    virtual void Finish() = 0;
};

}  // namespace qv::scan
