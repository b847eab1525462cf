// Windows form of the scanner's file operations: the wide API throughout,
// MoveFileExW without replacing for a name that must be new and with
// MOVEFILE_REPLACE_EXISTING for a file of ours written anew, FlushFileBuffers
// for durability, LockFileEx for the output folder's lock.
#include "platform/HostIo.h"

#include "platform/WinApi.h"

#include <shellapi.h>

#include <algorithm>

#include "platform/HostProcess.h"
#include "platform/WinText.h"

namespace qv::host {

namespace {

// Returning false lets a caller report and leave in one statement. A null error is accepted, and
// the text is then dropped.
bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// False for an empty path, for text that does not convert and for an empty result, so the callers
// that check it never hand Windows an empty name.
bool Wide(const std::string& path, std::wstring& out) {
    return !path.empty() && win::Utf8ToWide(path.c_str(), out) && !out.empty();
}

// Takes the code as an argument, so a caller can save it, close its handle and only then build the
// text.
std::string ErrorText(DWORD e) {
    switch (e) {
        // The words the POSIX side uses for the common cases.
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return "No such file or directory";
        case ERROR_ACCESS_DENIED: return "Permission denied";
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return "File exists";
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return "No space left on device";
        default: break;
    }
    return win::SystemErrorText(e);
}

// Has to run straight after the failed call: another API call in between, even CloseHandle, may
// replace the thread's last error.
std::string LastError() { return ErrorText(::GetLastError()); }

// Sharing read, write and delete means our open handle does not stop another process from writing,
// renaming or deleting the file.
HANDLE OpenForRead(const std::wstring& w, DWORD flags = 0) {
    return ::CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

bool WriteAll(HANDLE h, const char* p, size_t n) {
    size_t done = 0;
    while (done < n) {
        // WriteFile counts in a DWORD, so a size_t length goes out in pieces of at most 1 GiB: 2.5
        // GiB takes writes of 1, 1 and 0.5 GiB.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
        DWORD k = 0;
        // A write that succeeds with zero bytes counts as failure, since the loop would otherwise
        // never advance.
        if (!::WriteFile(h, p + done, chunk, &k, nullptr) || k == 0) return false;
        done += k;
    }
    return true;
}

// FILETIME (100 ns since 1601) to ns since 1970.
int64_t UnixNs(const FILETIME& t) {
    const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    // The constant is 1970 counted in ticks from 1601. A tick count of 116444736010000000 leaves
    // 10000000, which times 100 is 1000000000 ns, one second past 1970. Earlier times come out
    // negative.
    return (static_cast<int64_t>(ticks) - 116444736000000000LL) * 100;
}

}  // namespace

std::filesystem::path FsPath(std::string_view utf8) {
    std::wstring w;
    if (!utf8.empty() && !win::Utf8ToWide(std::string(utf8).c_str(), w)) {
        // Not UTF-8: taken byte for byte rather than lost.
        w.assign(utf8.begin(), utf8.end());
    }
    return std::filesystem::path(w);
}

// The generic form turns backslashes into slashes: C:\a\b is returned as C:/a/b.
std::string PathText(const std::filesystem::path& p) {
    std::string out;
    win::WideToUtf8(p.generic_wstring().c_str(), out);
    return out;
}

std::unique_ptr<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path, std::string* why) {
    std::wstring w;
    if (!Wide(path, w)) {
        Fail(why, "not a valid file name");
        return nullptr;
    }
    HANDLE h = OpenForRead(w);
    if (h == INVALID_HANDLE_VALUE) {
        Fail(why, LastError());
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // Size, identity and time come from one query on the open handle, so they describe the file
    // that will be read even if its name is later given to another.
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ::CloseHandle(h);
        Fail(why, "not a regular file");
        return nullptr;
    }
    std::unique_ptr<ReadOnlyFile> f(new ReadOnlyFile());
    f->handle_ = reinterpret_cast<intptr_t>(h);
    // Windows splits the 64-bit size in two halves: high 1 and low 0 make 4294967296 bytes.
    f->size_ = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    f->id_.device = info.dwVolumeSerialNumber;
    f->id_.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    f->id_.mtimeNs = UnixNs(info.ftLastWriteTime);
    return f;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Returns the bytes read, 0 at or past the end, or -1 on an error, even if earlier pieces had
// succeeded. The end is the size noted at opening, so data appended since is not seen. With size
// 100, a request for 50 bytes at 90 is cut to 10.
long long ReadOnlyFile::ReadAt(uint64_t pos, void* buf, size_t n) const {
    if (pos >= size_ || n == 0) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos));
    size_t done = 0;
    while (done < n) {
        // A read at an offset of its own: no shared file position.
        OVERLAPPED at{};
        const uint64_t p = pos + done;
        // The offset travels as two 32-bit halves: position 0x100000005 gives OffsetHigh 1 and
        // Offset 5.
        at.Offset = static_cast<DWORD>(p);
        at.OffsetHigh = static_cast<DWORD>(p >> 32);
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), static_cast<char*>(buf) + done, chunk, &got, &at)) {
            // With an explicit offset, the end of the file is reported as an error. It can be met
            // here if the file shrank after opening, and then gives a short count instead of -1.
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
    return static_cast<long long>(done);
}

