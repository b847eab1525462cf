// POSIX form of the scanner's file operations.
#include "platform/HostIo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qv::host {

namespace {

// Always returns false, so a caller can set the message and fail in one statement. error may be
// null.
bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// A write may take fewer bytes than asked, so the loop goes on from where the last one stopped. An
// interrupted call that took nothing is simply repeated.
bool WriteAll(int fd, const char* p, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

std::filesystem::path FsPath(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string PathText(const std::filesystem::path& p) { return p.generic_string(); }

std::unique_ptr<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path, std::string* why) {
    // Non-blocking: a named pipe must not hang the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        Fail(why, std::strerror(errno));
        return nullptr;
    }
    struct stat st {};
    // The kind is checked on the open descriptor, not on the path beforehand, so the file that was
    // checked is the one that gets read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        ::close(fd);
        Fail(why, "not a regular file");
        return nullptr;
    }
    std::unique_ptr<ReadOnlyFile> f(new ReadOnlyFile());
    f->handle_ = fd;
    // The size is fixed here and bounds every later read: bytes appended to the file afterwards
    // are not seen.
    f->size_ = static_cast<uint64_t>(st.st_size);
    f->id_.device = static_cast<uint64_t>(st.st_dev);
    f->id_.inode = static_cast<uint64_t>(st.st_ino);
    // 2 s and 5 ns give 2000000005. Widening before the multiplication keeps it in 64 bits even
    // where time_t is narrower.
    f->id_.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return f;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// pread carries its own offset and leaves the descriptor's position alone, which is what lets
// several threads share one object. At or past the end the result is 0, not an error.
long long ReadOnlyFile::ReadAt(uint64_t pos, void* buf, size_t n) const {
    if (pos >= size_ || n == 0) return 0;
    // With size_ 100, pos 90 and n 20, n becomes 10. The subtraction cannot wrap, because pos is
    // below size_ here.
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos));
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(static_cast<int>(handle_), static_cast<char*>(buf) + done, n - done,
                                    static_cast<off_t>(pos + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        // The file has shrunk since it was opened; what was read so far is returned.
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<long long>(done);
}

// stat follows links, so its failure alone cannot tell a missing name from a broken link; lstat
// then looks at the name itself. The first errno is saved because lstat may change it.
std::string NotFileOrFolder(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int e = errno;
        struct stat lst {};
        if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            return e == ELOOP ? "a link loop" : e == ENOENT ? "a dangling link" : std::string("a link: ") + std::strerror(e);
        }
        return e == ENOENT ? "no such file or folder" : std::strerror(e);
    }
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return {};
    if (S_ISFIFO(st.st_mode)) return "a FIFO, not a recording file";
    if (S_ISSOCK(st.st_mode)) return "a socket, not a recording file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device, not a recording file";
    return "not a regular file";
}

std::string CannotRead(const std::string& path) {
    // access tests permission for the real user without opening anything, so a FIFO cannot block
    // here.
    return ::access(path.c_str(), R_OK) == 0 ? std::string() : std::string(std::strerror(errno));
}

bool WriteFileReplacing(const std::string& path, const std::string& content, std::string* error, bool durable) {
    // The temporary file lies beside its target because rename cannot cross file systems. The
    // process ID keeps processes apart, but not threads: two calls for one path in the same
    // process must not overlap.
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(error, "cannot create " + tmp + ": " + std::strerror(errno));
    // The flush has to come before the rename, or a power cut could leave the final name on
    // incomplete contents. The new folder entry itself is not flushed here; that is
    // SyncDirectory's work.
    if (!WriteAll(fd, content.data(), content.size()) || (durable && ::fsync(fd) != 0)) {
        const int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return Fail(error, "cannot write " + tmp + ": " + std::strerror(e));
    }
    // Some file systems report a failed write only at close, so this too is checked while the old
    // file is still in place.
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return Fail(error, "cannot write " + tmp + ": " + std::strerror(e));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return Fail(error, "cannot write " + path + ": " + std::strerror(e));
    }
    return true;
}

bool SyncFiles(const std::vector<std::string>& paths, std::string* error) {
#ifdef __linux__
    // This pass only starts the writeback and ignores its results. It does not cover metadata such
    // as a new file length, so the fdatasync below is still needed for each file.
    for (const std::string& p : paths) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // the second pass names it
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        ::close(fd);
    }
#endif
    for (const std::string& p : paths) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Fail(error, p + ": " + std::strerror(errno));
        const bool ok = ::fdatasync(fd) == 0 || errno == EINVAL;
        const int e = errno;
        ::close(fd);
        if (!ok) return Fail(error, p + ": " + std::strerror(e));
    }
    return true;
}

bool SyncDirectory(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(error, path + ": " + std::strerror(errno));
    // EINVAL: a file system that has nothing to sync for a folder.
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    // Saved because close may overwrite errno before the message is made.
    const int e = errno;
    ::close(fd);
    return ok || Fail(error, path + ": " + std::strerror(e));
}

// No line end is added after line, so the caller supplies it. On a file ending in "a,b" without
// one, appending "c,d\n" writes "\nc,d\n".
bool AppendSynced(const std::string& path, std::string_view header, std::string_view line, std::string* error) {
    // Reading is needed as well as appending, to look at the file's last byte.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(error, path + ": " + std::strerror(errno));
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && st.st_size == 0) {
        text = header;
    } else if (st.st_size > 0) {
        // Starting from a line end means that a failed read adds none.
        char last = '\n';
        if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text.push_back('\n');
    }
    text += line;
    // One write: a process killed in it leaves all of the text or none.
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int writeErr = errno;
    const bool synced = n == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    const int syncErr = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        return Fail(error, path + ": " + (n < 0 ? std::strerror(writeErr) : "short write (disk full?)"));
    }
    if (!synced) return Fail(error, path + ": " + std::strerror(syncErr));
    return true;
}

// Closing drops the lock only once every copy of the descriptor inherited by child processes is
// closed too. The lock file itself stays.
FileLock::~FileLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Never waits: a conflicting lock gives kBusy at once, with error left unset. An object holds one
// descriptor, so Take should succeed at most once on it.
FileLock::Result FileLock::Take(const std::string& path, bool shared, std::string* error) {
    // No close-on-exec, on purpose: see the header.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) {
        Fail(error, "cannot create " + path + ": " + std::strerror(errno));
        return Result::kFailed;
    }
    if (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return Result::kBusy;
        // Shared file systems mounted without lock support say so here;
        // that is not another process.
        Fail(error, "cannot lock " + path + ": " + std::strerror(e) +
                        " (the file system may be mounted without lock support)");
        return Result::kFailed;
    }
    handle_ = fd;
    return Result::kHeld;
}

// Affects the whole process: relative paths used afterwards, in any thread, start from the new
// folder.
bool ChangeDirectory(const std::string& path) { return ::chdir(path.c_str()) == 0; }

std::vector<std::string> Utf8Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

// Call it straight after the failure, since a later library call may change errno.
std::string LastErrorText() { return std::strerror(errno); }

std::string ZoneDatabaseFolder() { return "/usr/share/zoneinfo"; }

}  // namespace qv::host
