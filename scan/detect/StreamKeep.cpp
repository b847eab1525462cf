#include "scan/detect/StreamKeep.h"

#include <algorithm>
#include <cstring>

namespace qv::scan {

StreamKeep::StreamKeep(size_t capacity, uint64_t headerBytes)
    : ring_(std::max<size_t>(capacity, 2)), header_(headerBytes) {}

uint64_t StreamKeep::Restart() {
    lo_ = hi_ = 0;
    return ++stream_;
}

void StreamKeep::Keep(uint64_t stream, uint64_t pos, const unsigned char* bytes, size_t n) {
    const uint64_t end = pos + n;
    if (stream != stream_ || end <= header_) return;
    const uint64_t from = std::max(pos, header_) - header_;
    const uint64_t to = end - header_;
    // A skip ahead: what is kept no longer runs on into this.
    if (from > hi_) lo_ = hi_ = from;
    if (to <= hi_) return;  // kept already
    const uint64_t cap = ring_.size();
    for (uint64_t d = std::max(hi_, to > cap ? to - cap : 0); d < to;) {
        const uint64_t at = d % cap;
        const uint64_t take = std::min(to - d, cap - at);
        std::memcpy(ring_.data() + at, bytes + (d + header_ - pos), static_cast<size_t>(take));
        d += take;
    }
    hi_ = to;
    lo_ = std::max(lo_, hi_ > cap ? hi_ - cap : 0);
}

bool StreamKeep::Sample(int64_t i, int16_t& s) const {
    if (i < 0) return false;
    const uint64_t d = 2 * static_cast<uint64_t>(i);
    if (d < lo_ || d + 2 > hi_) return false;
    const uint64_t cap = ring_.size();
    const unsigned low = ring_[d % cap], high = ring_[(d + 1) % cap];
    s = static_cast<int16_t>(static_cast<uint16_t>(low | high << 8));
    return true;
}

}  // namespace qv::scan