// An empty result means there is no objection to the path; otherwise the text is the reason to
// refuse it.
std::string NotFileOrFolder(const std::string& path) {
    std::wstring w;
    if (!Wide(path, w)) return "not a valid file name";
    const DWORD attrs = ::GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        // Saved first, because FindFirstFileW below sets an error of its own and the original one
        // is what gets reported.
        const DWORD e = ::GetLastError();
        WIN32_FIND_DATAW found{};
        HANDLE f = ::FindFirstFileW(w.c_str(), &found);
        if (f != INVALID_HANDLE_VALUE) {
            ::FindClose(f);
            if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a dangling link";
        }
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? "no such file or folder" : ErrorText(e);
    }
    // Folders leave before the open below, which lacks the flag Windows requires for opening a
    // folder.
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    HANDLE h = OpenForRead(w);
    if (h == INVALID_HANDLE_VALUE) return {};  // a regular file it cannot open: said when it is read
    const DWORD type = ::GetFileType(h);
    ::CloseHandle(h);
    if (type == FILE_TYPE_PIPE) return "a FIFO, not a recording file";
    if (type == FILE_TYPE_CHAR) return "a device, not a recording file";
    return {};
}

// Tries the open and closes it again without reading. An empty result means that the open worked
// at this moment, not that a later one will.
std::string CannotRead(const std::string& path) {
    std::wstring w;
    if (!Wide(path, w)) return "not a valid file name";
    HANDLE h = OpenForRead(w);
    if (h == INVALID_HANDLE_VALUE) return LastError();
    ::CloseHandle(h);
    return {};
}

// The content goes to a temporary file beside the target, which then takes the target's name. A
// failure before the move leaves the old file as it was, and each failure path after creation
// tries to delete the temporary file.
bool WriteFileReplacing(const std::string& path, const std::string& content, std::string* error, bool durable) {
    // The process id keeps two processes writing the same path apart: process 1234 writes out.txt
    // through out.txt.tmp1234.
    const std::string tmp = path + ".tmp" + std::to_string(::GetCurrentProcessId());
    std::wstring wtmp;
    std::wstring wpath;
    if (!Wide(tmp, wtmp) || !Wide(path, wpath)) return Fail(error, "cannot write " + path + ": not a valid file name");
    HANDLE h = ::CreateFileW(wtmp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(error, "cannot create " + tmp + ": " + LastError());
    // When durable, the flush comes before the move, so the final name is not given to content
    // still waiting in the cache.
    const bool ok = WriteAll(h, content.data(), content.size()) && (!durable || ::FlushFileBuffers(h));
    const std::string why = ok ? "" : LastError();
    ::CloseHandle(h);
    if (!ok) {
        ::DeleteFileW(wtmp.c_str());
        return Fail(error, "cannot write " + tmp + ": " + why);
    }
    // The handle must be closed by now: it was opened without delete sharing, which would make the
    // rename fail.
    if (!::MoveFileExW(wtmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0))) {
        const std::string e = LastError();
        ::DeleteFileW(wtmp.c_str());
        return Fail(error, "cannot write " + path + ": " + e);
    }
    return true;
}

// Stops at the first failure, leaving later paths unflushed. An empty list succeeds.
bool SyncFiles(const std::vector<std::string>& paths, std::string* error) {
    for (const std::string& p : paths) {
        std::wstring w;
        if (!Wide(p, w)) return Fail(error, p + ": not a valid file name");
        // FlushFileBuffers needs write access, though nothing is written. OPEN_EXISTING makes a
        // missing file an error instead of creating it.
        HANDLE h = ::CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return Fail(error, p + ": " + LastError());
        const bool ok = ::FlushFileBuffers(h);
        const std::string why = ok ? "" : LastError();
        ::CloseHandle(h);
        if (!ok) return Fail(error, p + ": " + why);
    }
    return true;
}

