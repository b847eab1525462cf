// A window on a file read through a read-ahead: decoders ask for a header,
// a frame or a few kilobytes at a time, each of which would be a system
// call. libsndfile's virtual I/O and libmpg123's reader both go through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/HostIo.h"

namespace qv::scan {

class ReadAhead {
public:
    ReadAhead() = default;
    // The bytes [offset, offset + length) of file, which must outlive it.
    ReadAhead(const host::ReadOnlyFile* file, uint64_t offset, uint64_t length)
        : file_(file), offset_(offset), length_(length) {}

    uint64_t Length() const { return length_; }
    uint64_t Tell() const { return pos_; }
    // whence as for fseek; false (and the position kept) for one before the
    // window's start or past what a signed 64-bit offset holds.
    bool Seek(int64_t offset, int whence);
    // Up to n bytes from the position, fewer at the window's end or when a
    // read fails (Failed() then says so).
    uint64_t Read(void* buf, uint64_t n);
    bool Failed() const { return failed_; }

private:
    const host::ReadOnlyFile* file_ = nullptr;
    uint64_t offset_ = 0;
    uint64_t length_ = 0;
    uint64_t pos_ = 0;
    std::vector<unsigned char> cache_;
    uint64_t cacheAt_ = 0;  // window offset of cache_[0]
    bool failed_ = false;
};

}  // namespace qv::scan
