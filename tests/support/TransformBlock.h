// Running the level-1 transform block types (FFT(u), IFFT) in tests: one
// Outputs call on a frame, and the checks that miswired records are left
// alone, which both types share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "block/Methods.h"
#include "tests/support/TestBlock.h"

namespace qv::test {

// The output of one Outputs call on `input` through a bound level-1 record
// whose output (outWidth doubles) starts as `unset` everywhere.
inline std::vector<double> RunTransform(RegisterFn reg, const std::vector<double>& input, int outWidth,
                                        double unset) {
    TestBlock b(reg, {Scalar(-1)}, {static_cast<int>(input.size())}, {outWidth}, 1);
    std::copy(input.begin(), input.end(), b.inputs[0].begin());
    std::fill(b.outputs[0].begin(), b.outputs[0].end(), unset);
    b.Outputs();
    return b.outputs[0];
}

// One pointer per element, as a level-1 input.
inline std::vector<const double*> PointersTo(const std::vector<double>& x) {
    std::vector<const double*> ptrs;
    for (const double& v : x) ptrs.push_back(&v);
    return ptrs;
}

// Bit for bit the same values. Use through ASSERT_NO_FATAL_FAILURE.
inline void ExpectSameBits(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(double)));
}

// Buffers of one size and a record claiming other widths.
struct WidthCase {
    int bufIn, bufOut;                 // real buffer sizes
    int32_t inputCount, outputCount;  // what the record claims
};

// Widths that do not describe a transform: nothing is read or written
// outside the buffers, the output stays `unset` and no error is raised.
inline void ExpectBadWidthsLeftAlone(RegisterFn reg, const WidthCase& c, double unset) {
    TestBlock b(reg, {Scalar(-1)}, {c.bufIn}, {c.bufOut}, 1);
    b.rec.inputCount = c.inputCount;
    b.rec.outputCount = c.outputCount;
    std::fill(b.outputs[0].begin(), b.outputs[0].end(), unset);
    b.Outputs();
    EXPECT_EQ(b.outputs[0], std::vector<double>(static_cast<size_t>(c.bufOut), unset));
    EXPECT_EQ(b.Error(), nullptr);
}

// A null output buffer, then a null input array: nothing is touched.
inline void ExpectNullBuffersLeftAlone(RegisterFn reg, int inWidth, int outWidth, double unset) {
    TestBlock b(reg, {Scalar(-1)}, {inWidth}, {outWidth}, 1);
    b.rec.outputBuf = nullptr;
    b.Outputs();
    b.rec.outputBuf = b.outputs[0].data();
    b.rec.inputPtrs = nullptr;
    std::fill(b.outputs[0].begin(), b.outputs[0].end(), unset);
    b.Outputs();
    EXPECT_EQ(b.outputs[0], std::vector<double>(static_cast<size_t>(outWidth), unset));
}

}  // namespace qv::test
