// POSIX implementation of the host system calls; HostSystem_win.cpp is the
// Windows one.
#include "platform/HostSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace qv::host {

bool BreakTime(std::time_t t, bool utc, std::tm& out) {
    return (utc ? ::gmtime_r(&t, &out) : ::localtime_r(&t, &out)) != nullptr;
}

std::FILE* OpenRegularFile(const char* path, uint64_t& size) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    // Non-blocking open, so that a pipe cannot hang the open; it is refused
    // below anyway.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        ::close(fd);
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr) {
        ::close(fd);
        return nullptr;
    }
    size = static_cast<uint64_t>(st.st_size);
    return f;
}

bool CanOpenForReading(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    const bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    ::close(fd);
    return ok;
}

bool EntryExists(const char* path) {
    struct stat st;
    return path != nullptr && path[0] != '\0' && ::lstat(path, &st) == 0;
}

bool ListDirectory(const char* dir, const std::function<void(std::string_view)>& visit) {
    if (dir == nullptr || dir[0] == '\0') return false;
    DIR* d = ::opendir(dir);
    if (d == nullptr) return false;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        visit(name);
    }
    ::closedir(d);
    return true;
}

std::FILE* OpenStream(const char* path, const char* mode) {
    if (path == nullptr || path[0] == '\0' || mode == nullptr) return nullptr;
    if (std::strcmp(mode, "wb") == 0) {
        // As "wb", but an empty file is not truncated again: on ext4 a
        // truncation makes the close start writing the data out at once,
        // twice the disk work for a clip whose data is flushed anyway.
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return nullptr;
        struct stat st;
        if (::fstat(fd, &st) != 0 || (st.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
            ::close(fd);
            return nullptr;
        }
        std::FILE* f = ::fdopen(fd, "wb");
        if (f == nullptr) ::close(fd);
        return f;
    }
    return std::fopen(path, mode);
}

bool SeekStream(std::FILE* file, uint64_t pos) {
    static_assert(sizeof(off_t) >= 8, "64-bit file offsets");
    if (file == nullptr || pos > static_cast<uint64_t>(INT64_MAX)) return false;
    return ::fseeko(file, static_cast<off_t>(pos), SEEK_SET) == 0;
}

}  // namespace qv::host
