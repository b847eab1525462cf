#include "blocks/dsp/ComplexFft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "platform/CpuLanes.h"
#include "tests/support/LiteralFft.h"

namespace qv {
namespace {

using test::ComplexFrame;
using test::RandomValues;

class ComplexFftTest : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override { PrepareFftTwiddles(); }
};

// Against the direct DFT, to rounding.
class ComplexFftAccuracy : public ComplexFftTest {};

TEST_P(ComplexFftAccuracy, MatchesDirectDft) {
    const int32_t m = GetParam();
    std::vector<double> re = RandomValues(static_cast<size_t>(m), 11 + m);
    std::vector<double> im = RandomValues(static_cast<size_t>(m), 97 + m);
    ComplexFrame z{{re.begin(), re.end()}, {im.begin(), im.end()}};
    const ComplexFrame want = test::DirectDft(z, -1);

    ComplexFft(m, re.data(), im.data());

    const double tol = 1e-14 * m * std::log2(2.0 * m);
    for (int32_t k = 0; k < m; ++k) {
        ASSERT_NEAR(re[k], static_cast<double>(want.re[k]), tol) << "bin " << k;
        ASSERT_NEAR(im[k], static_cast<double>(want.im[k]), tol) << "bin " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ComplexFftAccuracy, ::testing::Values(1, 2, 4, 8, 32, 256, 2048));

// The table, the reordered stages and the vector kernels give exactly the
// bits of the literal algorithm; 65536 has a span beyond the table.
class ComplexFftBits : public ComplexFftTest {};

TEST_P(ComplexFftBits, IdenticalToLiteral) {
    const int32_t m = GetParam();
    std::vector<double> re = RandomValues(static_cast<size_t>(m), 5 + m);
    std::vector<double> im = RandomValues(static_cast<size_t>(m), 7 + m);
    std::vector<double> wantRe = re, wantIm = im;

    ComplexFft(m, re.data(), im.data());
    test::LiteralComplexFft(m, wantRe.data(), wantIm.data());

    EXPECT_EQ(0, std::memcmp(re.data(), wantRe.data(), re.size() * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(im.data(), wantIm.data(), im.size() * sizeof(double)));
}

INSTANTIATE_TEST_SUITE_P(Lengths, ComplexFftBits,
                         ::testing::Values(2, 4, 8, 16, 64, 1024, 2048, 4096, 8192, 65536));

// Both inner-loop choices give the literal bits for every size the table
// covers (each ends in a different mix of stage kernels and permutation
// tiles), forward and inverse (re and im exchanged); the choice the processor
// does not have is skipped.
TEST(ComplexFft, PortableAndAvx2LanesBothGiveTheLiteralBits) {
    PrepareFftTwiddles();
    const bool before = host::WideLanes();
    for (bool wide : {false, true}) {
        if (host::SetWideLanes(wide) != wide) continue;
        for (int32_t m = 2; m <= kFftTableSpan; m *= 2) {
            for (bool inverse : {false, true}) {
                SCOPED_TRACE(testing::Message() << (wide ? "AVX2 " : "portable ") << m
                                                << (inverse ? " inverse" : " forward"));
                std::vector<double> re = RandomValues(static_cast<size_t>(m), 3 + m);
                std::vector<double> im = RandomValues(static_cast<size_t>(m), 9 + m);
                std::vector<double> wantRe = re, wantIm = im;
                if (inverse) {
                    ComplexFft(m, im.data(), re.data());
                    test::LiteralComplexFft(m, wantIm.data(), wantRe.data());
                } else {
                    ComplexFft(m, re.data(), im.data());
                    test::LiteralComplexFft(m, wantRe.data(), wantIm.data());
                }
                EXPECT_EQ(0, std::memcmp(re.data(), wantRe.data(), re.size() * sizeof(double)));
                EXPECT_EQ(0, std::memcmp(im.data(), wantIm.data(), im.size() * sizeof(double)));
            }
        }
    }
    host::SetWideLanes(before);
    EXPECT_EQ(host::SetWideLanes(true), host::WideLanesAvailable());
    host::SetWideLanes(before);
}

// The table is filled only as far as the transforms so far needed it, and a
// larger transform fills its own span and copies the smaller spans from it.
// Largest first, so that (in a process of its own, as ctest runs each test)
// every smaller span comes from the copies; smallest first, from threads at
// once, so that fills race each other. Either way the literal bits.
TEST(ComplexFft, TableFilledInAnyOrderGivesTheLiteralBits) {
    PrepareFftTwiddles();
    const auto check = [](int32_t m) {
        std::vector<double> re = RandomValues(static_cast<size_t>(m), 21 + m);
        std::vector<double> im = RandomValues(static_cast<size_t>(m), 23 + m);
        std::vector<double> wantRe = re, wantIm = im;
        ComplexFft(m, re.data(), im.data());
        test::LiteralComplexFft(m, wantRe.data(), wantIm.data());
        return std::memcmp(re.data(), wantRe.data(), re.size() * sizeof(double)) == 0 &&
               std::memcmp(im.data(), wantIm.data(), im.size() * sizeof(double)) == 0;
    };
    for (int32_t m = kFftTableSpan; m >= 2; m /= 2) EXPECT_TRUE(check(m)) << m;
    std::vector<int32_t> sizes;
    for (int32_t m = 2; m <= 4096; m *= 2) sizes.push_back(m);
    std::vector<char> same(sizes.size(), 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < sizes.size(); ++t) threads.emplace_back([&, t] { same[t] = check(sizes[t]); });
    for (std::thread& t : threads) t.join();
    for (size_t t = 0; t < sizes.size(); ++t) EXPECT_TRUE(same[t]) << sizes[t];
}

// Lengths that are not a power of two are refused without touching the data.
class ComplexFftRefuses : public ComplexFftTest {};

TEST_P(ComplexFftRefuses, LeavesDataUntouched) {
    std::vector<double> re(16, 1.25), im(16, -2.5);
    ComplexFft(GetParam(), re.data(), im.data());
    EXPECT_EQ(re, std::vector<double>(16, 1.25));
    EXPECT_EQ(im, std::vector<double>(16, -2.5));
}

INSTANTIATE_TEST_SUITE_P(Lengths, ComplexFftRefuses,
                         ::testing::Values(0, -8, 3, 6, 12, 15, std::numeric_limits<int32_t>::min()));

TEST(ComplexFft, NullArraysAreIgnored) {
    std::vector<double> v(8, 1.0);
    ComplexFft(8, nullptr, v.data());
    ComplexFft(8, v.data(), nullptr);
    EXPECT_EQ(v, std::vector<double>(8, 1.0));
}

}  // namespace
}  // namespace qv
