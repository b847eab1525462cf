#include "blocks/dsp/Delay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/FrameStream.h"
#include "tests/support/ShapeTest.h"
#include "tests/support/TestBlock.h"

namespace qv {
namespace {

using test::Scalar;
using test::TestBlock;

// Sample k of channel c of a test stream: distinct from its neighbours and
// different per channel.
double Stream(int64_t k, int c) { return static_cast<double>((k * 7919 + 17) % 100003) + 0.25 + 1000000.0 * c; }

struct DelayCase {
    int n;
    int d;
    int channels;
    int layout;
};

// Runs enough frames to pass the delay several times over and compares every
// output sample with the stream d samples earlier (0.0 before the run).
void ExpectExactDelay(const DelayCase& k) {
    const int width = k.n * k.channels;
    TestBlock b(RegisterDelay, {Scalar(k.n), Scalar(k.d), Scalar(k.channels), Scalar(k.layout)}, {width}, {width});
    ASSERT_EQ(b.rec.discStateCount, k.d * k.channels);
    ASSERT_EQ(b.rec.inputPorts[0].directFeedthrough, k.d < k.n ? 1 : 0);
    b.InitConditions();
    ASSERT_EQ(b.Error(), nullptr);

    const int frames = k.d / k.n + 3;
    const test::StreamCheck r =
        test::StreamFrames(b, frames, k.n, k.n, k.channels, k.layout != 0, Stream, [&](int t, int i, int c) {
            const int64_t s = int64_t{t} * k.n + i;
            return s >= k.d ? Stream(s - k.d, c) : 0.0;
        });
    EXPECT_EQ(r.mismatches, 0) << r.first;
}

TEST(Delay, ExactDelayAcrossFrames) {
    const DelayCase cases[] = {
        {8192, 1, 1, 1},     {8192, 441, 1, 0},  {8192, 8192, 1, 0}, {8192, 10000, 1, 1},
        {8192, 15000, 1, 0}, {8192, 0, 1, 0},    {8, 3, 2, 0},       {8, 3, 2, 1},
        {8, 11, 2, 0},       {8, 11, 2, 1},      {8, 8, 2, 1},       {7, 20, 3, 0},
    };
    for (const DelayCase& k : cases) {
        SCOPED_TRACE("N=" + std::to_string(k.n) + " D=" + std::to_string(k.d) + " C=" + std::to_string(k.channels) +
                     " layout=" + std::to_string(k.layout));
        ExpectExactDelay(k);
    }
}

TEST(Delay, OneSampleDelayShiftsByOne) {
    TestBlock b(RegisterDelay, {Scalar(8192), Scalar(1), Scalar(1), Scalar(1)}, {8192}, {8192});
    b.InitConditions();
    for (int i = 0; i < 8192; ++i) b.inputs[0][i] = i + 1.0;
    b.Step();
    for (int i = 0; i < 8192; ++i) b.inputs[0][i] = -(i + 1.0);
    b.Step();
    EXPECT_EQ(b.outputs[0][0], 8192.0);  // last sample of the previous frame
    EXPECT_EQ(b.outputs[0][1], -1.0);
    EXPECT_EQ(b.outputs[0][8191], -8191.0);
}

TEST(Delay, RingPositionAdvancesModuloD) {
    TestBlock b(RegisterDelay, {Scalar(8192), Scalar(10000), Scalar(1), Scalar(1)}, {8192}, {8192});
    b.InitConditions();
    const int32_t want[] = {8192, 6384, 4576, 2768, 960, 9152};
    for (int32_t w : want) {
        b.Step();
        EXPECT_EQ(b.intWork[0], w);
    }
}

TEST(Delay, OutputsLeavesStateAlone) {
    TestBlock b(RegisterDelay, {Scalar(4), Scalar(6), Scalar(1), Scalar(0)}, {4}, {4});
    b.InitConditions();
    b.inputs[0] = {1, 2, 3, 4};
    b.Step();
    b.inputs[0] = {5, 6, 7, 8};
    b.Outputs();
    const std::vector<double> once = b.outputs[0];
    b.Outputs();
    EXPECT_EQ(b.outputs[0], once);
    EXPECT_EQ(once, (std::vector<double>{0, 0, 1, 2}));
}

// What a delay holds comes out next, oldest first, whatever the ring's
// position: delays shorter and longer than a frame, and one of nothing.
TEST(Delay, PendingIsWhatComesOutNext) {
    for (const int d : {0, 3, 6, 11, 20}) {
        SCOPED_TRACE("D=" + std::to_string(d));
        TestBlock b(RegisterDelay, {Scalar(4), Scalar(d), Scalar(1), Scalar(0)}, {4}, {4});
        b.InitConditions();
        double next = 1.0;
        for (int t = 0; t < 7; ++t) {
            for (double& v : b.inputs[0]) v = next++;
            b.Step();
        }
        std::vector<double> pending;
        ASSERT_TRUE(DelayPending(&b.rec, pending));
        ASSERT_EQ(pending.size(), static_cast<size_t>(d));
        // Zeros in from here: the delay gives what it held, then the zeros.
        std::vector<double> out;
        for (int t = 0; t < d / 4 + 2; ++t) {
            b.inputs[0] = {0, 0, 0, 0};
            b.Step();
            out.insert(out.end(), b.outputs[0].begin(), b.outputs[0].end());
        }
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i], i < pending.size() ? pending[i] : 0.0) << i;
        }
        if (d > 0) {
            EXPECT_EQ(pending.back(), next - 1.0);  // the newest sample last
        }
    }
    TestBlock two(RegisterDelay, {Scalar(4), Scalar(3), Scalar(2), Scalar(0)}, {8}, {8});
    two.InitConditions();
    std::vector<double> pending;
    EXPECT_FALSE(DelayPending(&two.rec, pending));
}

