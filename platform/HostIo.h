// The scanner's file operations, one form per host: reading a recording by
// offset, whole files written under their final names, durability, the
// output folder's lock, and the program's arguments as UTF-8. Paths are
// UTF-8 text with '/' (Windows takes '\' as well) and go to the wide API on
// Windows, so no name depends on the machine's code page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::host {

// std::filesystem paths from and to the UTF-8 text the program keeps; the
// text uses '/' on every system. (A path made from a plain std::string
// reads it in the machine's code page on Windows.)
std::filesystem::path FsPath(std::string_view utf8);
std::string PathText(const std::filesystem::path& p);

// A regular file opened for reading by offset; safe from several threads.
class ReadOnlyFile {
public:
    // Nullptr, with why set, when path is not a regular file or cannot be
    // opened; a pipe or device is refused without blocking on it.
    static std::unique_ptr<ReadOnlyFile> Open(const std::string& path, std::string* why = nullptr);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    uint64_t Size() const { return size_; }
    // Up to n bytes at pos; short only at the end of the file; -1 on an error.
    long long ReadAt(uint64_t pos, void* buf, size_t n) const;

    // What tells this file from another and shows it changed.
    struct Identity {
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t mtimeNs = 0;  // since 1970 UTC
    };
    const Identity& Id() const { return id_; }

private:
    ReadOnlyFile() = default;
    intptr_t handle_ = -1;
    uint64_t size_ = 0;
    Identity id_;
};

// Why path cannot be scanned: empty for a regular file or a folder (after
// links), else e.g. "no such file or folder", "a dangling link", "a link
// loop", "a FIFO, not a recording file", "a device, not a recording file".
std::string NotFileOrFolder(const std::string& path);

// Empty when path can be opened for reading, else why not.
std::string CannotRead(const std::string& path);

// A whole file under its final name or none: written under a temporary
// name in the same folder, flushed to the disk (unless !durable: a private
// file that a power cut may take), then renamed over path (which it
// replaces: the file is ours).
bool WriteFileReplacing(const std::string& path, const std::string& content, std::string* error,
                        bool durable = true);

// Makes the files' contents durable: writeback of all of them is started
// first, then each is waited for, so many small files cost about one wait.
// False, naming the file, at the first that fails.
bool SyncFiles(const std::vector<std::string>& paths, std::string* error);
// Makes a folder's entries (names made, renamed or removed in it) durable.
bool SyncDirectory(const std::string& path, std::string* error);

// Appends text to the file at path in one write and flushes it to the
// disk: a process killed in it leaves all of it or none. When the file is
// new or empty, header goes first; when its last line has no end (a power
// cut), a line end goes first.
bool AppendSynced(const std::string& path, std::string_view header, std::string_view text, std::string* error);

// An advisory lock on a file (created if missing), held until the object
// goes. Shared locks exclude only an exclusive one.
class FileLock {
public:
    enum class Result { kHeld, kBusy, kFailed };
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // kBusy when another process holds a lock that excludes this one.
    // On POSIX the lock is inherited by child processes, so that it lasts
    // while any of them lives; on Windows the children die with the parent.
    Result Take(const std::string& path, bool shared, std::string* error);

private:
    intptr_t handle_ = -1;
};

// Makes path the working directory.
bool ChangeDirectory(const std::string& path);

// The program's arguments as UTF-8 (on Windows read from the wide command
// line; argv is in the code page there).
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Where the zone database's text files lie when the program carries its
// own (Windows: the folder "tzdata" beside the program).
std::string ZoneDatabaseFolder();

// The text of the system's last error (errno, or GetLastError on Windows).
std::string LastErrorText();

}  // namespace qv::host
