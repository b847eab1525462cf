#include "blocks/dsp/RealFft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "block/InputView.h"
#include "block/Methods.h"
#include "blocks/dsp/ComplexFft.h"
#include "platform/CpuLanes.h"
#include "tests/support/LiteralFft.h"
#include "tests/support/TestBlock.h"
#include "tests/support/TransformBlock.h"

namespace qv {
namespace {

using test::Param;
using test::Row;
using test::Scalar;
using test::TestBlock;

constexpr double kUnset = 12345.5;  // output contents the block must not touch

// FFT(u) of frame x through a bound level-1 record; the output starts as
// kUnset everywhere.
std::vector<double> RunFft(const std::vector<double>& x) {
    return test::RunTransform(RegisterRealFft, x, 2 * static_cast<int>(x.size()), kUnset);
}

TEST(RealFft, InstallsLevelOneSlotsAndDeclaresSizes) {
    std::vector<double> p = Scalar(-1);
    ParamMatrix pm{p.data()};
    double period = 0.0, offset = 0.0;
    int32_t rate = 0;
    BlockRecord rec;
    rec.params = &pm;
    rec.paramCount = 1;
    rec.samplePeriods = &period;
    rec.sampleOffsets = &offset;
    rec.rateIndex = &rate;
    RegisterBlock(&rec, RegisterRealFft);

    EXPECT_EQ(rec.level, 1);
    EXPECT_EQ(rec.paramCountExpected, 1);
    EXPECT_EQ(rec.inputCount, -1);
    EXPECT_EQ(rec.outputCount, -1);
    EXPECT_EQ(rec.directFeedthrough, 1);
    EXPECT_EQ(rec.sampleTimeCount, 1);
    EXPECT_EQ(rec.discStateCount + rec.intWorkCount + rec.realWorkCount + rec.ptrWorkCount, 0);
    const BlockMethods& m = rec.methods;
    EXPECT_TRUE(m.InitSizes && m.InitSampleTimes && m.InitConditionsL1 && m.OutputsL1 && m.UpdateL1 &&
                m.DerivativesL1 && m.Terminate);
    EXPECT_FALSE(m.Start || m.Outputs || m.Update || m.InitConditions || m.Derivatives);
    // The empty slots really are harmless to call.
    CallInitConditions(&rec);
    CallUpdate(&rec, 0);
    CallTerminate(&rec);
}

struct SampleTimeCase {
    Param param;
    double period;
    double offset;
};

class RealFftSampleTime : public ::testing::TestWithParam<SampleTimeCase> {};

TEST_P(RealFftSampleTime, TakesPeriodAndOffsetFromTheParameter) {
    const SampleTimeCase& c = GetParam();
    TestBlock b(RegisterRealFft, {c.param}, {4}, {8}, 1);
    EXPECT_EQ(b.rec.samplePeriods[0], c.period);
    EXPECT_EQ(b.rec.sampleOffsets[0], c.offset);
}

INSTANTIATE_TEST_SUITE_P(
    Params, RealFftSampleTime,
    ::testing::Values(SampleTimeCase{Scalar(-1), -1.0, 0.0},             // inherited
                      SampleTimeCase{Row({0.5, 0.125}), 0.5, 0.125},     // period and offset
                      SampleTimeCase{test::Column({2.0, 1.0}), 2.0, 1.0},  // either orientation
                      SampleTimeCase{Row({3.0, 4.0, 5.0}), 3.0, 0.0},    // only 2 elements carry an offset
                      SampleTimeCase{Row({}), -1.0, 0.0}));              // empty: inherited, nothing read

// Against the direct DFT, to rounding.
class RealFftAccuracy : public ::testing::TestWithParam<int> {};

TEST_P(RealFftAccuracy, MatchesDirectDft) {
    const int n = GetParam();
    const std::vector<double> x = test::RandomValues(static_cast<size_t>(n), 3 + n);
    test::ComplexFrame z{{x.begin(), x.end()}, std::vector<long double>(static_cast<size_t>(n), 0.0L)};
    const test::ComplexFrame want = test::DirectDft(z, -1);

    const std::vector<double> y = RunFft(x);

    const double tol = 1e-14 * n * std::log2(2.0 * n);
    for (int k = 0; k < n; ++k) {
        ASSERT_NEAR(y[k], static_cast<double>(want.re[k]), tol) << "bin " << k;
        ASSERT_NEAR(y[n + k], static_cast<double>(want.im[k]), tol) << "bin " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, RealFftAccuracy, ::testing::Values(2, 4, 8, 16, 64, 256, 2048));

// Frames with a known spectrum.
struct KnownCase {
    const char* name;
    int n;
    double (*sample)(int i, int n);
    double (*binRe)(int k, int n);
};

class RealFftKnown : public ::testing::TestWithParam<KnownCase> {};

TEST_P(RealFftKnown, GivesTheExpectedSpectrum) {
    const KnownCase& c = GetParam();
    std::vector<double> x(static_cast<size_t>(c.n));
    for (int i = 0; i < c.n; ++i) x[i] = c.sample(i, c.n);

    const std::vector<double> y = RunFft(x);

    for (int k = 0; k < c.n; ++k) {
        EXPECT_NEAR(y[k], c.binRe(k, c.n), 1e-12) << c.name << " bin " << k;
        EXPECT_NEAR(y[c.n + k], 0.0, 1e-12) << c.name << " bin " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, RealFftKnown,
    ::testing::Values(
        KnownCase{"ones", 256, [](int, int) { return 1.0; },
                  [](int k, int n) { return k == 0 ? static_cast<double>(n) : 0.0; }},
        KnownCase{"impulse", 256, [](int i, int) { return i == 0 ? 1.0 : 0.0; },
                  [](int, int) { return 1.0; }},
        KnownCase{"impulse", 2048, [](int i, int) { return i == 0 ? 1.0 : 0.0; },
                  [](int, int) { return 1.0; }},
        // cos(2 pi 5 i / n): n/2 in bins 5 and n-5
        KnownCase{"cosine", 64, [](int i, int n) { return std::cos(8.0 * std::atan(1.0) * 5 * i / n); },
                  [](int k, int n) { return (k == 5 || k == n - 5) ? n / 2.0 : 0.0; }}),
    [](const auto& info) { return std::string(info.param.name) + std::to_string(info.param.n); });

// Bins 0 and N/2 are real and bin N-k is the conjugate of bin k, exactly.
class RealFftSymmetry : public ::testing::TestWithParam<int> {};

TEST_P(RealFftSymmetry, IsExact) {
    const int n = GetParam();
    const std::vector<double> y = RunFft(test::RandomValues(static_cast<size_t>(n), 17 + n));
    EXPECT_EQ(y[n + 0], 0.0);
    EXPECT_EQ(y[n + n / 2], 0.0);
    for (int k = 1; k < n; ++k) {
        ASSERT_EQ(y[n - k], y[k]) << "bin " << k;
        ASSERT_EQ(y[n + n - k], -y[n + k]) << "bin " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, RealFftSymmetry, ::testing::Values(2, 4, 8, 256, 2048));

TEST(RealFft, SingleSampleIsCopiedWithZeroImaginaryPart) {
    EXPECT_EQ(RunFft({3.5}), (std::vector<double>{3.5, 0.0}));
}

TEST(RealFft, WritesNothingOutsideMajorSteps) {
    for (int n : {1, 256}) {
        TestBlock b(RegisterRealFft, {Scalar(-1)}, {n}, {2 * n}, 1);
        const std::vector<double> v = test::RandomValues(static_cast<size_t>(n), 1);
        std::copy(v.begin(), v.end(), b.inputs[0].begin());
        std::fill(b.outputs[0].begin(), b.outputs[0].end(), kUnset);
        b.info.majorStep = 0;
        b.Outputs();
        EXPECT_EQ(b.outputs[0], std::vector<double>(2 * static_cast<size_t>(n), kUnset)) << n;
    }
}

// Bit for bit the literal algorithm: sines and cosines per butterfly group,
// stages j-outer, the same recurrences.
class RealFftBits : public ::testing::TestWithParam<int> {};

TEST_P(RealFftBits, IdenticalToLiteral) {
    const int n = GetParam();
    const std::vector<double> x = test::RandomValues(static_cast<size_t>(n), 31 + n);
    std::vector<double> want(2 * static_cast<size_t>(n), kUnset);
    test::LiteralRealFft(n, test::PointersTo(x).data(), want.data());

    test::ExpectSameBits(RunFft(x), want);
}

INSTANTIATE_TEST_SUITE_P(Lengths, RealFftBits,
                         ::testing::Values(16384, 2048, 512, 256, 1, 2, 4, 8, 32, 65536));

// Both inner-loop choices, with the input read through its pointers or from
// its base, give the literal bits for every N the rotation table covers; the
// choice the processor does not have is skipped.
TEST(RealFft, PortableAndAvx2LanesBothGiveTheLiteralBits) {
    const bool before = host::WideLanes();
    for (bool wide : {false, true}) {
        if (host::SetWideLanes(wide) != wide) continue;
        for (int n = 2; n <= transform_block::kRotationTableMax; n *= 2) {
            const std::vector<double> x = test::RandomValues(static_cast<size_t>(n), 71 + n);
            std::vector<double> want(2 * static_cast<size_t>(n), kUnset);
            test::LiteralRealFft(n, test::PointersTo(x).data(), want.data());
            for (bool direct : {false, true}) {
                SCOPED_TRACE(testing::Message() << (wide ? "AVX2 " : "portable ") << n
                                                << (direct ? " from the base" : " through pointers"));
                TestBlock b(RegisterRealFft, {Scalar(-1)}, {n}, {2 * n}, 1);
                std::copy(x.begin(), x.end(), b.inputs[0].begin());
                std::fill(b.outputs[0].begin(), b.outputs[0].end(), kUnset);
                if (direct) FindContiguousInputs(&b.rec);
                b.Outputs();
                test::ExpectSameBits(b.outputs[0], want);
            }
        }
    }
    host::SetWideLanes(before);
}

// Widths that do not describe an N-point transform with a 2N-wide output.
using test::WidthCase;

class RealFftBadWidths : public ::testing::TestWithParam<WidthCase> {};

TEST_P(RealFftBadWidths, AreLeftAlone) { test::ExpectBadWidthsLeftAlone(RegisterRealFft, GetParam(), kUnset); }

INSTANTIATE_TEST_SUITE_P(
    Widths, RealFftBadWidths,
    ::testing::Values(WidthCase{12, 24, 12, 24},    // not a power of two
                      WidthCase{16, 16, 16, 16},    // output not 2N
                      WidthCase{16, 64, 16, 64},    // output wider than 2N
                      WidthCase{16, 32, -1, -1},    // widths never set by the model
                      WidthCase{16, 32, 0, 0},      // empty
                      WidthCase{16, 32, -16, -32},  // negative
                      WidthCase{16, 32, 16, 0},     // no output
                      // 2N wraps to INT32_MIN in 32-bit arithmetic
                      WidthCase{16, 32, int32_t{1} << 30, std::numeric_limits<int32_t>::min()}));

TEST(RealFft, NullBuffersAreLeftAlone) { test::ExpectNullBuffersLeftAlone(RegisterRealFft, 4, 8, kUnset); }

}  // namespace
}  // namespace qv