TEST(Delay, DeclaresSampleTimeAndSlots) {
    TestBlock b(RegisterDelay, {Scalar(8192), Scalar(441), Scalar(1), Scalar(0)}, {8192}, {8192});
    EXPECT_EQ(b.rec.samplePeriods[0], -1.0);
    EXPECT_EQ(b.rec.sampleOffsets[0], 1.0);
    EXPECT_EQ(b.rec.paramCountExpected, 4);
    EXPECT_EQ(b.rec.intWorkCount, 1);
    EXPECT_EQ(b.rec.realWorkCount, 0);
    EXPECT_EQ(b.rec.inputCount, 1);
    EXPECT_EQ(b.rec.outputCount, 1);
    EXPECT_EQ(b.rec.methods.Start, nullptr);
    EXPECT_EQ(b.rec.methods.Derivatives, nullptr);
    EXPECT_NE(b.rec.methods.Terminate, nullptr);
}

// Values the model never uses: the block refuses at start and then touches
// nothing outside the storage it was given (the sanitizer run checks that).
TEST(Delay, RefusesUnusableParameters) {
    struct Bad {
        double n, d, channels;
        int inWidth, outWidth;
    };
    const Bad cases[] = {
        {8192, -5, 1, 8192, 8192},   // negative delay
        {0, 10, 1, 8, 8},            // empty frame
        {8, 10, 0, 8, 8},            // no channels
        {8192, 10, 1, 4096, 8192},   // input bound narrower than N x C
        {8192, 10, 1, 8192, 100},    // output bound narrower than N x C
        {4, 3, 1e12, 8, 8},          // N x C beyond any storage
    };
    for (const Bad& k : cases) {
        SCOPED_TRACE("N=" + std::to_string(k.n) + " D=" + std::to_string(k.d));
        TestBlock b(RegisterDelay, {Scalar(k.n), Scalar(k.d), Scalar(k.channels), Scalar(0)}, {k.inWidth},
                    {k.outWidth});
        ASSERT_NO_FATAL_FAILURE(test::ExpectRefusedWithPrefix(b, "Delay: "));
        for (double& v : b.inputs[0]) v = 7.0;
        b.Step();
        b.Step();
        for (double v : b.outputs[0]) ASSERT_EQ(v, 0.0);
    }
}

// The parameters are checked once at start and kept. A start that refuses
// drops what an earlier start kept, so the steps after it write nothing
// rather than run on settings that no longer fit the record.
TEST(Delay, ARefusedRestartDropsTheEarlierSettings) {
    TestBlock b(RegisterDelay, {Scalar(8), Scalar(3), Scalar(1), Scalar(0)}, {8}, {8});
    b.InitConditions();
    ASSERT_EQ(b.Error(), nullptr);
    b.inputs[0].assign(8, 7.0);
    b.Step();
    EXPECT_EQ(b.outputs[0][3], 7.0);

    b.rec.inputPorts[0].width = 4;  // no longer N x C
    ASSERT_NO_FATAL_FAILURE(test::ExpectRefusedWithPrefix(b, "Delay: "));
    b.outputs[0].assign(8, test::kUntouched);
    b.Step();
    test::ExpectAllHold(b.outputs, test::kUntouched);
}

}  // namespace
}  // namespace qv
