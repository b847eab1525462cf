// libFuzzer target for the Ogg page walker that finds lost pages before a
// recording is decoded: whatever the bytes, the walk ends, reads nothing
// outside the file, and gives gaps that each lie after the audio before them.
//
// Run for a bounded time from the source root, with a scratch directory
// first (libFuzzer adds new inputs to the first directory it is given, and
// the seeds must stay as they are):
//   w=$(mktemp -d); build-fuzz/fuzz_ogg_pages -max_total_time=30 \
//       -max_len=4096 -artifact_prefix=$w/ $w tests/fuzz/corpus_ogg
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/OggPages.h"

namespace {

class Bytes : public qv::host::ByteSource {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint64_t Size() const override { return size_; }
    long long ReadAt(uint64_t pos, void* buf, size_t n) override {
        if (pos >= size_) return 0;
        const size_t k = n < size_ - pos ? n : static_cast<size_t>(size_ - pos);
        std::memcpy(buf, data_ + pos, k);
        return static_cast<long long>(k);
    }

private:
    const uint8_t* data_;
    size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes bytes(data, size);
    const qv::ogg::StreamCheck check = qv::ogg::CheckStream(bytes);
    if (!check.found && (!check.gaps.empty() || check.ended)) __builtin_trap();
    for (const qv::ogg::Gap& g : check.gaps) {
        if (g.after != -1 && g.after <= g.before) __builtin_trap();
        if (g.settled != -1 && (g.after == -1 || g.settled <= g.before)) __builtin_trap();
    }
    return 0;
}
