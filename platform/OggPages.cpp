#include "platform/OggPages.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qv::ogg {

namespace {

constexpr size_t kHeaderSize = 27;
constexpr size_t kMaxPage = kHeaderSize + 255 + 255 * 255;
constexpr unsigned char kFirst = 0x02, kLast = 0x04;

// Ogg's page checksum: polynomial 0x04c11db7, MSB first, no reflection,
// initial value 0 and no final inversion.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
        t[i] = r;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kCrc = MakeCrcTable();

uint32_t PageCrc(const unsigned char* page, size_t n) {
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        // The checksum field itself counts as zeros.
        const unsigned char b = (i >= 22 && i < 26) ? 0 : page[i];
        crc = (crc << 8) ^ kCrc[((crc >> 24) ^ b) & 0xFF];
    }
    return crc;
}

uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

int64_t Le64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return static_cast<int64_t>(v);
}

// The file through a window that holds at least one whole page.
class Window {
public:
    explicit Window(host::ByteSource& src) : src_(src), size_(src.Size()), buf_(4 * kMaxPage) {}

    uint64_t Size() const { return size_; }

    // Bytes [pos, pos + n), n <= kMaxPage; null past the end or on a read error.
    const unsigned char* At(uint64_t pos, size_t n) {
        if (pos > size_ || n > size_ - pos) return nullptr;
        if (pos < start_ || pos + n > start_ + len_) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size(), size_ - pos));
            size_t got = 0;
            while (got < want) {
                const long long r = src_.ReadAt(pos + got, buf_.data() + got, want - got);
                if (r <= 0) break;
                got += static_cast<size_t>(r);
            }
            start_ = pos;
            len_ = got;
            if (n > len_) return nullptr;
        }
        return buf_.data() + (pos - start_);
    }

    // The first "OggS" at or after pos, or Size() when there is none.
    uint64_t FindCapture(uint64_t pos) {
        static constexpr unsigned char kCapture[4] = {'O', 'g', 'g', 'S'};
        while (pos + 4 <= size_) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kMaxPage, size_ - pos));
            const unsigned char* p = At(pos, n);
            if (p == nullptr) return size_;
            const unsigned char* hit = std::search(p, p + n, kCapture, kCapture + 4);
            if (hit != p + n) return pos + static_cast<uint64_t>(hit - p);
            if (n < 4) return size_;
            pos += n - 3;  // a capture may straddle the window's end
        }
        return size_;
    }

private:
    host::ByteSource& src_;
    uint64_t size_;
    std::vector<unsigned char> buf_;
    uint64_t start_ = 0;
    size_t len_ = 0;
};

Codec CodecOf(const unsigned char* body, size_t n) {
    auto starts = [&](const char* magic, size_t k) { return n >= k && std::memcmp(body, magic, k) == 0; };
    if (starts("\x01vorbis", 7)) return Codec::kVorbis;
    if (starts("OpusHead", 8)) return Codec::kOpus;
    if (starts("\177FLAC", 5)) return Codec::kFlac;
    return Codec::kUnknown;
}

}  // namespace

StreamCheck CheckStream(host::ByteSource& bytes) {
    StreamCheck out;
    Window w(bytes);
    uint32_t serial = 0;
    uint32_t nextSeq = 0;
    bool inGap = false;
    Gap gap;
    uint64_t pos = 0;
    // Checksums over false captures could cost a page each per byte of a
    // file made to have them: past a few times the file, the walk gives up
    // and says nothing.
    const uint64_t budget = 4 * w.Size() + 4 * kMaxPage;
    uint64_t summed = 0;
    while ((pos = w.FindCapture(pos)) < w.Size()) {
        const unsigned char* h = w.At(pos, kHeaderSize);
        if (h == nullptr) break;
        const size_t segments = h[26];
        const unsigned char* table = w.At(pos + kHeaderSize, segments);
        if (table == nullptr) break;
        size_t body = 0;
        for (size_t i = 0; i < segments; ++i) body += table[i];
        const size_t total = kHeaderSize + segments + body;
        const unsigned char* page = w.At(pos, total);
        if (page == nullptr) break;  // a page cut off by the end of the file
        summed += total;
        if (summed > budget) return StreamCheck{};
        if (page[4] != 0 || PageCrc(page, total) != Le32(page + 22)) {
            ++pos;  // not a page, or a damaged one: look for the next
            continue;
        }
        const unsigned char flags = page[5];
        const int64_t granule = Le64(page + 6);
        const uint32_t pageSerial = Le32(page + 14);
        const uint32_t seq = Le32(page + 18);
        pos += total;
        if (!out.found) {
            if (!(flags & kFirst)) continue;
            out.found = true;
            serial = pageSerial;
            out.codec = CodecOf(page + kHeaderSize + segments, body);
        } else if (pageSerial != serial) {
            continue;
        } else if (seq != nextSeq && !inGap) {
            inGap = true;
            gap = Gap{out.lastGranule, -1};
        }
        nextSeq = seq + 1;
        // A page from before the gap (a repeat, or out of order) does not
        // end it: a decoder would play its audio again.
        if (granule != -1 && (!inGap || granule > gap.before)) {
            if (inGap && gap.after < 0) {
                gap.after = granule;
            } else if (inGap) {
                gap.settled = granule;
                out.gaps.push_back(gap);
                inGap = false;
            }
            out.lastGranule = granule;
        }
        out.ended = (flags & kLast) != 0;
        if (out.ended) break;
    }
    if (inGap) out.gaps.push_back(gap);
    return out;
}

}  // namespace qv::ogg
