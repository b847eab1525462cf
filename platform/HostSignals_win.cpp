// Windows implementation of the stop signals: Ctrl-C and Ctrl-Break in the
// console, and the console window closing (or the user logging off, or the
// machine shutting down), seen through a console control handler.
//
// They are reported as the C signal numbers SIGINT (Ctrl-C), SIGBREAK
// (Ctrl-Break) and SIGTERM (close, log-off, shut-down). A process stopped by
// one ends with status 0xC000013A (STATUS_CONTROL_C_EXIT), the status
// Windows itself gives a console program ended by Ctrl-C; cmd shows it as
// %ERRORLEVEL% -1073741510, and it tells a stopped run from a finished (0) or
// failed (1) one.
#include "platform/HostSignals.h"

#include "platform/WinApi.h"

#include <atomic>
#include <csignal>
#include <cstdio>

namespace qv::host {

namespace {

// The handler runs on a thread of its own that Windows starts for it.
std::atomic<int> g_pending{0};
bool g_installed = false;

int SignalFor(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT: return SIGINT;
        case CTRL_BREAK_EVENT: return SIGBREAK;
        default: return SIGTERM;  // close, log-off, shut-down
    }
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
    const int sig = SignalFor(event);
    int expected = 0;
    const bool first = g_pending.compare_exchange_strong(expected, sig);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        // Noted: the run ends after its step. Asked twice: the default
        // handler ends the process at once.
        return first || expected != sig ? TRUE : FALSE;
    }
    // Windows ends the process as soon as this handler returns from a close,
    // log-off or shut-down event (or a few seconds later in any case): wait
    // here, so that the run can finish its step and end on its own.
    for (;;) ::Sleep(INFINITE);
}

}  // namespace

void InstallStopSignals() {
    g_pending = 0;
    RemoveStopSignals();
    // A process started with Ctrl-C ignored (a new process group) keeps
    // ignoring it: Windows does not call handlers for it then.
    g_installed = ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
}

void RemoveStopSignals() {
    if (!g_installed) return;
    ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    g_installed = false;
}

int PendingStopSignal() { return g_pending.load(); }

void RaiseDefault(int /*sig*/) {
    std::fflush(nullptr);
    ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace qv::host
