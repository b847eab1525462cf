#include "scan/audio/Announced.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/HostHooks.h"
#include "platform/Riff.h"
#include "scan/audio/ByteOrder.h"

namespace qv::scan {

namespace {

// A header has a few dozen chunks before its audio; a walk longer than this
// is over a damaged file, which is left to libsndfile's judgement.
constexpr int kMaxChunks = 10000;
constexpr uint32_t kUnset = 0xFFFFFFFFu;

bool ReadWhole(const ReadAtFn& read, uint64_t at, void* buf, size_t n) {
    return read(at, buf, n) == static_cast<long long>(n);
}

// Audio of `announced` bytes from byte `at` of a file of `size` bytes.
std::optional<AudioShortfall> Beyond(uint64_t at, uint64_t announced, uint64_t size) {
    const uint64_t held = size - std::min(size, at);
    if (announced <= held) return std::nullopt;
    return AudioShortfall{announced, held};
}

class ReadSource : public host::ByteSource {
public:
    ReadSource(const ReadAtFn& read, uint64_t size) : read_(read), size_(size) {}
    uint64_t Size() const override { return size_; }
    long long ReadAt(uint64_t pos, void* buf, size_t n) override { return read_(pos, buf, n); }

private:
    const ReadAtFn& read_;
    uint64_t size_;
};

// The data chunk of a RIFF, RF64 or BW64 wave file, found as the detector's
// reader finds it (its size from ds64 where the form has one).
std::optional<AudioShortfall> WaveShortfall(const ReadAtFn& read, uint64_t size) {
    riff::Reader reader;
    if (!reader.OpenSource(std::make_unique<ReadSource>(read, size))) return std::nullopt;
    riff::Chunk form, data;
    if (!reader.FindRiff("WAVE", form) || !reader.FindChunk("data", &form, data)) return std::nullopt;
    if (!data.wide && data.size == kUnset) return std::nullopt;
    return Beyond(data.dataOffset, data.size, size);
}

// AIFF and AIFC: big-endian chunks; the sound data chunk's body starts with
// an offset and a block size before the samples.
std::optional<AudioShortfall> AiffShortfall(const ReadAtFn& read, uint64_t size) {
    uint64_t at = 12;
    for (int i = 0; i < kMaxChunks; ++i) {
        unsigned char head[8];
        if (!ReadWhole(read, at, head, sizeof head)) return std::nullopt;
        const uint32_t field = LoadBE32(head + 4);
        if (std::memcmp(head, "SSND", 4) == 0) {
            if (field == kUnset || field < 8) return std::nullopt;
            return Beyond(at + 16, field - 8u, size);
        }
        at += 8 + uint64_t{field} + (field & 1u);
        if (at >= size) return std::nullopt;
    }
    return std::nullopt;
}

// Wave64: 16-byte GUIDs for ids, and 64-bit sizes that count the chunk's
// own 24-byte header; chunks start on 8-byte boundaries.
std::optional<AudioShortfall> Wave64Shortfall(const ReadAtFn& read, uint64_t size) {
    static const unsigned char kChunkTail[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1,
                                                 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
    uint64_t at = 40;
    for (int i = 0; i < kMaxChunks; ++i) {
        unsigned char head[24];
        if (!ReadWhole(read, at, head, sizeof head)) return std::nullopt;
        const uint64_t field = LoadLE64(head + 16);
        if (field < 24) return std::nullopt;
        if (std::memcmp(head, "data", 4) == 0 && std::memcmp(head + 4, kChunkTail, sizeof kChunkTail) == 0) {
            return Beyond(at + 24, field - 24, size);
        }
        if (field > size - at) return std::nullopt;
        at += (field + 7) & ~uint64_t{7};
    }
    return std::nullopt;
}

// A CAF file's data chunk: at, where its header starts, and its declared size.
bool FindCafData(const ReadAtFn& read, uint64_t size, uint64_t& at, uint64_t& declared) {
    at = 8;
    for (int i = 0; i < kMaxChunks; ++i) {
        unsigned char head[12];
        if (!ReadWhole(read, at, head, sizeof head)) return false;
        declared = LoadBE64(head + 4);
        if (std::memcmp(head, "data", 4) == 0) return true;
        if (declared > size - std::min(size, at + 12)) return false;
        at += 12 + declared;
    }
    return false;
}

}  // namespace

std::optional<CafDataSize> CafDataSizeBeyond(const ReadAtFn& read, uint64_t size) {
    unsigned char head[4];
    if (!ReadWhole(read, 0, head, sizeof head) || std::memcmp(head, "caff", 4) != 0) return std::nullopt;
    uint64_t at = 0, declared = 0;
    if (!FindCafData(read, size, at, declared)) return std::nullopt;
    const uint64_t held = size - std::min(size, at + 12);
    // The body opens with a 4-byte edit count; the audio follows it.
    if (declared <= held || held < 4) return std::nullopt;
    return CafDataSize{at + 4, held};
}

std::optional<AudioShortfall> AudioShortfallOf(const ReadAtFn& read, uint64_t size) {
    unsigned char head[40];
    const long long got = read(0, head, sizeof head);
    if (got < 12) return std::nullopt;
    const bool riffLike = std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0 ||
                          std::memcmp(head, "BW64", 4) == 0;
    if (riffLike && std::memcmp(head + 8, "WAVE", 4) == 0) return WaveShortfall(read, size);
    if (std::memcmp(head, "FORM", 4) == 0 &&
        (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0)) {
        return AiffShortfall(read, size);
    }
    if (got == static_cast<long long>(sizeof head) && std::memcmp(head, "riff", 4) == 0 &&
        std::memcmp(head + 24, "wave", 4) == 0) {
        return Wave64Shortfall(read, size);
    }
    if (std::memcmp(head, "caff", 4) == 0) {
        uint64_t at = 0, declared = 0;
        if (!FindCafData(read, size, at, declared) || declared == UINT64_MAX || declared < 4) return std::nullopt;
        return Beyond(at + 16, declared - 4, size);
    }
    if (std::memcmp(head, ".snd", 4) == 0) {
        // Sun/NeXT au: where the audio starts, and its size.
        const uint32_t dataSize = LoadBE32(head + 8);
        if (dataSize == kUnset) return std::nullopt;
        return Beyond(LoadBE32(head + 4), dataSize, size);
    }
    return std::nullopt;
}

}  // namespace qv::scan
