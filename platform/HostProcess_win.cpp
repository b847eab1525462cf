// Windows form of the host's processes: CreateProcessW with an explicit
// list of inherited handles, a kill-on-close job object in place of the
// parent-death signal, a console control handler for the stop requests,
// and anonymous pipes (set not to block the writer) for progress.
#include "platform/HostProcess.h"

#include "platform/WinApi.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/WinText.h"

namespace qv::host {

namespace {

std::atomic<int> g_stopSignal{0};
HANDLE g_wake = nullptr;  // set on a stop request

BOOL WINAPI OnConsoleEvent(DWORD event) {
    const int sig = event == CTRL_C_EVENT ? SIGINT : event == CTRL_BREAK_EVENT ? SIGBREAK : SIGTERM;
    int expected = 0;
    g_stopSignal.compare_exchange_strong(expected, sig);
    if (g_wake != nullptr) ::SetEvent(g_wake);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    // Windows ends the process once this returns from a close, log-off or
    // shut-down event: give the waiting thread its moment to end in order.
    ::Sleep(4000);
    return TRUE;
}

// One argument as CommandLineToArgvW and the C runtime read it back.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line.push_back(L' ');
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line.push_back(L'"');
    for (size_t i = 0;; ++i) {
        size_t slashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++slashes;
        }
        if (i == arg.size()) {
            line.append(slashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            line.append(slashes * 2 + 1, L'\\');
        } else {
            line.append(slashes, L'\\');
        }
        line.push_back(arg[i]);
    }
    line.push_back(L'"');
}

ExitStatus FromExitCode(DWORD code, bool endedByUs) {
    ExitStatus s;
    if (endedByUs) {
        s.death = "the scan's stop";
    } else if (code >= 0xC0000000u) {
        char text[40];
        std::snprintf(text, sizeof text, "exception 0x%08lX", static_cast<unsigned long>(code));
        s.death = text;
    } else {
        s.exited = true;
        s.code = static_cast<int>(code);
    }
    return s;
}

// Exit code a child ended by StopAll gets.
constexpr UINT kStoppedCode = 0xC000013Au;  // STATUS_CONTROL_C_EXIT

// A progress report with this as its first number tells a task's end.
constexpr int64_t kTaskDoneMark = INT64_MIN;

// A pipe cannot be waited on with the children: while a child works on a
// task, the wait looks at the pipes this often.
constexpr DWORD kTaskPollMs = 2;

}  // namespace

struct ProcessSet::Impl {
    struct Child {
        int id = 0;
        HANDLE process = nullptr;
        HANDLE progress = nullptr;  // read end
        HANDLE tasks = nullptr;     // write end of its standard input, when it takes tasks
        int64_t done = 0, total = 0;
        bool stopped = false;
        bool takesTasks = false;
        std::vector<int> tasksDone;  // codes told, not yet returned by Wait
    };
    std::vector<Child> running;
    HANDLE job = nullptr;
    HANDLE pendingRead = nullptr;   // the next child's progress pipe
    HANDLE pendingWrite = nullptr;
    bool handlerInstalled = false;

