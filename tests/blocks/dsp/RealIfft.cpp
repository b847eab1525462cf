#include "blocks/dsp/RealIfft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "block/InputView.h"
#include "block/Methods.h"
#include "blocks/dsp/ComplexFft.h"
#include "blocks/dsp/RealFft.h"
#include "platform/CpuLanes.h"
#include "tests/support/LiteralFft.h"
#include "tests/support/TestBlock.h"
#include "tests/support/TransformBlock.h"

namespace qv {
namespace {

using test::Scalar;
using test::TestBlock;

constexpr double kUnset = -6789.25;  // output contents the block must not touch

// IFFT of the 2N-value spectrum through a bound level-1 record; the output
// starts as kUnset everywhere.
std::vector<double> RunIfft(const std::vector<double>& spectrum) {
    return test::RunTransform(RegisterRealIfft, spectrum, static_cast<int>(spectrum.size()), kUnset);
}

TEST(RealIfft, InstallsLevelOneSlotsAndDeclaresSizes) {
    TestBlock b(RegisterRealIfft, {test::Row({0.25, 0.5})}, {8}, {8}, 1);
    // TestBlock has already replaced the declared -1 widths; declare again.
    b.rec.methods.InitSizes(&b.rec);
    EXPECT_EQ(b.rec.level, 1);
    EXPECT_EQ(b.rec.paramCountExpected, 1);
    EXPECT_EQ(b.rec.inputCount, -1);
    EXPECT_EQ(b.rec.outputCount, -1);
    EXPECT_EQ(b.rec.directFeedthrough, 1);
    EXPECT_EQ(b.rec.sampleTimeCount, 1);
    EXPECT_EQ(b.rec.samplePeriods[0], 0.25);
    EXPECT_EQ(b.rec.sampleOffsets[0], 0.5);
    const BlockMethods& m = b.rec.methods;
    EXPECT_TRUE(m.InitConditionsL1 && m.OutputsL1 && m.UpdateL1 && m.DerivativesL1 && m.Terminate);
    EXPECT_FALSE(m.Start || m.Outputs || m.Update);
}

// FFT(u) output fed unchanged into IFFT gives the frame back.
class RealIfftRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(RealIfftRoundTrip, ReturnsTheFrame) {
    const int n = GetParam();
    const std::vector<double> x = test::RandomValues(static_cast<size_t>(n), 41 + n);
    TestBlock fft(RegisterRealFft, {Scalar(-1)}, {n}, {2 * n}, 1);
    std::copy(x.begin(), x.end(), fft.inputs[0].begin());
    fft.Outputs();

    const std::vector<double> y = RunIfft(fft.outputs[0]);

