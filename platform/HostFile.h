// File operations whose safety depends on the host: claiming a final name
// without replacing anything, temporary files beside their final names,
// appending a whole line or nothing, and flushing a file to the disk. Blocks
// and the executive use these instead of calling the OS themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qv::host {

// Creates a new, empty file in the directory dir whose name is
// stem + a unique part + suffix, never following or replacing anything that
// exists; path receives the host path. False when nothing could be created.
bool CreateTempFile(const std::string& dir, const std::string& stem, const std::string& suffix,
                    std::string& path);

enum class Claim { kClaimed, kExists, kFailed };

// Gives the complete file at tempPath the name finalPath, in the same
// directory, only if nothing at all (not even a dangling symbolic link) has
// that name: kExists leaves both names as they were. After kClaimed the
// temporary name is gone.
Claim ClaimName(const std::string& tempPath, const std::string& finalPath);

// Removes a file of ours (a temporary file after a failure); no error when
// it is already gone.
void RemoveFile(const std::string& path);

// Writes the file's data through to the disk, so that a name given to it
// afterwards never shows less than was written.
bool SyncFile(const std::string& path);

enum class Append { kDone, kOpenFailed, kWriteFailed };

// Appends the n bytes to the file at path (created if missing) as one piece:
// when they cannot all be written (a full disk), the file is cut back to its
// length before the call, so it never ends in a torn line. Durable: on the
// disk before it returns.
Append AppendWhole(const std::string& path, const void* data, size_t n, bool durable = true);

// Test seam: once this many more bytes have gone through WriteSome, every
// further write fails as on a full disk, after calling onExhausted (if given;
// a test may end the process there, as a kill in the middle of a file would).
// A negative count (the default) never fails.
void SetWriteBudget(int64_t bytes, void (*onExhausted)() = nullptr);

// Writes n bytes to a stdio stream, minding the write budget; true when all
// were written.
bool WriteSome(std::FILE* file, const void* data, size_t n);

}  // namespace qv::host
