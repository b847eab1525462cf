// The last stretch of the detector's stream, kept as it is read: the
// detector's clips are cut from it, so their samples are at hand in memory
// rather than to be read back from the files just written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::scan {

class StreamKeep {
public:
    // Keeps the last `capacity` bytes (at least 2) of the samples of a
    // stream that holds headerBytes before them.
    StreamKeep(size_t capacity, uint64_t headerBytes);

    // A new stream, read from its start; returns its number. What is kept
    // is only ever of the stream numbered last.
    uint64_t Restart();
    // The n bytes read at offset pos of stream number `stream`. Reads may
    // go back (what is kept stays) or skip ahead (what is kept is let go).
    void Keep(uint64_t stream, uint64_t pos, const unsigned char* bytes, size_t n);
    // Sample i (16-bit little-endian, counted from the header's end), when
    // it is kept.
    bool Sample(int64_t i, int16_t& s) const;

private:
    std::vector<unsigned char> ring_;
    uint64_t header_;
    uint64_t lo_ = 0, hi_ = 0;  // sample bytes [lo_, hi_) are kept, counted from the header's end
    uint64_t stream_ = 0;
};

}  // namespace qv::scan
