/*
 * Forks and execs worker processes and follows them until they end. Each one sits in running_
 * under its pid, with the read end of its progress pipe, from Start until its exit status has been
 * collected. A signal handler can reach only globals, so the stop signal and the wake pipe belong
 * to the whole process, and only one pool may live at a time. Wait is where progress is read and
 * ended workers are handed back; Progress reports what was last read there.
 */
#include "scan/WorkerPool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::scan {

namespace {

volatile sig_atomic_t g_stopSignal = 0;
int g_wakeWrite = -1;
int g_wakeRead = -1;

// SIGCHLD only wakes the poll; it is not kept as a stop signal. The write may change errno, so it
// is put back for the code that was interrupted, such as the errno test after waitpid.
void OnSignal(int sig) {
    const int saved = errno;
    if (sig != SIGCHLD && g_stopSignal == 0) g_stopSignal = sig;
    if (g_wakeWrite >= 0) {
        const char c = 0;
        // A full pipe already holds a wake-up.
        if (::write(g_wakeWrite, &c, 1) < 0) {
        }
    }
    errno = saved;
}

// Slot i of g_old keeps the earlier action of kSignals[i]. The loops count to 4, so a signal added
// here needs a larger g_old and both loops changed.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGCHLD};
struct sigaction g_old[4];

}  // namespace

WorkerPool::WorkerPool() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_wakeRead = fds[0];
        g_wakeWrite = fds[1];
    }
    g_stopSignal = 0;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < 4; ++i) ::sigaction(kSignals[i], &sa, &g_old[i]);
}

WorkerPool::~WorkerPool() {
    if (!running_.empty()) {
        StopAll();
        while (!running_.empty()) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, 0);
            if (pid < 0 && errno != EINTR) break;
            auto it = running_.find(pid);
            if (it != running_.end()) {
                ::close(it->second.progressFd);
                running_.erase(it);
            }
        }
    }
    // The old handlers return before the wake pipe closes; otherwise a late signal would write to
    // a closed or reused descriptor.
    for (size_t i = 0; i < 4; ++i) ::sigaction(kSignals[i], &g_old[i], nullptr);
    if (g_wakeRead >= 0) ::close(g_wakeRead);
    if (g_wakeWrite >= 0) ::close(g_wakeWrite);
    g_wakeRead = g_wakeWrite = -1;
}

int WorkerPool::StopSignal() const { return g_stopSignal; }

bool WorkerPool::Start(int id, const std::string& exe, const std::vector<std::string>& args,
                       const std::string& errPath, std::string* error) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        if (error) *error = std::string("cannot start a worker: ") + std::strerror(errno);
        return false;
    }
    ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    // execv wants writable char pointers, so they point into a copy, built before the fork so that
    // the child need not allocate.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        // Until execv, a signal in the child would run OnSignal and write into the wake pipe it
        // shares with the scan.
        for (int sig : kSignals) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int nul = ::open("/dev/null", O_RDWR);
        if (e >= 0) ::dup2(e, 2);
        if (nul >= 0) {
            ::dup2(nul, 0);
            ::dup2(nul, 1);
        }
        // A descriptor the worker is meant to inherit where its progress
        // end goes (the output folder's lock, kept so that the folder stays
        // locked while any worker lives) moves aside first.
        const int there = ::fcntl(kChildProgressFd, F_GETFD);
        if (there != -1 && !(there & FD_CLOEXEC) && pipeFds[1] != kChildProgressFd) {
            // F_DUPFD takes the lowest free number from 4 up and leaves close-on-exec off, so the
            // moved descriptor survives execv.
            if (::fcntl(kChildProgressFd, F_DUPFD, kChildProgressFd + 1) < 0) _exit(127);
        }
        // dup2 clears close-on-exec: the worker keeps this one end.
        if (pipeFds[1] == kChildProgressFd) {
            ::fcntl(kChildProgressFd, F_SETFD, 0);
        } else {
            ::dup2(pipeFds[1], kChildProgressFd);
        }
        ::fcntl(kChildProgressFd, F_SETFL, O_NONBLOCK);
        ::execv(exe.c_str(), argv.data());
        // A failed execv does not make Start fail: the worker shows up in Wait as ended with exit
        // code 127.
        _exit(127);
    }
    ::close(pipeFds[1]);
    if (pid < 0) {
        ::close(pipeFds[0]);
        if (error) *error = std::string("cannot start a worker: ") + std::strerror(errno);
        return false;
    }
    Child c;
    c.id = id;
    c.progressFd = pipeFds[0];
    running_.emplace(pid, c);
    return true;
}

void WorkerPool::DrainProgress(Child& c) {
    int64_t msg[2];
    for (;;) {
        // Reads until the pipe is empty or closed, and the newest message wins: {100, 900} then
        // {200, 900} leaves done at 200.
        const ssize_t n = ::read(c.progressFd, msg, sizeof msg);
        if (n != static_cast<ssize_t>(sizeof msg)) break;
        c.done = msg[0];
        c.total = msg[1];
    }
}

void WorkerPool::Reap(std::vector<Ended>& out) {
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        auto it = running_.find(pid);
        if (it == running_.end()) continue;
        // What the worker wrote just before its end is still in the pipe, so it is read before the
        // descriptor closes.
        DrainProgress(it->second);
        ::close(it->second.progressFd);
        out.push_back({it->second.id, status});
        running_.erase(it);
    }
}

std::vector<WorkerPool::Ended> WorkerPool::Wait(int timeoutMs) {
    std::vector<Ended> out;
    Reap(out);
    if (!out.empty() || g_stopSignal != 0) return out;
    std::vector<pollfd> fds;
    // If the pipe could not be made, this is -1, which poll skips; the timeout still applies.
    fds.push_back({g_wakeRead, POLLIN, 0});
    std::vector<Child*> order;
    for (auto& [pid, c] : running_) {
        fds.push_back({c.progressFd, POLLIN, 0});
        order.push_back(&c);
    }
    const int n = ::poll(fds.data(), fds.size(), timeoutMs);
    if (n > 0) {
        if (fds[0].revents) {
            char buf[64];
            while (::read(g_wakeRead, buf, sizeof buf) > 0) {
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents & POLLIN) DrainProgress(*order[i - 1]);
        }
    }
    Reap(out);
    return out;
}

void WorkerPool::Progress(int id, int64_t& done, int64_t& total) const {
    done = total = 0;
    for (const auto& [pid, c] : running_) {
        if (c.id == id) {
            done = c.done;
            total = c.total;
        }
    }
}

void WorkerPool::StopAll() {
    for (const auto& [pid, c] : running_) ::kill(pid, SIGTERM);
}

}  // namespace qv::scan
