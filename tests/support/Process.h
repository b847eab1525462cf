// Our programs started by the tests without a shell, the same way on POSIX
// systems and on Windows (the cross-built suite runs under wine): an argv,
// a working directory, and standard output and error to files or nowhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/WinApi.h"
#include "platform/WinText.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "tests/support/Launch.h"

namespace qv::test {

struct Program {
#ifdef _WIN32
    HANDLE process = nullptr;
#else
    pid_t pid = -1;
#endif
    bool Started() const {
#ifdef _WIN32
        return process != nullptr;
#else
        return pid > 0;
#endif
    }
};

#ifdef _WIN32
namespace detail {
inline void AppendArg(std::wstring& line, const std::string& arg) {
    std::wstring w;
    host::win::Utf8ToWide(arg.c_str(), w);
    if (!line.empty()) line.push_back(L' ');
    if (!w.empty() && w.find_first_of(L" \t\"") == std::wstring::npos) {
        line += w;
        return;
    }
    line.push_back(L'"');
    size_t slashes = 0;
    for (wchar_t c : w) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        line.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        line.push_back(c);
    }
    line.append(slashes * 2, L'\\');
    line.push_back(L'"');
}
inline HANDLE OpenOut(const std::string& path) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    std::wstring w;
    host::win::Utf8ToWide(path.empty() ? "NUL" : path.c_str(), w);
    return ::CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}
}  // namespace detail
#endif

// Starts args[0] (a path) with args, in cwd (empty: this one), its output
// and errors to the files named (empty: nowhere).
inline Program StartProgram(const std::string& cwd, std::vector<std::string> args, const std::string& outPath = "",
                            const std::string& errPath = "") {
    Program p;
#ifdef _WIN32
    std::wstring line;
    for (const std::string& a : args) detail::AppendArg(line, a);
    std::wstring wexe;
    std::wstring wcwd;
    host::win::Utf8ToWide(args[0].c_str(), wexe);
    host::win::Utf8ToWide(cwd.c_str(), wcwd);
    // Under wine a start can fail for a moment right after a killed process
    // tree goes (seen once in a run of the whole suite): try a few times.
    for (int attempt = 0; attempt < 5 && p.process == nullptr; ++attempt) {
        if (attempt > 0) ::Sleep(200);
        HANDLE out = detail::OpenOut(outPath);
        HANDLE err = detail::OpenOut(errPath);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nullptr;
        si.hStdOutput = out;
        si.hStdError = err;
        PROCESS_INFORMATION pi{};
        if (out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
            ::CreateProcessW(wexe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             cwd.empty() ? nullptr : wcwd.c_str(), &si, &pi)) {
            ::CloseHandle(pi.hThread);
            p.process = pi.hProcess;
        }
        if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
        if (err != INVALID_HANDLE_VALUE) ::CloseHandle(err);
    }
#else
    args = Launched(args);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    p.pid = ::fork();
    if (p.pid == 0) {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
        const int o = ::open(outPath.empty() ? "/dev/null" : outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(errPath.empty() ? "/dev/null" : errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o >= 0) ::dup2(o, 1);
        if (e >= 0) ::dup2(e, 2);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
#endif
    return p;
}

// Waits for the program's end: its exit status, or 128 + the signal that
// ended it (exited, when given, says which); -1 when it cannot be waited for.
inline int WaitProgram(Program& p, bool* exited = nullptr) {
    if (exited) *exited = true;
#ifdef _WIN32
    if (p.process == nullptr) return -1;
    ::WaitForSingleObject(p.process, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(p.process, &code);
    ::CloseHandle(p.process);
    p.process = nullptr;
    return static_cast<int>(code);
#else
    if (p.pid <= 0) return -1;
    int st = 0;
    if (::waitpid(p.pid, &st, 0) != p.pid) return -1;
    p.pid = -1;
    if (exited) *exited = WIFEXITED(st);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
#endif
}

// Ends the program at once, as kill -9 or the task manager does, and waits.
inline void KillProgram(Program& p) {
#ifdef _WIN32
    if (p.process != nullptr) ::TerminateProcess(p.process, 137);
#else
    if (p.pid > 0) ::kill(p.pid, SIGKILL);
#endif
    WaitProgram(p);
}

// Runs a program to its end: its exit status as WaitProgram gives it.
inline int RunProgram(const std::string& cwd, const std::vector<std::string>& args, const std::string& outPath = "",
                      const std::string& errPath = "") {
    Program p = StartProgram(cwd, args, outPath, errPath);
    return WaitProgram(p);
}

// Words of a command line as a POSIX shell splits them: blanks between
// words, '...' and "..." quoting, a backslash taking the next character.
inline std::vector<std::string> SplitWords(const std::string& s) {
    std::vector<std::string> out;
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) out.push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '\'') {
            inWord = true;
            while (++i < s.size() && s[i] != '\'') word += s[i];
        } else if (c == '"') {
            inWord = true;
            while (++i < s.size() && s[i] != '"') {
                if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) ++i;
                word += s[i];
            }
        } else if (c == '\\' && i + 1 < s.size()) {
            inWord = true;
            word += s[++i];
        } else {
            inWord = true;
            word += c;
        }
    }
    if (inWord) out.push_back(word);
    return out;
}

}  // namespace qv::test
