#include "blocks/dsp/Integrate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "block/InputView.h"
#include "tests/support/FrameStream.h"
#include "tests/support/ShapeTest.h"
#include "tests/support/TestBlock.h"

namespace qv {
namespace {

using test::Scalar;
using test::TestBlock;

// Whole-valued test stream: every sum of it is exact in double, so the
// block's carried sum must match a directly computed window sum bit for bit.
double WholeStream(int64_t k, int c) { return static_cast<double>((k * 7919 + 17) % 100003) - 50000.0 + 3.0 * c; }

struct IntegrateCase {
    int n;
    int d;
    int channels;
    int layout;
    double s0;
    int normalise;
};

void ExpectMovingSum(const IntegrateCase& k) {
    const int width = k.n * k.channels;
    TestBlock b(RegisterIntegrate,
                {Scalar(k.n), Scalar(k.s0), Scalar(k.d), Scalar(k.normalise), Scalar(k.channels), Scalar(k.layout)},
                {width}, {width});
    ASSERT_EQ(b.rec.discStateCount, (k.d + 1) * k.channels);
    ASSERT_EQ(b.rec.realWorkCount, k.channels);
    b.InitConditions();
    ASSERT_EQ(b.Error(), nullptr);

    const int frames = k.d / k.n + 3;
    const int64_t total = int64_t{frames} * k.n;
    // prefix[c][s] = sum of stream samples 0 .. s-1 of channel c.
    std::vector<std::vector<int64_t>> prefix(k.channels, std::vector<int64_t>(total + 1, 0));
    for (int c = 0; c < k.channels; ++c)
        for (int64_t s = 0; s < total; ++s) prefix[c][s + 1] = prefix[c][s] + static_cast<int64_t>(WholeStream(s, c));
    const double scale = k.normalise ? 1.0 / k.d : 1.0;

    const test::StreamCheck r =
        test::StreamFrames(b, frames, k.n, k.n, k.channels, k.layout != 0, WholeStream, [&](int t, int i, int c) {
            const int64_t s = int64_t{t} * k.n + i;
            const int64_t from = s + 1 >= k.d ? s + 1 - k.d : 0;
            return (k.s0 + static_cast<double>(prefix[c][s + 1] - prefix[c][from])) * scale;
        });
    EXPECT_EQ(r.mismatches, 0) << r.first;
}

TEST(Integrate, MatchesDirectWindowSum) {
    const IntegrateCase cases[] = {
        {8192, 1, 1, 0, 0.0, 0},     {8192, 441, 1, 0, 0.0, 0},  {8192, 1103, 1, 0, 0.0, 0},
        {8192, 1103, 1, 0, 0.0, 1},  {8192, 8192, 1, 1, 0.0, 0}, {8192, 10000, 1, 0, 0.0, 0},
        {8192, 15000, 1, 1, 0.0, 0}, {128, 310, 1, 0, 0.0, 1},   {8192, 100, 1, 0, 2.5, 0},
        {8, 3, 2, 0, 0.5, 0},        {8, 3, 2, 1, 0.5, 0},       {8, 11, 2, 0, 0.0, 0},
        {8, 11, 2, 1, 0.0, 0},       {5, 17, 3, 1, -1.0, 0},
    };
    for (const IntegrateCase& k : cases) {
        SCOPED_TRACE("N=" + std::to_string(k.n) + " D=" + std::to_string(k.d) + " C=" + std::to_string(k.channels) +
                     " layout=" + std::to_string(k.layout) + " normalise=" + std::to_string(k.normalise));
        ExpectMovingSum(k);
    }
}

// With fractional input the carried sum collects rounding errors; the block
// must reproduce S = (u + S) - oldest exactly, sample after sample.
TEST(Integrate, CarriesSumInStatedOrder) {
    const int n = 8192, d = 1103, frames = 4;
    TestBlock b(RegisterIntegrate, {Scalar(n), Scalar(0.1), Scalar(d), Scalar(1), Scalar(1), Scalar(0)}, {n}, {n});
    b.InitConditions();

    std::vector<double> u(static_cast<size_t>(n) * frames);
    for (size_t k = 0; k < u.size(); ++k) u[k] = std::sin(0.37 * static_cast<double>(k)) * 1e3 + 1.0 / 3.0;

    const double scale = 1.0 / d;
    double sum = 0.1, other = 0.1;
    bool orderMatters = false;
    int64_t mismatches = 0;
    for (int t = 0; t < frames; ++t) {
        for (int i = 0; i < n; ++i) b.inputs[0][i] = u[static_cast<size_t>(t) * n + i];
        b.Step();
        for (int i = 0; i < n; ++i) {
            const size_t k = static_cast<size_t>(t) * n + i;
            const double oldest = k >= static_cast<size_t>(d) ? u[k - d] : 0.0;
            sum = (u[k] + sum) - oldest;
            other = u[k] + (other - oldest);
            if (sum != other) orderMatters = true;
            if (b.outputs[0][i] != sum * scale) ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_TRUE(orderMatters) << "the stream does not tell the orders of operations apart";
}

TEST(Integrate, ConstantInputRampsToMean) {
    const int n = 8192, d = 1103;
    const double x = 0.3;
    TestBlock b(RegisterIntegrate, {Scalar(n), Scalar(0), Scalar(d), Scalar(1), Scalar(1), Scalar(0)}, {n}, {n});
    b.InitConditions();
    for (double& v : b.inputs[0]) v = x;
    b.Step();
    for (int k = 0; k < d; ++k) ASSERT_NEAR(b.outputs[0][k], (k + 1) * x / d, 1e-12) << k;
    for (int k = d; k < n; ++k) ASSERT_NEAR(b.outputs[0][k], x, 1e-12) << k;
}

TEST(Integrate, OutputsLeavesCommittedSumAlone) {
    TestBlock b(RegisterIntegrate, {Scalar(4), Scalar(0), Scalar(3), Scalar(0), Scalar(1), Scalar(0)}, {4}, {4});
    b.InitConditions();
    b.inputs[0] = {1, 2, 3, 4};
    b.Outputs();
    b.Outputs();
    EXPECT_EQ(b.outputs[0], (std::vector<double>{1, 3, 6, 9}));
    EXPECT_EQ(b.discState[0], 0.0);
    b.Update();
    EXPECT_EQ(b.discState[0], 9.0);
    b.inputs[0] = {10, 0, 0, 0};
    b.Step();
    EXPECT_EQ(b.outputs[0], (std::vector<double>{17, 14, 10, 0}));
}

// The look-ahead from any committed state gives the bits the next steps give,
// across frames and with windows shorter and longer than a frame; the record
// is left as it was. Noise with a large offset makes every sum inexact, so
// the order of the operations shows.
TEST(Integrate, LookAheadGivesTheNextStepsBits) {
    for (const int d : {3, 8, 11, 40}) {
        SCOPED_TRACE("window " + std::to_string(d));
        const int n = 8;
        TestBlock b(RegisterIntegrate, {Scalar(n), Scalar(0.25), Scalar(d), Scalar(1), Scalar(1), Scalar(0)}, {n}, {n});
        b.InitConditions();
        std::mt19937 rng(static_cast<uint32_t>(d));
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        auto frame = [&] {
            std::vector<double> f(n);
            for (double& v : f) v = 1e6 + u(rng);
            return f;
        };
        for (int t = 0; t < 5; ++t) {
            const std::vector<double> f = frame();
            b.inputs[0].assign(f.begin(), f.end());  // in place: the port points into it
            b.Step();
        }
        std::vector<double> ahead;
        for (int t = 0; t < 7; ++t) {
            const std::vector<double> f = frame();
            ahead.insert(ahead.end(), f.begin(), f.end());
        }
        const std::vector<double> state = b.discState;
        std::vector<double> predicted(ahead.size());
        ASSERT_TRUE(IntegrateLookAhead(&b.rec, ahead.data(), static_cast<int64_t>(ahead.size()), predicted.data()));
        EXPECT_EQ(b.discState, state);
        for (size_t t = 0; t < ahead.size() / n; ++t) {
            b.inputs[0].assign(ahead.begin() + static_cast<int64_t>(t * n), ahead.begin() + static_cast<int64_t>((t + 1) * n));
            b.Step();
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(b.outputs[0][i], predicted[t * n + i]) << "frame " << t << ", sample " << i;
            }
        }
    }
    // Not a one-channel record: no look-ahead.
    TestBlock two(RegisterIntegrate, {Scalar(4), Scalar(0), Scalar(3), Scalar(0), Scalar(2), Scalar(0)}, {8}, {8});
    two.InitConditions();
    double in[4] = {}, out[4];
    EXPECT_FALSE(IntegrateLookAhead(&two.rec, in, 4, out));
}

// Two records in one pass give, step by step, the bits two separate calls
// give: windows shorter and longer than the frame, equal to it, too long for
// the joint pass, and two channels (the last two run one after the other).
TEST(Integrate, BothAtOnceMatchesOneAfterTheOther) {
    struct PairCase {
        int n, dA, dB, channels;
    };
    const PairCase cases[] = {{64, 7, 50, 1}, {64, 100, 3, 1}, {64, 64, 64, 1}, {64, 1, 3000, 1}, {16, 5, 9, 2}};
    for (const PairCase& k : cases) {
        SCOPED_TRACE("n=" + std::to_string(k.n) + " dA=" + std::to_string(k.dA) + " dB=" + std::to_string(k.dB) +
                     " C=" + std::to_string(k.channels));
        const int w = k.n * k.channels;
        auto make = [&](int d, int normalise) {
            return TestBlock(RegisterIntegrate,
                             {Scalar(k.n), Scalar(0.25), Scalar(d), Scalar(normalise), Scalar(k.channels), Scalar(0)},
                             {w}, {w});
        };
        TestBlock a = make(k.dA, 1), b = make(k.dB, 0), refA = make(k.dA, 1), refB = make(k.dB, 0);
        for (TestBlock* t : {&a, &b, &refA, &refB}) t->InitConditions();
        // The joint pass reads from the base pointer, the references through
        // the element pointers.
        FindContiguousInputs(&a.rec);
        FindContiguousInputs(&b.rec);
        ASSERT_NE(a.rec.inputPorts[0].contiguous, nullptr);
        std::mt19937 gen(k.n + k.dA);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (int step = 0; step < 7; ++step) {
            for (int e = 0; e < w; ++e) {
                a.inputs[0][e] = refA.inputs[0][e] = u(gen);
                b.inputs[0][e] = refB.inputs[0][e] = u(gen) * 1e-3;
            }
            double total = -1.0;
            const bool joint = IntegrateOutputsBoth(&a.rec, &b.rec, &total);
            refA.Outputs();
            refB.Outputs();
            EXPECT_EQ(joint, k.channels == 1 && k.dB <= 2048);
            if (joint) {
                double want = 0.0;
                for (int e = 0; e < w; ++e) want += refA.outputs[0][e];
                ASSERT_EQ(std::memcmp(&total, &want, sizeof want), 0) << step;
            }
            ASSERT_EQ(std::memcmp(a.outputs[0].data(), refA.outputs[0].data(), w * sizeof(double)), 0) << step;
            ASSERT_EQ(std::memcmp(b.outputs[0].data(), refB.outputs[0].data(), w * sizeof(double)), 0) << step;
            ASSERT_EQ(a.realWork, refA.realWork);
            ASSERT_EQ(b.realWork, refB.realWork);
            for (TestBlock* t : {&a, &b, &refA, &refB}) t->Update();
        }
    }
}

TEST(Integrate, DeclaresSampleTimeAndSizes) {
    TestBlock b(RegisterIntegrate, {Scalar(128), Scalar(0), Scalar(310), Scalar(1), Scalar(1), Scalar(0)}, {128},
                {128});
    EXPECT_EQ(b.rec.samplePeriods[0], -1.0);
    EXPECT_EQ(b.rec.sampleOffsets[0], 1.0);
    EXPECT_EQ(b.rec.paramCountExpected, 6);
    EXPECT_EQ(b.rec.discStateCount, 311);
    EXPECT_EQ(b.rec.intWorkCount, 1);
    EXPECT_EQ(b.rec.realWorkCount, 1);
    EXPECT_EQ(b.rec.inputPorts[0].directFeedthrough, 1);
}

// Values the model never uses: refused at start, and no later call reaches
// outside the storage it was given.
TEST(Integrate, RefusesUnusableParameters) {
    struct Bad {
        double n, d, channels;
        int inWidth, outWidth;
    };
    const Bad cases[] = {
        {8192, 0, 1, 8192, 8192},   // empty window
        {8192, -3, 1, 8192, 8192},  // negative window
        {8, 3, 0, 8, 8},            // no channels
        {8192, 100, 1, 128, 8192},  // input bound narrower than N x C
    };
    for (const Bad& k : cases) {
        SCOPED_TRACE("N=" + std::to_string(k.n) + " D=" + std::to_string(k.d));
        TestBlock b(RegisterIntegrate, {Scalar(k.n), Scalar(1), Scalar(k.d), Scalar(1), Scalar(k.channels), Scalar(0)},
                    {k.inWidth}, {k.outWidth});
        ASSERT_NO_FATAL_FAILURE(test::ExpectRefusedWithPrefix(b, "Integrate: "));
        b.Step();
        for (double v : b.outputs[0]) ASSERT_EQ(v, 0.0);
    }
}

}  // namespace
}  // namespace qv