// Only checks that the path is an existing folder, so a wrong path still fails here.
bool SyncDirectory(const std::string& path, std::string* error) {
    std::wstring w;
    if (!Wide(path, w)) return Fail(error, path + ": not a valid file name");
    // NTFS journals its names: a folder has no flush of its own to wait for.
    const DWORD attrs = ::GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        return Fail(error, path + ": " + (attrs == INVALID_FILE_ATTRIBUTES ? LastError() : "not a folder"));
    }
    return true;
}

// The header is written only to an empty or new file. Neither header nor line gets a newline added
// after it, so the caller supplies them.
bool AppendSynced(const std::string& path, std::string_view header, std::string_view line, std::string* error) {
    std::wstring w;
    if (!Wide(path, w)) return Fail(error, path + ": not a valid file name");
    HANDLE h = ::CreateFileW(w.c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(error, path + ": " + LastError());
    LARGE_INTEGER size{};
    std::string text;
    if (::GetFileSizeEx(h, &size) && size.QuadPart == 0) {
        text = header;
    } else if (size.QuadPart > 0) {
        OVERLAPPED at{};
        const uint64_t last = static_cast<uint64_t>(size.QuadPart - 1);
        at.Offset = static_cast<DWORD>(last);
        at.OffsetHigh = static_cast<DWORD>(last >> 32);
        // Starting as a newline means that a failed read adds nothing.
        char c = '\n';
        DWORD got = 0;
        // Ends a last line that was left incomplete: a file ending in "abc" given "def\n" becomes
        // "abc\ndef\n".
        if (::ReadFile(h, &c, 1, &got, &at) && got == 1 && c != '\n') text.push_back('\n');
    }
    text += line;
    // FILE_APPEND_DATA alone: every write goes to the end, in one piece.
    DWORD wrote = 0;
    const bool written = ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) &&
                         wrote == text.size();
    const std::string writeErr = written ? "" : LastError();
    // Not flushed after a failed write, whose own error is then the one returned.
    const bool synced = written && ::FlushFileBuffers(h);
    const std::string syncErr = synced ? "" : LastError();
    ::CloseHandle(h);
    if (!written) return Fail(error, path + ": " + writeErr);
    if (!synced) return Fail(error, path + ": " + syncErr);
    return true;
}

// Closing the handle also releases the lock, so the lock lasts as long as this object.
FileLock::~FileLock() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// kBusy means another holder has a conflicting lock, and error is left untouched; kFailed sets it.
FileLock::Result FileLock::Take(const std::string& path, bool shared, std::string* error) {
    std::wstring w;
    if (!Wide(path, w)) {
        Fail(error, "cannot create " + path + ": not a valid file name");
        return Result::kFailed;
    }
    // Sharing read and write lets other takers open the file too, so that contention shows up at
    // LockFileEx as kBusy and not as a failed open.
    HANDLE h = ::CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Fail(error, "cannot create " + path + ": " + LastError());
        return Result::kFailed;
    }
    OVERLAPPED at{};
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK);
    // Locks the single byte at offset 0, which Windows allows even in an empty file. All takers
    // must use this same range to exclude one another.
    if (!::LockFileEx(h, flags, 0, 1, 0, &at)) {
        const DWORD e = ::GetLastError();
        ::CloseHandle(h);
        if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return Result::kBusy;
        Fail(error, "cannot lock " + path + ": " + ErrorText(e));
        return Result::kFailed;
    }
    handle_ = reinterpret_cast<intptr_t>(h);
    return Result::kHeld;
}

// The current directory belongs to the whole process, so this changes what relative paths mean in
// every thread.
bool ChangeDirectory(const std::string& path) {
    std::wstring w;
    return Wide(path, w) && ::SetCurrentDirectoryW(w.c_str());
}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    std::vector<std::string> out;
    int n = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    // The wide command line is used only if it splits into as many arguments as argv has;
    // otherwise argv is copied as it stands.
    if (wide != nullptr && n == argc) {
        for (int i = 0; i < n; ++i) {
            std::string s;
            win::WideToUtf8(wide[i], s);
            out.push_back(std::move(s));
        }
    } else {
        out.assign(argv, argv + argc);
    }
    // CommandLineToArgvW returns one block for the array and its strings, freed with a single
    // LocalFree.
    if (wide != nullptr) ::LocalFree(wide);
    return out;
}

std::string LastErrorText() { return LastError(); }

std::string ZoneDatabaseFolder() {
    const std::string exe = OwnExecutable();
    const size_t slash = exe.find_last_of("\\/");
    // The separator is kept: C:\app\scan.exe gives C:\app\tzdata. Without one, the name is
    // relative to the current directory.
    return slash == std::string::npos ? "tzdata" : exe.substr(0, slash + 1) + "tzdata";
}

}  // namespace qv::host
