// POSIX implementation of the stop signals.
#include "platform/HostSignals.h"

#include <signal.h>

#include <cstdio>

namespace qv::host {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kCount = sizeof kSignals / sizeof kSignals[0];

volatile sig_atomic_t g_pending = 0;
struct sigaction g_previous[kCount];
bool g_caught[kCount] = {};
bool g_installed = false;

void OnStopSignal(int sig) {
    if (g_pending == 0) {
        g_pending = sig;
        return;
    }
    if (g_pending == sig) {
        // Asked twice: stop now.
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
}

}  // namespace

void InstallStopSignals() {
    g_pending = 0;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) sigaddset(&sa.sa_mask, sig);
    // Restarted system calls: a signal must not turn a read or write into
    // an error.
    sa.sa_flags = SA_RESTART;
    RemoveStopSignals();
    for (int i = 0; i < kCount; ++i) {
        // A signal ignored by whoever started us (nohup, a background job)
        // stays ignored.
        g_caught[i] = ::sigaction(kSignals[i], nullptr, &g_previous[i]) == 0 &&
                      g_previous[i].sa_handler != SIG_IGN && ::sigaction(kSignals[i], &sa, nullptr) == 0;
    }
    g_installed = true;
}

void RemoveStopSignals() {
    if (!g_installed) return;
    for (int i = 0; i < kCount; ++i) {
        if (g_caught[i]) ::sigaction(kSignals[i], &g_previous[i], nullptr);
        g_caught[i] = false;
    }
    g_installed = false;
}

int PendingStopSignal() { return g_pending; }

void RaiseDefault(int sig) {
    std::fflush(nullptr);
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
}

}  // namespace qv::host
