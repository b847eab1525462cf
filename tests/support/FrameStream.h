// Streaming a test signal through a frame-based block type (Delay,
// Integrate, FIFO) one frame per step and comparing every output sample.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/TestBlock.h"

namespace qv::test {

// Element of sample (or row) i of channel c in a frame of n samples by
// `channels` channels.
inline int64_t Elem(int64_t i, int c, int n, int channels, bool channelMajor) {
    return channelMajor ? static_cast<int64_t>(c) * n + i : i * channels + c;
}

struct StreamCheck {
    int64_t mismatches = 0;
    std::string first;  // the first mismatch, described
};

// Steps b `frames` times. Step t feeds samples t*inN .. t*inN + inN-1 of the
// stream in(s, c) and compares output sample i of channel c (of outN per
// frame) with want(t, i, c).
template <class In, class Want>
StreamCheck StreamFrames(TestBlock& b, int frames, int inN, int outN, int channels, bool channelMajor, In&& in,
                         Want&& want) {
    StreamCheck r;
    for (int t = 0; t < frames; ++t) {
        for (int i = 0; i < inN; ++i)
            for (int c = 0; c < channels; ++c)
                b.inputs[0][Elem(i, c, inN, channels, channelMajor)] = in(int64_t{t} * inN + i, c);
        b.Step();
        for (int i = 0; i < outN; ++i) {
            for (int c = 0; c < channels; ++c) {
                const double w = want(t, i, c);
                const double got = b.outputs[0][Elem(i, c, outN, channels, channelMajor)];
                if (got != w && r.mismatches++ == 0)
                    r.first = "step " + std::to_string(t) + " sample " + std::to_string(i) + " channel " +
                              std::to_string(c) + ": got " + std::to_string(got) + ", want " + std::to_string(w);
            }
        }
    }
    return r;
}

}  // namespace qv::test
