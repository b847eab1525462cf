// Windows implementation of the host file operations.
#include "platform/HostFile.h"

#include "platform/WinApi.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/WinText.h"

#include "platform/WriteBudget.h"

namespace qv::host {

namespace {

// Writes as much of n as the write budget allows. done counts the bytes that went in even when the
// result is false, and AppendWhole relies on it to cut back exactly that many.
bool WriteAllHandle(HANDLE h, const char* p, size_t n, size_t& done) {
    const size_t allowed = WriteBudgetAllows(n);
    done = 0;
    while (done < allowed) {
        // WriteFile takes a 32-bit count, so larger data goes in pieces of at most 1 GiB: 2.5 GiB
        // takes writes of 1, 1 and 0.5 GiB.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(allowed - done, 1u << 30));
        DWORD k = 0;
        if (!::WriteFile(h, p + done, chunk, &k, nullptr) || k == 0) return false;
        done += k;
    }
    // With n = 100 and an allowance of 40, 40 bytes are in the file and the result is false, as on
    // a disk that filled up midway.
    return allowed == n;
}

// False for an empty path or one that does not convert; callers then give up before any file call.
bool Wide(const std::string& path, std::wstring& out) {
    return !path.empty() && win::Utf8ToWide(path.c_str(), out) && !out.empty();
}

bool AlreadyThere(DWORD e) { return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS; }

}  // namespace

bool CreateTempFile(const std::string& dir, const std::string& stem, const std::string& suffix,
                    std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = TempNameCandidate(dir, stem, suffix, static_cast<unsigned long>(::GetCurrentProcessId()));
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
        // Only a taken name is worth another candidate; any other error ends the search at once.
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
    // FlushFileBuffers needs a handle with write access, although nothing is written here.
    HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // Not a disk file: nothing to flush.
    bool ok = ::GetFileType(h) != FILE_TYPE_DISK || ::FlushFileBuffers(h);
    if (!::CloseHandle(h)) ok = false;
    return ok;
}

Append AppendWhole(const std::string& path, const void* data, size_t n, bool durable) {
    std::wstring wide;
    if (!Wide(path, wide)) return Append::kOpenFailed;
    HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Append::kOpenFailed;
    const bool regular = ::GetFileType(h) == FILE_TYPE_DISK;
    LARGE_INTEGER zero{};
    LARGE_INTEGER end{};
    size_t done = 0;
    // Seeking to the end first also records the old length in end, the point to cut back to. If
    // the seek fails, nothing is written and done stays 0, so the cut below is skipped.
    bool ok = (!regular || ::SetFilePointerEx(h, zero, &end, FILE_END)) &&
              WriteAllHandle(h, static_cast<const char*>(data), n, done);
    if (ok && regular && durable && !::FlushFileBuffers(h)) ok = false;
    if (!ok && regular && done > 0) {
        // Whatever part of the line got in comes out again, unless another
        // writer has appended after it since.
        LARGE_INTEGER size{};
        LARGE_INTEGER ours{};
        // A 1000-byte file that took 40 bytes of the line must now be exactly 1040 long; then it
        // is cut to 1000. Any other size leaves it alone.
        ours.QuadPart = end.QuadPart + static_cast<LONGLONG>(done);
        if (::GetFileSizeEx(h, &size) && size.QuadPart == ours.QuadPart &&
            ::SetFilePointerEx(h, end, nullptr, FILE_BEGIN)) {
            ::SetEndOfFile(h);
        }
    }
    if (!::CloseHandle(h)) ok = false;
    return ok ? Append::kDone : Append::kWriteFailed;
}

}  // namespace qv::host
