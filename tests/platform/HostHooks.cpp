/*
 * Checks that a source mounted under a path is read in place of a file, and that clip reports
 * reach an observer only while one is set. The mounted source serves a tiny wave from memory and
 * refuses backward reads, so the RIFF reader must get through it in forward order. Hooks outlive a
 * single call, so each test clears them at its end.
 */
#include "platform/HostHooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/Riff.h"

namespace qv {
namespace {

// An in-memory file that refuses to go back, like a decoder stream.
class ForwardOnly : public host::ByteSource {
public:
    explicit ForwardOnly(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
    uint64_t Size() const override { return bytes_.size(); }
    long long ReadAt(uint64_t pos, void* buf, size_t n) override {
        // last_ is where the previous read started, not where it ended: after 8 bytes at 12, a
        // read at 12 or 16 works, one at 11 fails.
        if (pos < last_) return -1;
        last_ = pos;
        if (pos >= bytes_.size()) return 0;
        const size_t k = std::min<size_t>(n, bytes_.size() - pos);
        std::memcpy(buf, bytes_.data() + pos, k);
        return static_cast<long long>(k);
    }

private:
    std::vector<unsigned char> bytes_;
    uint64_t last_ = 0;
};

// 48 bytes in all; the RIFF size of 40 leaves out its own 8-byte header.
std::vector<unsigned char> TinyWave() {
    std::vector<unsigned char> w = {'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                    16,  0,   0,   0,   1,  0, 1, 0, 0x22, 0x56, 0, 0, 0x44, 0xAC, 0, 0,
                                    2,   0,   16,  0,   'd', 'a', 't', 'a', 4, 0, 0, 0, 1, 2, 3, 4};
    return w;
}

TEST(HostHooks, MountedSourceStandsInForTheFile) {
    host::MountSource("no/such/dir/x.wav", [] { return std::make_unique<ForwardOnly>(TinyWave()); });
    riff::Reader r;
    ASSERT_TRUE(r.Open("no/such/dir/x.wav"));
    EXPECT_EQ(r.FileSize(), 48u);
    riff::Chunk riffChunk, fmt, data;
    ASSERT_TRUE(r.FindRiff("WAVE", riffChunk));
    ASSERT_TRUE(r.FindChunk("fmt ", &riffChunk, fmt));
    ASSERT_TRUE(r.Ascend(fmt));
    ASSERT_TRUE(r.FindChunk("data", &riffChunk, data));
    unsigned char got[8] = {};
    // Asks for 8 bytes, but the data chunk holds 4.
    EXPECT_EQ(r.Read(got, sizeof got), 4);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[3], 4);
    r.Close();

    // Unmounted, the path is a plain (missing) file again.
    host::MountSource("no/such/dir/x.wav", nullptr);
    EXPECT_FALSE(r.Open("no/such/dir/x.wav"));
    host::ClearHooks();
}

TEST(HostHooks, ReportsReachOnlyASetObserver) {
    host::ReportClip({});  // nobody listens: nothing happens
    int clips = 0;
    host::SetClipObserver([&](const host::ClipWritten& c) { clips += static_cast<int>(c.endRow - c.firstRow); });
    host::ClipWritten c;
    c.firstRow = 3;
    c.endRow = 10;
    host::ReportClip(c);
    EXPECT_EQ(clips, 7);
    // The observer refers to the local clips, so it must go before the test returns.
    host::ClearHooks();
    host::ReportClip(c);
    EXPECT_EQ(clips, 7);
}

}  // namespace
}  // namespace qv
