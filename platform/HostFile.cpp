// POSIX implementation of the host file operations.
#include "platform/HostFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/WriteBudget.h"

namespace qv::host {

namespace {

bool WriteAllFd(int fd, const char* p, size_t n, size_t& done) {
    const size_t allowed = WriteBudgetAllows(n);
    done = 0;
    while (done < allowed) {
        const ssize_t k = ::write(fd, p + done, allowed - done);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (k == 0) return false;
        done += static_cast<size_t>(k);
    }
    if (allowed < n) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

bool NoReplaceUnsupported(int e) { return e == EINVAL || e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP; }

bool NoHardLinks(int e) { return e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS; }

}  // namespace

bool CreateTempFile(const std::string& dir, const std::string& stem, const std::string& suffix,
                    std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = TempNameCandidate(dir, stem, suffix, static_cast<unsigned long>(::getpid()));
        // O_EXCL never follows a symbolic link nor opens what exists.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            path = std::move(candidate);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

Claim ClaimName(const std::string& tempPath, const std::string& finalPath) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_NOREPLACE) == 0) {
        return Claim::kClaimed;
    }
    if (errno == EEXIST) return Claim::kExists;
    if (!NoReplaceUnsupported(errno)) return Claim::kFailed;
#endif
    // A hard link never replaces an entry, a dangling link included.
    if (::link(tempPath.c_str(), finalPath.c_str()) == 0) {
        ::unlink(tempPath.c_str());
        return Claim::kClaimed;
    }
    if (errno == EEXIST) return Claim::kExists;
    if (!NoHardLinks(errno)) return Claim::kFailed;
    // A file system without either: hold the name with an empty file of our
    // own, then move the complete file over it.
    const int fd = ::open(finalPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EEXIST ? Claim::kExists : Claim::kFailed;
    ::close(fd);
    if (::rename(tempPath.c_str(), finalPath.c_str()) != 0) {
        ::unlink(finalPath.c_str());
        return Claim::kFailed;
    }
    return Claim::kClaimed;
}

void RemoveFile(const std::string& path) {
    if (!path.empty()) ::unlink(path.c_str());
}

bool SyncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fdatasync(fd) == 0 || errno == EINVAL;  // EINVAL: nothing to sync (not a disk file)
    if (::close(fd) != 0) ok = false;
    return ok;
}

Append AppendWhole(const std::string& path, const void* data, size_t n, bool durable) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Append::kOpenFailed;
    struct stat st;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    size_t done = 0;
    bool ok = WriteAllFd(fd, static_cast<const char*>(data), n, done);
    if (ok && regular && durable && ::fdatasync(fd) != 0 && errno != EINVAL) ok = false;
    if (!ok && regular && done > 0) {
        // Whatever part of the line got in comes out again, unless another
        // writer has appended after it since.
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        struct stat now;
        if (end >= static_cast<off_t>(done) && ::fstat(fd, &now) == 0 && now.st_size == end) {
            while (::ftruncate(fd, end - static_cast<off_t>(done)) != 0 && errno == EINTR) {
            }
        }
    }
    if (::close(fd) != 0) ok = false;
    return ok ? Append::kDone : Append::kWriteFailed;
}

}  // namespace qv::host