    // The twiddle recurrences' error grows with the bin index, so about
    // linearly with N (3e-13 at 16384).
    const double tol = 1e-15 + 5e-17 * n;
    for (int i = 0; i < n; ++i) ASSERT_NEAR(y[i], x[i], tol) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(Lengths, RealIfftRoundTrip, ::testing::Values(2, 4, 8, 256, 512, 2048, 16384));

// A conjugate-symmetric spectrum against the direct inverse DFT.
class RealIfftAccuracy : public ::testing::TestWithParam<int> {};

TEST_P(RealIfftAccuracy, MatchesDirectInverseDft) {
    const int n = GetParam();
    const std::vector<double> r = test::RandomValues(2 * static_cast<size_t>(n), 53 + n);
    std::vector<double> spectrum(2 * static_cast<size_t>(n));
    for (int k = 0; k <= n / 2; ++k) {
        const bool real = k == 0 || k == n / 2;
        spectrum[k] = r[k];
        spectrum[n + k] = real ? 0.0 : r[n + k];
        if (k > 0 && k < n - k) {
            spectrum[n - k] = spectrum[k];
            spectrum[2 * n - k] = -spectrum[n + k];
        }
    }
    test::ComplexFrame X{{spectrum.begin(), spectrum.begin() + n}, {spectrum.begin() + n, spectrum.end()}};
    const test::ComplexFrame want = test::DirectDft(X, +1);

    const std::vector<double> y = RunIfft(spectrum);

    const double tol = 1e-14 * std::log2(2.0 * n);
    for (int i = 0; i < n; ++i) ASSERT_NEAR(y[i], static_cast<double>(want.re[i] / n), tol) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(Lengths, RealIfftAccuracy, ::testing::Values(2, 4, 16, 256, 1024));

TEST(RealIfft, SingleSampleCopiesBothInputs) {
    EXPECT_EQ(RunIfft({1.5, -2.0}), (std::vector<double>{1.5, -2.0}));
}

TEST(RealIfft, WritesNothingOutsideMajorSteps) {
    for (int w : {2, 512}) {
        TestBlock b(RegisterRealIfft, {Scalar(-1)}, {w}, {w}, 1);
        const std::vector<double> v = test::RandomValues(static_cast<size_t>(w), 2);
        std::copy(v.begin(), v.end(), b.inputs[0].begin());
        std::fill(b.outputs[0].begin(), b.outputs[0].end(), kUnset);
        b.info.majorStep = 0;
        b.Outputs();
        EXPECT_EQ(b.outputs[0], std::vector<double>(static_cast<size_t>(w), kUnset)) << w;
    }
}

// Bit for bit the literal algorithm on arbitrary spectra; this also shows
// the last N/2 output values are never written.
class RealIfftBits : public ::testing::TestWithParam<int> {};

TEST_P(RealIfftBits, IdenticalToLiteral) {
    const int n = GetParam();
    const std::vector<double> spectrum = test::RandomValues(2 * static_cast<size_t>(n), 61 + n);
    std::vector<double> want(2 * static_cast<size_t>(n), kUnset);
    test::LiteralRealIfft(2 * n, test::PointersTo(spectrum).data(), want.data());

    const std::vector<double> y = RunIfft(spectrum);

    ASSERT_NO_FATAL_FAILURE(test::ExpectSameBits(y, want));
    for (int i = n + n / 2; n >= 2 && i < 2 * n; ++i) ASSERT_EQ(y[i], kUnset) << i;
}

INSTANTIATE_TEST_SUITE_P(Lengths, RealIfftBits,
                         ::testing::Values(16384, 2048, 512, 256, 1, 2, 4, 8, 32, 65536));

// Both inner-loop choices, with the input read through its pointers or from
// its base, give the literal bits for every N the rotation table covers; the
// choice the processor does not have is skipped.
TEST(RealIfft, PortableAndAvx2LanesBothGiveTheLiteralBits) {
    const bool before = host::WideLanes();
    for (bool wide : {false, true}) {
        if (host::SetWideLanes(wide) != wide) continue;
        for (int n = 2; n <= transform_block::kRotationTableMax; n *= 2) {
            const std::vector<double> spectrum = test::RandomValues(2 * static_cast<size_t>(n), 73 + n);
            std::vector<double> want(2 * static_cast<size_t>(n), kUnset);
            test::LiteralRealIfft(2 * n, test::PointersTo(spectrum).data(), want.data());
            for (bool direct : {false, true}) {
                SCOPED_TRACE(testing::Message() << (wide ? "AVX2 " : "portable ") << n
                                                << (direct ? " from the base" : " through pointers"));
                TestBlock b(RegisterRealIfft, {Scalar(-1)}, {2 * n}, {2 * n}, 1);
                std::copy(spectrum.begin(), spectrum.end(), b.inputs[0].begin());
                std::fill(b.outputs[0].begin(), b.outputs[0].end(), kUnset);
                if (direct) FindContiguousInputs(&b.rec);
                b.Outputs();
                test::ExpectSameBits(b.outputs[0], want);
            }
        }
    }
    host::SetWideLanes(before);
}

// Widths that do not describe a 2N-wide spectrum and a 2N-wide output.
using test::WidthCase;

class RealIfftBadWidths : public ::testing::TestWithParam<WidthCase> {};

TEST_P(RealIfftBadWidths, AreLeftAlone) { test::ExpectBadWidthsLeftAlone(RegisterRealIfft, GetParam(), kUnset); }

INSTANTIATE_TEST_SUITE_P(Widths, RealIfftBadWidths,
                         ::testing::Values(WidthCase{12, 12, 12, 12},    // not a power of two
                                           WidthCase{16, 32, 16, 32},    // input narrower than output
                                           WidthCase{32, 16, 32, 16},    // input wider than output
                                           WidthCase{16, 16, -1, -1},    // widths never set by the model
                                           WidthCase{16, 16, 0, 0},      // empty
                                           WidthCase{16, 16, -16, -16},  // negative
                                           WidthCase{1, 1, 1, 1}));      // N = 1/2

TEST(RealIfft, NullBuffersAreLeftAlone) { test::ExpectNullBuffersLeftAlone(RegisterRealIfft, 8, 8, kUnset); }

}  // namespace
}  // namespace qv
