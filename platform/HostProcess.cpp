// POSIX form of the host's processes.
#include "platform/HostProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv::host {

namespace {

// The child's end of its progress pipe.
constexpr int kChildProgressFd = 3;
// A progress report with this as its first number tells a task's end.
constexpr int64_t kTaskDoneMark = INT64_MIN;

volatile sig_atomic_t g_stopSignal = 0;
int g_wakeWrite = -1;
int g_wakeRead = -1;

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

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGCHLD};
struct sigaction g_old[4];
struct sigaction g_oldPipe;

ExitStatus FromWait(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        s.death = "signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
    } else {
        s.death = "an unknown cause";
    }
    return s;
}

}  // namespace

struct ProcessSet::Impl {
    struct Child {
        int id = 0;
        int progressFd = -1;  // read end
        int taskFd = -1;      // write end of its standard input, when it takes tasks
        int64_t done = 0, total = 0;
        bool hungUp = false;  // its writer is gone: the child is ending
        std::vector<int> tasksDone;  // codes told, not yet returned by Wait
    };
    std::map<pid_t, Child> running;

    void Drain(Child& c) {
        int64_t msg[2];
        for (;;) {
            const ssize_t n = ::read(c.progressFd, msg, sizeof msg);
            if (n != static_cast<ssize_t>(sizeof msg)) break;
            if (msg[0] == kTaskDoneMark) {
                c.tasksDone.push_back(static_cast<int>(msg[1]));
                c.done = c.total = 0;
                continue;
            }
            c.done = msg[0];
            c.total = msg[1];
        }
    }

    static void TakeTasksDone(Child& c, std::vector<Ended>& out) {
        for (int code : c.tasksDone) out.push_back(Ended::TaskDone(c.id, code));
        c.tasksDone.clear();
    }

    static void Close(Child& c) {
        ::close(c.progressFd);
        if (c.taskFd >= 0) ::close(c.taskFd);
    }

    void Reap(std::vector<Ended>& out) {
        for (;;) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid <= 0) break;
            auto it = running.find(pid);
            if (it == running.end()) continue;
            Drain(it->second);
            TakeTasksDone(it->second, out);
            Close(it->second);
            out.push_back({it->second.id, FromWait(status), false});
            running.erase(it);
        }
    }
};

ProcessSet::ProcessSet() : impl_(std::make_unique<Impl>()) {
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
    // A child gone before it read its task must not end the parent.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &g_oldPipe);
}

ProcessSet::~ProcessSet() {
    if (!impl_->running.empty()) {
        StopAll();
        while (!impl_->running.empty()) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, 0);
            if (pid < 0 && errno != EINTR) break;
            auto it = impl_->running.find(pid);
            if (it != impl_->running.end()) {
                Impl::Close(it->second);
                impl_->running.erase(it);
            }
        }
    }
    for (size_t i = 0; i < 4; ++i) ::sigaction(kSignals[i], &g_old[i], nullptr);
    ::sigaction(SIGPIPE, &g_oldPipe, nullptr);
    if (g_wakeRead >= 0) ::close(g_wakeRead);
    if (g_wakeWrite >= 0) ::close(g_wakeWrite);
    g_wakeRead = g_wakeWrite = -1;
}

int ProcessSet::NextProgressChannel() { return kChildProgressFd; }

size_t ProcessSet::Running() const { return impl_->running.size(); }

int ProcessSet::StopSignal() const { return g_stopSignal; }

bool ProcessSet::Start(int id, const std::string& exe, const std::vector<std::string>& args,
                       const std::string& errPath, std::string* error, bool takesTasks) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        if (error) *error = std::string("cannot start a worker: ") + std::strerror(errno);
        return false;
    }
    // Close-on-exec on both ends: no other child holds the parent's end,
    // so that closing it is the end of the tasks.
    int taskFds[2] = {-1, -1};
    if (takesTasks && ::pipe2(taskFds, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        if (error) *error = std::string("cannot start a worker: ") + std::strerror(e);
        return false;
    }
    ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Its own process group: a Ctrl-C reaches only the parent, which
        // then ends the children in order.
        ::setpgid(0, 0);
        for (int sig : kSignals) ::signal(sig, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);  // ignored here, which exec would keep
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int nul = ::open("/dev/null", O_RDWR);
        if (e >= 0) ::dup2(e, 2);
        if (nul >= 0) {
            ::dup2(taskFds[0] >= 0 ? taskFds[0] : nul, 0);
            ::dup2(nul, 1);
        }
        // A descriptor the child is meant to inherit where its progress
        // end goes (the output folder's lock, kept so that the folder stays
        // locked while any worker lives) moves aside first.
        const int there = ::fcntl(kChildProgressFd, F_GETFD);
        if (there != -1 && !(there & FD_CLOEXEC) && pipeFds[1] != kChildProgressFd) {
            if (::fcntl(kChildProgressFd, F_DUPFD, kChildProgressFd + 1) < 0) _exit(127);
        }
        // dup2 clears close-on-exec: the child keeps this one end.
        if (pipeFds[1] == kChildProgressFd) {
            ::fcntl(kChildProgressFd, F_SETFD, 0);
        } else {
            ::dup2(pipeFds[1], kChildProgressFd);
        }
        ::fcntl(kChildProgressFd, F_SETFL, O_NONBLOCK);
        ::execv(exe.c_str(), argv.data());
        _exit(127);
    }
    const int forkError = errno;
    ::close(pipeFds[1]);
    if (taskFds[0] >= 0) ::close(taskFds[0]);
    if (pid < 0) {
        ::close(pipeFds[0]);
        if (taskFds[1] >= 0) ::close(taskFds[1]);
        if (error) *error = std::string("cannot start a worker: ") + std::strerror(forkError);
        return false;
    }
    Impl::Child c;
    c.id = id;
    c.progressFd = pipeFds[0];
    c.taskFd = taskFds[1];
    impl_->running.emplace(pid, c);
    return true;
}

