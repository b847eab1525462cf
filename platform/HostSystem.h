// The few operating-system calls the blocks need, behind functions of our
// own with one implementation for POSIX systems (HostSystem.cpp) and
// one for Windows (HostSystem_win.cpp). Both behave the same, so a run gives
// the same files on either system.
//
// Paths are host paths as HostPath makes them: UTF-8 text, '/' between the
// parts, relative to the working directory. Windows takes '/' as well as
// '\'; the Windows side turns the UTF-8 text into UTF-16 for the wide API, so
// no path depends on the machine's code page.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string_view>

namespace qv::host {

// Breaks t into calendar fields in UTC or in the local time zone. False when
// the system cannot represent t (out leaves unspecified then).
bool BreakTime(std::time_t t, bool utc, std::tm& out);

// Opens an existing regular file for reading in binary mode and gives its
// size in bytes. Anything else (a directory, a pipe, a device) is refused
// without blocking on it. The stream is not inherited by child processes.
std::FILE* OpenRegularFile(const char* path, uint64_t& size);

// Whether path can be opened for reading and is not a directory. Never
// blocks (a pipe without a writer counts, and is not waited for).
bool CanOpenForReading(const char* path);

// Whether a directory entry of exactly that name exists, spelled as stored
// (on a file system that ignores case, "FILE" does not find "file"); a
// symbolic link counts as itself, even when what it points to does not exist.
bool EntryExists(const char* path);

// Calls visit with the name of every entry of the directory dir except "."
// and "..", in the order the system lists them. False when dir cannot be
// listed.
bool ListDirectory(const char* dir, const std::function<void(std::string_view)>& visit);

// fopen for a host path (mode as for fopen; use "b" for bytes that must be
// the same on every system).
std::FILE* OpenStream(const char* path, const char* mode);

// Moves the stream to byte offset pos from the start, with 64-bit offsets on
// every system.
bool SeekStream(std::FILE* file, uint64_t pos);

}  // namespace qv::host
