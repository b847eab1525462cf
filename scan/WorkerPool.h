// The scan's worker processes, owned in one place: starting them, hearing
// how far each has come, reaping them, and the signals that stop a scan.
// One poll() waits for all of it: a child's end and a stop signal arrive
// through a pipe of the pool's own, progress through one pipe per worker.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qv::scan {

class WorkerPool {
public:
    // Installs the handlers of SIGINT, SIGTERM, SIGHUP and SIGCHLD for the
    // pool's life; the destructor ends any worker still running and puts
    // the old handlers back.
    WorkerPool();
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts exe with args (args[0] is the program name), its standard error
    // to errPath, in its own process group so that a Ctrl-C reaches only the
    // scan, which then ends the workers in order. The worker's end of its
    // progress pipe is the file descriptor that ProgressFd() gives for the
    // next start; pass it in the task before calling Start.
    bool Start(int id, const std::string& exe, const std::vector<std::string>& args, const std::string& errPath,
               std::string* error);
    int NextProgressFd() const { return kChildProgressFd; }

    struct Ended {
        int id = 0;
        int status = 0;  // as waitpid gives it
    };
    // Waits up to timeoutMs for a worker to end or a signal; returns the
    // workers that ended (possibly none).
    std::vector<Ended> Wait(int timeoutMs);

    // Samples done and in all of a running worker, as it last said.
    void Progress(int id, int64_t& done, int64_t& total) const;
    size_t Running() const { return running_.size(); }

    // The first stop signal received (SIGINT, SIGTERM, SIGHUP), or 0.
    int StopSignal() const;
    // Asks every running worker to stop (SIGTERM): each finishes nothing.
    void StopAll();

    static constexpr int kChildProgressFd = 3;

private:
    struct Child {
        int id = 0;
        int progressFd = -1;  // read end
        int64_t done = 0, total = 0;
    };
    void Reap(std::vector<Ended>& out);
    void DrainProgress(Child& c);

    std::map<pid_t, Child> running_;
};

}  // namespace qv::scan
