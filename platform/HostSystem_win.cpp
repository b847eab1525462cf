// Windows implementation of the host system calls.
#include "platform/HostSystem.h"

#include "platform/WinApi.h"
// after windows.h
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <string>

#include "platform/WinText.h"

namespace qv::host {

namespace {

HANDLE OpenForReading(const std::wstring& path) {
    // Shared for everything, so that a recorder still writing or a user
    // deleting the file is not locked out by us. Without
    // FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened at all.
    return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool BreakTime(std::time_t t, bool utc, std::tm& out) {
    return (utc ? ::gmtime_s(&out, &t) : ::localtime_s(&out, &t)) == 0;
}

std::FILE* OpenRegularFile(const char* path, uint64_t& size) {
    std::wstring wide;
    if (path == nullptr || !win::Utf8ToWide(path, wide) || wide.empty()) return nullptr;
    HANDLE h = OpenForReading(wide);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    // A console, a printer port or a pipe is not a disk file.
    BY_HANDLE_FILE_INFORMATION info;
    LARGE_INTEGER bytes;
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !::GetFileSizeEx(h, &bytes) ||
        bytes.QuadPart < 0) {
        ::CloseHandle(h);
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = ::_fdopen(fd, "rb");
    if (f == nullptr) {
        ::_close(fd);  // closes the handle too
        return nullptr;
    }
    size = static_cast<uint64_t>(bytes.QuadPart);
    return f;
}

bool CanOpenForReading(const char* path) {
    std::wstring wide;
    if (path == nullptr || !win::Utf8ToWide(path, wide) || wide.empty()) return false;
    HANDLE h = OpenForReading(wide);
    if (h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(h);
        return true;
    }
    // Another program holding the file open without sharing it: it is there
    // and readable once that program lets go, so it counts.
    if (::GetLastError() == ERROR_SHARING_VIOLATION) {
        const DWORD attributes = ::GetFileAttributesW(wide.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }
    return false;
}

bool EntryExists(const char* path) {
    std::wstring wide;
    if (path == nullptr || !win::Utf8ToWide(path, wide) || wide.empty()) return false;
    // The file system finds "FILE" for "file": only the name as it is stored
    // counts, so that paths map to the same text as on a POSIX system. The
    // directory listing shows a link itself, not its target.
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileExW(wide.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return false;
    ::FindClose(find);
    const size_t slash = wide.find_last_of(L"/\\");
    const std::wstring last = slash == std::wstring::npos ? wide : wide.substr(slash + 1);
    return last == entry.cFileName;
}

bool ListDirectory(const char* dir, const std::function<void(std::string_view)>& visit) {
    std::wstring pattern;
    if (dir == nullptr || !win::Utf8ToWide(dir, pattern) || pattern.empty()) return false;
    pattern += L"\\*";
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return false;
    std::string name;
    do {
        // A name that is not valid UTF-16 cannot be spelled in UTF-8, and
        // cannot equal any name the model asks for: it is left out.
        if (!win::WideToUtf8(entry.cFileName, name) || name == "." || name == "..") continue;
        visit(name);
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
    return true;
}

std::FILE* OpenStream(const char* path, const char* mode) {
    std::wstring widePath;
    std::wstring wideMode;
    if (path == nullptr || mode == nullptr || !win::Utf8ToWide(path, widePath) || widePath.empty() ||
        !win::Utf8ToWide(mode, wideMode)) {
        return nullptr;
    }
    return ::_wfopen(widePath.c_str(), wideMode.c_str());
}

bool SeekStream(std::FILE* file, uint64_t pos) {
    if (file == nullptr || pos > static_cast<uint64_t>(INT64_MAX)) return false;
    return ::_fseeki64(file, static_cast<long long>(pos), SEEK_SET) == 0;
}

}  // namespace qv::host
