/*
 * Runs StreamKeep over a synthetic stream in which the value of each sample follows from its
 * index, so a test can tell both which samples are held and whether they are the right ones. Each
 * test takes an id from Restart, feeds byte ranges through Keep under that id, then asks Sample
 * about indices in and around the stream. Sample indices count from the end of the 44-byte header,
 * so sample i lies at bytes 44 + 2i and 45 + 2i.
 */
#include "scan/detect/StreamKeep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv::scan {
namespace {

constexpr uint64_t kHeader = 44;

// A stream of a 44-byte header and samples s(i) = 7 i - 30000 (wrapping),
// each 16-bit little-endian.
int16_t Expected(int64_t i) { return static_cast<int16_t>(static_cast<uint16_t>(7 * i - 30000)); }
std::vector<unsigned char> Stream(int64_t samples) {
    std::vector<unsigned char> b(kHeader, 0xAB);
    for (int64_t i = 0; i < samples; ++i) {
        const uint16_t v = static_cast<uint16_t>(Expected(i));
        b.push_back(static_cast<unsigned char>(v));
        b.push_back(static_cast<unsigned char>(v >> 8));
    }
    return b;
}

struct Read {
    uint64_t pos;
    size_t n;
};

// The samples [first, end) kept, checked: every one kept holds its value,
// and exactly those in [first, end) are kept.
void ExpectKept(const StreamKeep& keep, int64_t samples, int64_t first, int64_t end, const std::string& what) {
    // Starts two below zero and ends two past the last sample, so indices outside the stream must
    // be refused as well.
    for (int64_t i = -2; i < samples + 2; ++i) {
        int16_t s = 0;
        const bool kept = keep.Sample(i, s);
        EXPECT_EQ(kept, i >= first && i < end) << what << ", sample " << i;
        if (kept) {
            EXPECT_EQ(s, Expected(i)) << what << ", sample " << i;
        }
    }
}

// In the 244-byte stream, a capacity of 40 leaves bytes 204 to 243, which are samples 80 to 99.
// With 41, byte 203 is held too, but it is only the high half of sample 79, so the kept range
// stays the same.
TEST(StreamKeep, KeepsTheLastBytesReadWhateverTheReadsLookLike) {
    constexpr int64_t kSamples = 100;
    const std::vector<unsigned char> stream = Stream(kSamples);
    struct Case {
        const char* what;
        size_t capacity;
        std::vector<Read> reads;
        int64_t first, end;  // the samples kept after them
    } cases[] = {
        {"the header alone", 64, {{0, 44}}, 0, 0},
        {"all of it in one read", 1000, {{0, stream.size()}}, 0, kSamples},
        {"the header, then the samples", 1000, {{0, 44}, {44, 200}}, 0, kSamples},
        {"odd pieces across the header and the samples", 1000, {{0, 45}, {45, 3}, {48, 101}, {149, 95}}, 0, kSamples},
        {"half a sample read is no sample", 1000, {{0, 44 + 21}}, 0, 10},
        {"only the capacity is kept", 40, {{0, stream.size()}}, kSamples - 20, kSamples},
        {"in small reads, past the ring's end", 40, {{0, 50}, {50, 33}, {83, 40}, {123, 121}}, kSamples - 20, kSamples},
        {"an odd capacity", 41, {{0, stream.size()}}, kSamples - 20, kSamples},
        {"read again", 1000, {{0, 144}, {44, 40}, {100, 144}}, 0, kSamples},
        {"a skip ahead lets go of what came before", 1000, {{0, 84}, {144, 100}}, 50, kSamples},
        {"a read ending where it was kept from", 1000, {{0, 84}, {84, 0}, {84, 20}}, 0, 30},
    };
    for (const Case& c : cases) {
        StreamKeep keep(c.capacity, kHeader);
        const uint64_t id = keep.Restart();
        for (const Read& r : c.reads) keep.Keep(id, r.pos, stream.data() + r.pos, r.n);
        ExpectKept(keep, kSamples, c.first, c.end, c.what);
    }
}

TEST(StreamKeep, OnlyTheStreamOpenedLastIsKept) {
    const std::vector<unsigned char> stream = Stream(50);
    StreamKeep keep(1000, kHeader);
    const uint64_t first = keep.Restart();
    // These 64 bytes complete ten samples, so the check after the next Restart shows that they are
    // dropped.
    keep.Keep(first, 0, stream.data(), 64);
    const uint64_t second = keep.Restart();
    ExpectKept(keep, 50, 0, 0, "a new stream, nothing read of it");
    keep.Keep(first, 64, stream.data() + 64, 40);  // the old one read on
    ExpectKept(keep, 50, 0, 0, "the old stream read on");
    // 84 bytes less the header are 40 bytes, hence samples 0 to 19.
    keep.Keep(second, 0, stream.data(), 84);
    ExpectKept(keep, 50, 0, 20, "the new stream read");
}

}  // namespace
}  // namespace qv::scan
