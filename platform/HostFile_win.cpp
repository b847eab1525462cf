// Windows implementation of the host file operations.
#include "platform/HostFile.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

#include "platform/WinText.h"

namespace qv::host {

namespace {

int64_t g_budget = -1;
void (*g_onExhausted)() = nullptr;

// How many of n bytes the write budget still allows; calls the test's hook
// when it runs out.
size_t Allowed(size_t n) {
    if (g_budget < 0) return n;
    if (static_cast<uint64_t>(g_budget) >= n) {
        g_budget -= static_cast<int64_t>(n);
        return n;
    }
    const size_t k = static_cast<size_t>(g_budget);
    g_budget = 0;
    if (g_onExhausted != nullptr) g_onExhausted();
    return k;
}

bool WriteAllHandle(HANDLE h, const char* p, size_t n, size_t& done) {
    const size_t allowed = Allowed(n);
    done = 0;
    while (done < allowed) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(allowed - done, 1u << 30));
        DWORD k = 0;
        if (!::WriteFile(h, p + done, chunk, &k, nullptr) || k == 0) return false;
        done += k;
    }
    return allowed == n;
}

bool Wide(const std::string& path, std::wstring& out) {
    return !path.empty() && win::Utf8ToWide(path.c_str(), out) && !out.empty();
}

bool AlreadyThere(DWORD e) { return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS; }

}  // namespace

bool CreateTempFile(const std::string& dir, const std::string& stem, const std::string& suffix,
                    std::string& path) {
    static unsigned counter = 0;
    static const unsigned salt = [] {
        try {
            return static_cast<unsigned>(std::random_device{}());
        } catch (...) {
            return 0u;
        }
    }();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char unique[40];
        std::snprintf(unique, sizeof unique, "%lx-%x-%x", static_cast<unsigned long>(::GetCurrentProcessId()), salt,
                      counter++);
        std::string candidate = dir.empty() ? std::string(".") : dir;
        candidate += '/';
        candidate += stem;
        candidate += unique;
        candidate += suffix;
        std::wstring wide;
        if (!Wide(candidate, wide)) return false;
        // CREATE_NEW never opens what exists, a link included.
        HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            ::CloseHandle(h);
            path = std::move(candidate);
            return true;
        }
        if (!AlreadyThere(::GetLastError())) return false;
    }
    return false;
}

Claim ClaimName(const std::string& tempPath, const std::string& finalPath) {
    std::wstring from;
    std::wstring to;
    if (!Wide(tempPath, from) || !Wide(finalPath, to)) return Claim::kFailed;
    // Without MOVEFILE_REPLACE_EXISTING a move never replaces an entry,
    // whatever it is.
    if (::MoveFileExW(from.c_str(), to.c_str(), 0)) return Claim::kClaimed;
    return AlreadyThere(::GetLastError()) ? Claim::kExists : Claim::kFailed;
}

void RemoveFile(const std::string& path) {
    std::wstring wide;
    if (Wide(path, wide)) ::DeleteFileW(wide.c_str());
}

bool SyncFile(const std::string& path) {
    std::wstring wide;
    if (!Wide(path, wide)) return false;
    HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // Not a disk file: nothing to flush.
    bool ok = ::GetFileType(h) != FILE_TYPE_DISK || ::FlushFileBuffers(h);
    if (!::CloseHandle(h)) ok = false;
    return ok;
}

Append AppendWhole(const std::string& path, const void* data, size_t n) {
    std::wstring wide;
    if (!Wide(path, wide)) return Append::kOpenFailed;
    HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Append::kOpenFailed;
    const bool regular = ::GetFileType(h) == FILE_TYPE_DISK;
    LARGE_INTEGER zero{};
    LARGE_INTEGER end{};
    size_t done = 0;
    bool ok = (!regular || ::SetFilePointerEx(h, zero, &end, FILE_END)) &&
              WriteAllHandle(h, static_cast<const char*>(data), n, done);
    if (ok && regular && !::FlushFileBuffers(h)) ok = false;
    if (!ok && regular && done > 0) {
        // Whatever part of the line got in comes out again, unless another
        // writer has appended after it since.
        LARGE_INTEGER size{};
        LARGE_INTEGER ours{};
        ours.QuadPart = end.QuadPart + static_cast<LONGLONG>(done);
        if (::GetFileSizeEx(h, &size) && size.QuadPart == ours.QuadPart &&
            ::SetFilePointerEx(h, end, nullptr, FILE_BEGIN)) {
            ::SetEndOfFile(h);
        }
    }
    if (!::CloseHandle(h)) ok = false;
    return ok ? Append::kDone : Append::kWriteFailed;
}

void SetWriteBudget(int64_t bytes, void (*onExhausted)()) {
    g_budget = bytes;
    g_onExhausted = onExhausted;
}

bool WriteSome(std::FILE* file, const void* data, size_t n) {
    if (n == 0) return true;
    const size_t allowed = Allowed(n);
    if (allowed > 0 && std::fwrite(data, 1, allowed, file) != allowed) return false;
    if (allowed < n) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

}  // namespace qv::host