    static void Drain(Child& c) {
        for (;;) {
            DWORD avail = 0;
            if (!::PeekNamedPipe(c.progress, nullptr, 0, nullptr, &avail, nullptr) || avail < 16) return;
            int64_t msg[2];
            DWORD got = 0;
            if (!::ReadFile(c.progress, msg, sizeof msg, &got, nullptr) || got != sizeof msg) return;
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

    void Close(Child& c) {
        ::CloseHandle(c.process);
        ::CloseHandle(c.progress);
        if (c.tasks != nullptr) ::CloseHandle(c.tasks);
    }

    void Reap(std::vector<Ended>& out) {
        for (size_t i = 0; i < running.size();) {
            Child& c = running[i];
            if (::WaitForSingleObject(c.process, 0) != WAIT_OBJECT_0) {
                ++i;
                continue;
            }
            Drain(c);
            TakeTasksDone(c, out);
            DWORD code = 0;
            ::GetExitCodeProcess(c.process, &code);
            out.push_back({c.id, FromExitCode(code, c.stopped && code == kStoppedCode), false});
            Close(c);
            running.erase(running.begin() + static_cast<ptrdiff_t>(i));
        }
    }
};

ProcessSet::ProcessSet() : impl_(std::make_unique<Impl>()) {
    g_stopSignal = 0;
    if (g_wake == nullptr) g_wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    impl_->handlerInstalled = ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
    // Children die with the set's owner, however it ends.
    impl_->job = ::CreateJobObjectW(nullptr, nullptr);
    if (impl_->job != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(impl_->job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
}

ProcessSet::~ProcessSet() {
    StopAll();
    for (Impl::Child& c : impl_->running) {
        ::WaitForSingleObject(c.process, 10000);
        impl_->Close(c);
    }
    impl_->running.clear();
    if (impl_->pendingRead != nullptr) ::CloseHandle(impl_->pendingRead);
    if (impl_->pendingWrite != nullptr) ::CloseHandle(impl_->pendingWrite);
    if (impl_->job != nullptr) ::CloseHandle(impl_->job);
    if (impl_->handlerInstalled) ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
}

int ProcessSet::NextProgressChannel() {
    if (impl_->pendingWrite == nullptr) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
        if (!::CreatePipe(&impl_->pendingRead, &impl_->pendingWrite, &sa, 4096)) {
            impl_->pendingRead = impl_->pendingWrite = nullptr;
            return -1;
        }
        // The child's end never blocks it: a full pipe loses a report.
        DWORD mode = PIPE_NOWAIT;
        ::SetNamedPipeHandleState(impl_->pendingWrite, &mode, nullptr, nullptr);
    }
    // An inherited handle has the same value in the child.
    return static_cast<int>(reinterpret_cast<intptr_t>(impl_->pendingWrite));
}

size_t ProcessSet::Running() const { return impl_->running.size(); }

int ProcessSet::StopSignal() const { return g_stopSignal.load(); }

bool ProcessSet::Start(int id, const std::string& exe, const std::vector<std::string>& args,
                       const std::string& errPath, std::string* error, bool takesTasks) {
    auto fail = [&](const std::string& what) {
        if (error) *error = "cannot start a worker: " + what;
        return false;
    };
    if (NextProgressChannel() < 0) return fail(win::SystemErrorText(::GetLastError()));
    std::wstring wexe;
    std::wstring werr;
    if (!win::Utf8ToWide(exe.c_str(), wexe) || !win::Utf8ToWide(errPath.c_str(), werr)) {
        return fail("a path is not valid UTF-8");
    }
    std::wstring line;
    for (const std::string& a : args) {
        std::wstring w;
        if (!win::Utf8ToWide(a.c_str(), w)) return fail("an argument is not valid UTF-8");
        AppendQuoted(line, w);
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Shared for writing too: a child that takes tasks sends its errors to
    // each task's own file, which may be this one (RedirectErrors).
    HANDLE errFile = ::CreateFileW(werr.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (errFile == INVALID_HANDLE_VALUE) return fail(errPath + ": " + win::SystemErrorText(::GetLastError()));
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    ::SetHandleInformation(impl_->pendingWrite, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // The task pipe: only its read end is inherited, so that closing the
    // write end here is the end of the tasks.
    HANDLE taskRead = nullptr;
    HANDLE taskWrite = nullptr;
    if (takesTasks) {
        SECURITY_ATTRIBUTES own{sizeof own, nullptr, FALSE};
        if (!::CreatePipe(&taskRead, &taskWrite, &own, 4096)) {
            const DWORD e = ::GetLastError();
            ::CloseHandle(errFile);
            if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
            return fail(win::SystemErrorText(e));
        }
        ::SetHandleInformation(taskRead, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }

    // Only these handles reach the child, whatever else is inheritable.
    HANDLE handles[4] = {errFile, impl_->pendingWrite};
    DWORD handleCount = 2;
    if (nul != INVALID_HANDLE_VALUE) handles[handleCount++] = nul;
    if (taskRead != nullptr) handles[handleCount++] = taskRead;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attrBuf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    bool haveAttrs = size > 0 && ::InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                     ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                                 handleCount * sizeof(HANDLE), nullptr, nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = haveAttrs ? sizeof si : sizeof si.StartupInfo;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = taskRead != nullptr ? taskRead : nul != INVALID_HANDLE_VALUE ? nul : nullptr;
    si.StartupInfo.hStdOutput = nul != INVALID_HANDLE_VALUE ? nul : nullptr;
    si.StartupInfo.hStdError = errFile;
    if (haveAttrs) si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    // No console of its own: the user's Ctrl-C reaches only the parent.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                        (haveAttrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
    BOOL made = ::CreateProcessW(wexe.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                 &si.StartupInfo, &pi);
    DWORD made_error = ::GetLastError();
    if (!made && haveAttrs && made_error != ERROR_FILE_NOT_FOUND && made_error != ERROR_PATH_NOT_FOUND) {
        // Some systems (wine among them) refuse the list now and then: the
        // child then inherits every inheritable handle, which the parent
        // keeps to a few of its own.
        si.StartupInfo.cb = sizeof si.StartupInfo;
        made = ::CreateProcessW(wexe.c_str(), line.data(), nullptr, nullptr, TRUE, flags & ~EXTENDED_STARTUPINFO_PRESENT,
                                nullptr, nullptr, &si.StartupInfo, &pi);
        made_error = ::GetLastError();
    }
    if (haveAttrs) ::DeleteProcThreadAttributeList(attrs);
    ::CloseHandle(errFile);
    if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
    if (taskRead != nullptr) ::CloseHandle(taskRead);
    ::CloseHandle(impl_->pendingWrite);
    impl_->pendingWrite = nullptr;
    if (!made) {
        ::CloseHandle(impl_->pendingRead);
        impl_->pendingRead = nullptr;
        if (taskWrite != nullptr) ::CloseHandle(taskWrite);
        return fail(exe + ": " + win::SystemErrorText(made_error));
    }
    if (impl_->job != nullptr) ::AssignProcessToJobObject(impl_->job, pi.hProcess);
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);
    Impl::Child c;
    c.id = id;
    c.process = pi.hProcess;
    c.progress = impl_->pendingRead;
    c.tasks = taskWrite;
    c.takesTasks = takesTasks;
    impl_->pendingRead = nullptr;
    impl_->running.push_back(c);
    return true;
}

bool ProcessSet::SendTask(int id, const std::string& line) {
    for (Impl::Child& c : impl_->running) {
        if (c.id != id || c.tasks == nullptr) continue;
        const std::string text = line + "\n";
        size_t at = 0;
        while (at < text.size()) {
            DWORD wrote = 0;
            if (!::WriteFile(c.tasks, text.data() + at, static_cast<DWORD>(text.size() - at), &wrote, nullptr) ||
                wrote == 0) {
                return false;
            }
            at += wrote;
        }
        return true;
    }
    return false;
}

void ProcessSet::EndTasks() {
    for (Impl::Child& c : impl_->running) {
        if (c.tasks != nullptr) ::CloseHandle(c.tasks);
        c.tasks = nullptr;
    }
}

std::vector<ProcessSet::Ended> ProcessSet::Wait(int timeoutMs) {
    std::vector<Ended> out;
    for (Impl::Child& c : impl_->running) Impl::TakeTasksDone(c, out);
    impl_->Reap(out);
    if (!out.empty() || g_stopSignal != 0) return out;
    std::vector<HANDLE> handles;
    if (g_wake != nullptr) handles.push_back(g_wake);
    for (const Impl::Child& c : impl_->running) {
        if (handles.size() == MAXIMUM_WAIT_OBJECTS) break;
        handles.push_back(c.process);
    }
    // More children than one wait takes: look again soon for the rest.
    DWORD wait = handles.size() < impl_->running.size() + 1 ? std::min(timeoutMs, 50) : timeoutMs;
    for (const Impl::Child& c : impl_->running) {
        if (c.takesTasks) wait = std::min(wait, kTaskPollMs);
    }
    if (handles.empty()) {
        ::Sleep(wait);
    } else {
        ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, wait);
    }
    if (g_wake != nullptr && g_stopSignal == 0) ::ResetEvent(g_wake);
    for (Impl::Child& c : impl_->running) {
        Impl::Drain(c);
        Impl::TakeTasksDone(c, out);
    }
    impl_->Reap(out);
    return out;
}

void ProcessSet::Progress(int id, int64_t& done, int64_t& total) const {
    done = total = 0;
    for (const Impl::Child& c : impl_->running) {
        if (c.id == id) {
            done = c.done;
            total = c.total;
        }
    }
}

void ProcessSet::StopAll() {
    for (Impl::Child& c : impl_->running) {
        if (c.stopped) continue;
        c.stopped = true;
        ::TerminateProcess(c.process, kStoppedCode);
    }
}

int64_t ProcessId() { return static_cast<int64_t>(::GetCurrentProcessId()); }

std::string OwnExecutable() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    std::string out;
    win::WideToUtf8(path.c_str(), out);
    return out;
}

bool TieToParent(int64_t parentId) {
    // The parent's job object ends this process with it; here only whether
    // it is still there.
    HANDLE parent = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(parentId));
    if (parent == nullptr) return false;
    const bool alive = ::WaitForSingleObject(parent, 0) == WAIT_TIMEOUT;
    ::CloseHandle(parent);
    return alive;
}

void WriteProgress(int channel, int64_t done, int64_t total) {
    if (channel < 0) return;
    const int64_t msg[2] = {done, total};
    DWORD wrote = 0;
    ::WriteFile(reinterpret_cast<HANDLE>(static_cast<intptr_t>(channel)), msg, sizeof msg, &wrote, nullptr);
}

void ReportTaskDone(int channel, int code) {
    if (channel < 0) return;
    const int64_t msg[2] = {kTaskDoneMark, code};
    const HANDLE pipe = reinterpret_cast<HANDLE>(static_cast<intptr_t>(channel));
    // The pipe does not block its writer: a full one is tried again, from
    // where the last write stopped.
    const char* bytes = reinterpret_cast<const char*>(msg);
    DWORD at = 0;
    while (at < sizeof msg) {
        DWORD wrote = 0;
        if (!::WriteFile(pipe, bytes + at, sizeof msg - at, &wrote, nullptr)) return;  // the parent is gone
        at += wrote;
        if (wrote == 0) ::Sleep(1);
    }
}

bool RedirectErrors(const std::string& path) {
    std::wstring wide;
    if (!win::Utf8ToWide(path.c_str(), wide)) return false;
    const int fd = ::_wopen(wide.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                            _S_IREAD | _S_IWRITE);
    if (fd < 0) return false;
    std::fflush(stderr);
    const bool ok = ::_dup2(fd, 2) == 0;
    ::_close(fd);
    if (ok) ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
    return ok;
}

int64_t PeakMemoryKiB() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<int64_t>(counters.PeakWorkingSetSize / 1024);
}

bool IsTerminal(std::FILE* stream) {
    const intptr_t h = ::_get_osfhandle(::_fileno(stream));
    DWORD mode = 0;
    // A console; the NUL device is a character device too, and is none.
    return h != -1 && ::GetConsoleMode(reinterpret_cast<HANDLE>(h), &mode) != 0;
}

std::string LoginName() {
    wchar_t name[257];
    DWORD n = 257;
    std::string out;
    if (::GetUserNameW(name, &n) && n > 1) win::WideToUtf8(name, out);
    return out;
}

void BlockStopRequests() {
    g_stopSignal = 0;
    if (g_wake == nullptr) g_wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int WaitForStopRequest() {
    while (g_stopSignal == 0) ::WaitForSingleObject(g_wake, INFINITE);
    return g_stopSignal.load();
}

}  // namespace qv::host
