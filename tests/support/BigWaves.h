// Wave files as recorders leave them past 4 GiB or unfinished: RF64 headers
// with their ds64 chunk, extensible format chunks, and a byte source that
// stands in for a file of any length (zeros but for a few patches), so that
// reading past 4 GiB needs neither disk nor time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/HostHooks.h"
#include "tests/support/WaveFiles.h"

namespace qv::test {

inline void AppendLE64(Bytes& b, uint64_t v) {
    AppendLE32(b, static_cast<uint32_t>(v));
    AppendLE32(b, static_cast<uint32_t>(v >> 32));
}

// A ds64 chunk: RIFF and data sizes, sample count, and (id, size) entries
// for other chunks whose 32-bit size is left at 0xFFFFFFFF.
inline Bytes Ds64(uint64_t riffSize, uint64_t dataSize, uint64_t samples,
                  const std::vector<std::pair<const char*, uint64_t>>& table = {}) {
    Bytes body;
    AppendLE64(body, riffSize);
    AppendLE64(body, dataSize);
    AppendLE64(body, samples);
    AppendLE32(body, static_cast<uint32_t>(table.size()));
    for (const auto& [id, size] : table) {
        AppendId(body, id);
        AppendLE64(body, size);
    }
    return Chunk("ds64", body);
}

// An RF64 (or BW64) form: the id, size 0xFFFFFFFF, WAVE, then body, which
// starts with the ds64 chunk.
inline Bytes Rf64(const Bytes& body, const char* id = "RF64") {
    Bytes b;
    AppendId(b, id);
    AppendLE32(b, 0xFFFFFFFFu);
    AppendId(b, "WAVE");
    Append(b, body);
    return b;
}

// A 40-byte WAVE_FORMAT_EXTENSIBLE format chunk body: mono at 22050 Hz with
// the given container and valid bits, extension size and sub-format (the
// first 4 GUID bytes: 1 PCM, 3 IEEE float).
inline Bytes ExtensibleBody(uint32_t bits, uint32_t validBits, uint32_t subFormat = 1, uint32_t extSize = 22) {
    Format f;
    f.tag = 0xFFFE;
    f.bits = bits;
    Bytes b = FmtBody(f);
    AppendLE16(b, extSize);
    AppendLE16(b, validBits);
    AppendLE32(b, 4);  // front centre
    AppendLE32(b, subFormat);
    for (uint8_t g : {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}) b.push_back(g);
    return b;
}

// A file of `size` bytes that reads as zeros except where patched.
class SparseSource : public host::ByteSource {
public:
    explicit SparseSource(uint64_t size) : size_(size) {}
    SparseSource& Patch(uint64_t at, Bytes bytes) {
        patches_.emplace_back(at, std::move(bytes));
        return *this;
    }
    uint64_t Size() const override { return size_; }
    long long ReadAt(uint64_t pos, void* buf, size_t n) override {
        if (pos >= size_) return 0;
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos));
        auto* out = static_cast<uint8_t*>(buf);
        std::memset(out, 0, k);
        for (const auto& [at, bytes] : patches_) {
            const uint64_t from = std::max(at, pos);
            const uint64_t to = std::min(at + bytes.size(), pos + k);
            if (from < to) std::memcpy(out + (from - pos), bytes.data() + (from - at), static_cast<size_t>(to - from));
        }
        return static_cast<long long>(k);
    }

private:
    uint64_t size_;
    std::vector<std::pair<uint64_t, Bytes>> patches_;
};

}  // namespace qv::test