bool ProcessSet::SendTask(int id, const std::string& line) {
    for (auto& [pid, c] : impl_->running) {
        if (c.id != id || c.taskFd < 0) continue;
        const std::string text = line + "\n";
        size_t at = 0;
        while (at < text.size()) {
            const ssize_t n = ::write(c.taskFd, text.data() + at, text.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    return false;
}

void ProcessSet::EndTasks() {
    for (auto& [pid, c] : impl_->running) {
        if (c.taskFd >= 0) ::close(c.taskFd);
        c.taskFd = -1;
    }
}

std::vector<ProcessSet::Ended> ProcessSet::Wait(int timeoutMs) {
    std::vector<Ended> out;
    for (auto& [pid, c] : impl_->running) Impl::TakeTasksDone(c, out);
    impl_->Reap(out);
    if (!out.empty() || g_stopSignal != 0) return out;
    std::vector<pollfd> fds;
    fds.push_back({g_wakeRead, POLLIN, 0});
    std::vector<Impl::Child*> order;
    for (auto& [pid, c] : impl_->running) {
        // A pipe whose writer is gone stays readable: the child's end comes
        // through SIGCHLD instead, so that the wait does not spin meanwhile.
        if (c.hungUp) continue;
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
            if (fds[i].revents & POLLIN) impl_->Drain(*order[i - 1]);
            if ((fds[i].revents & (POLLHUP | POLLERR)) && !(fds[i].revents & POLLIN)) order[i - 1]->hungUp = true;
        }
    }
    for (auto& [pid, c] : impl_->running) Impl::TakeTasksDone(c, out);
    impl_->Reap(out);
    return out;
}

void ProcessSet::Progress(int id, int64_t& done, int64_t& total) const {
    done = total = 0;
    for (const auto& [pid, c] : impl_->running) {
        if (c.id == id) {
            done = c.done;
            total = c.total;
        }
    }
}

void ProcessSet::StopAll() {
    for (const auto& [pid, c] : impl_->running) ::kill(pid, SIGTERM);
}

int64_t ProcessId() { return static_cast<int64_t>(::getpid()); }

std::string OwnExecutable() { return "/proc/self/exe"; }

bool TieToParent(int64_t parentId) {
    // Never outlive the parent: killed with it, even by kill -9.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return static_cast<int64_t>(::getppid()) == parentId;
}

void WriteProgress(int channel, int64_t done, int64_t total) {
    if (channel < 0) return;
    const int64_t msg[2] = {done, total};
    // One small write is atomic on a pipe; a full pipe only loses a report.
    if (::write(channel, msg, sizeof msg) < 0) return;
}

void ReportTaskDone(int channel, int code) {
    if (channel < 0) return;
    const int64_t msg[2] = {kTaskDoneMark, code};
    for (;;) {
        if (::write(channel, msg, sizeof msg) == static_cast<ssize_t>(sizeof msg)) return;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return;  // the parent is gone
        pollfd p{channel, POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
}

bool RedirectErrors(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::fflush(stderr);
    const bool ok = ::dup2(fd, 2) == 2;
    ::close(fd);
    return ok;
}

int64_t PeakMemoryKiB() {
    struct rusage usage {};
    return ::getrusage(RUSAGE_SELF, &usage) == 0 ? static_cast<int64_t>(usage.ru_maxrss) : 0;
}

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

std::string LoginName() {
    if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr && *pw->pw_name) {
        return pw->pw_name;
    }
    if (const char* user = std::getenv("USER"); user != nullptr && *user) return user;
    return {};
}

namespace {
sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}
}  // namespace

void BlockStopRequests() {
    // Signals go to the one thread that waits for them; threads started
    // later inherit the blocked mask.
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

int WaitForStopRequest() {
    const sigset_t set = StopSet();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return sig;
}

}  // namespace qv::host
