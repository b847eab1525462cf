// libFuzzer target for the wave reader: the input's first three bytes choose
// the block's frame size, channel count and layout; the rest is the file,
// which the From Wave File block opens, checks and reads to past its end.
//
// Run for a bounded time from the source root, with a scratch directory
// first (libFuzzer adds new inputs to the first directory it is given, and
// the seeds must stay as they are):
//   w=$(mktemp -d); build-fuzz/fuzz_wave_reader -max_total_time=60 \
//       -max_len=4096 -artifact_prefix=$w/ $w tests/fuzz/corpus_wave
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TestBlock.h"

#include "blocks/io/FromWaveFile.h"

namespace {

// Runs in a scratch directory of its own, since the block's file names are
// relative to the working directory: under TMPDIR when set, else in memory
// (/dev/shm) when there is one, since a disk makes every run wait.
bool EnterScratchDirectory() {
    static bool entered = false;
    if (entered) return true;
    const char* tmp = ::getenv("TMPDIR");
    std::string base = tmp != nullptr && tmp[0] != '\0' ? tmp : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    std::string pattern = base + "/qv-fuzz-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr || ::chdir(buf.data()) != 0) return false;
    static std::string dir;
    dir = buf.data();
    std::atexit([] {
        ::unlink((dir + "/in.wav").c_str());
        ::rmdir(dir.c_str());
    });
    entered = true;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || !EnterScratchDirectory()) return 0;
    const int frameSize = 1 + data[0] % 64;
    const int channels = 1 + data[1] % 2;
    const int channelMajor = data[2] & 1;

    std::FILE* f = std::fopen("in.wav", "wb");
    if (f == nullptr) return 0;
    std::fwrite(data + 3, 1, size - 3, f);
    std::fclose(f);

    using namespace qv::test;
    TestBlock b(qv::RegisterFromWaveFile,
                {Scalar(22050), Scalar(frameSize), Scalar(channels), Scalar(channelMajor), Text("c:\\in.wav")},
                {}, {frameSize * channels});
    b.Start();
    if (b.Error() == nullptr) {
        // Enough frames to pass the end of any input libFuzzer makes here.
        const size_t frames = 2 + size / static_cast<size_t>(frameSize);
        for (size_t i = 0; i < frames && b.Error() == nullptr; ++i) b.Outputs();
        if (b.Error() == nullptr) b.Terminate();
    }
    for (void* p : b.ptrWork) {
        if (p != nullptr) __builtin_trap();  // a failure left something behind
    }
    return 0;
}
