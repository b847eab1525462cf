/*
 * Checks the filter tables by computing the same sums a second way. Dtft and Bin evaluate taps
 * directly in long double and serve as the yardstick, the first at a frequency in hertz, the
 * second at a DFT bin. Plain tests run the design functions on local arrays, while those on
 * ModelTablesTest register the model first and read its stored tables through Constants(). A table
 * of m bins holds m real parts followed by m imaginary parts, so entry m + k belongs with entry k.
 */
#include "model/FilterDesign.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

#include "model/ModelAssembly.h"
#include "block/NonFinite.h"
#include "platform/CpuLanes.h"
#include "platform/RoundedMath.h"

namespace qv {
namespace {

constexpr long double kPiL = 3.141592653589793238462643383279502884L;

// Response of taps h at `hz` for sample rate `rate`, evaluated directly in
// extended precision.
std::complex<long double> Dtft(const double* h, int count, double hz, double rate) {
    std::complex<long double> sum = 0;
    for (int n = 0; n < count; ++n) {
        // The phase counts from tap 0, which leaves the filter's delay in the result. The gain
        // checks take std::abs to drop it.
        const long double a = -2 * kPiL * hz * n / rate;
        sum += static_cast<long double>(h[n]) * std::complex<long double>(std::cos(a), std::sin(a));
    }
    return sum;
}

// Bin k of the m-point DFT of the taps, in extended precision.
std::complex<long double> Bin(const double* h, int count, int m, int k) {
    std::complex<long double> sum = 0;
    for (int n = 0; n < count; ++n) {
        // k * n is reduced modulo m first, which keeps the angle within one turn, where the
        // rounding of pi does least harm. For m = 16384, k = 16383 and n = 99 the product 1621917
        // becomes 16285.
        const long double a = -2 * kPiL * ((static_cast<long long>(k) * n) % m) / m;
        sum += static_cast<long double>(h[n]) * std::complex<long double>(std::cos(a), std::sin(a));
    }
    return sum;
}

// The tables as the model stores them.
class ModelTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitNonFinite();
        RegisterModel();
    }
};

TEST(DecimationPrototypeTest, ListedTapsAndZeros) {
    double p[kPrototypeTapCount];
    DecimationPrototype(p);
    EXPECT_NEAR(p[50], 0.1251532705344808, 1e-16);
    EXPECT_NEAR(p[49], 0.1218505763696031, 1e-16);
    EXPECT_NEAR(p[51], 0.1218505763696031, 1e-16);
    EXPECT_NEAR(p[0], 0.0003605681007443761, 1e-18);
    EXPECT_NEAR(p[100], 0.0003605681007443761, 1e-18);
    // Taps a multiple of 8 away from the centre tap 50 are zero: 58 to 98 and 42 down to 2.
    for (int j = 1; j <= 6; ++j) {
        EXPECT_NEAR(p[50 + 8 * j], 0.0, 1e-17) << j;
        EXPECT_NEAR(p[50 - 8 * j], 0.0, 1e-17) << j;
    }
    long double sum = 0;
    for (double v : p) sum += v;
    EXPECT_NEAR(static_cast<double>(sum), 1.0, 1e-15);
}

TEST(DecimationPrototypeTest, BranchesArePolyphaseComponents) {
    double p[kPrototypeTapCount];
    DecimationPrototype(p);
    int used = 0;
    for (int r = 0; r < kBranchCount; ++r) {
        double h[kBranchTapCount];
        BranchTaps(p, r, h);
        for (int m = 0; m < kBranchTapCount; ++m) {
            // Branch r takes taps 8m - r. Branch 3 starts at index -3, outside the prototype, so
            // its first tap must be 0, and goes on with taps 5, 13 and 21.
            const int k = 8 * m - r;
            if (k >= 0 && k <= 100) {
                EXPECT_EQ(h[m], p[k]) << r << " " << m;
                ++used;
            } else {
                EXPECT_EQ(h[m], 0.0) << r << " " << m;
            }
        }
    }
    EXPECT_EQ(used, kPrototypeTapCount);  // every prototype tap in exactly one branch
}

TEST(ResponseTableTest, MatchesDirectDftWithForwardSign) {
    // A unit impulse at n = 1 gives bin k = e^(-2 pi i k / m).
    std::vector<double> taps = {0.0, 1.0};
    std::vector<double> t(2 * 256);
    ResponseTable(taps.data(), 2, 256, t.data());
    EXPECT_EQ(t[0], 1.0);
    EXPECT_EQ(t[256], 0.0);
    // Bin 64 of 256 is a quarter turn. The -1 below fixes the direction of the transform, as the
    // opposite sign convention would give +1.
    EXPECT_NEAR(t[64], 0.0, 1e-16);     // e^(-i pi/2) = -i
    EXPECT_NEAR(t[256 + 64], -1.0, 1e-16);
    EXPECT_NEAR(t[1], std::cos(2 * M_PI / 256), 1e-16);
    EXPECT_NEAR(t[256 + 1], -std::sin(2 * M_PI / 256), 1e-16);

    // Arbitrary taps: every bin against an extended-precision DFT.
    std::vector<double> h(37);
    for (size_t n = 0; n < h.size(); ++n) h[n] = std::sin(1.7 * n + 0.3) / (1.0 + n);
    ResponseTable(h.data(), 37, 256, t.data());
    for (int k = 0; k < 256; ++k) {
        const auto b = Bin(h.data(), 37, 256, k);
        ASSERT_NEAR(t[k], static_cast<double>(b.real()), 1e-14) << k;
        ASSERT_NEAR(t[256 + k], static_cast<double>(b.imag()), 1e-14) << k;
    }
}

// ResponseTable as first written: one bin at a time, the angle index
// stepping by k, each product added in tap order. The table computed by
// lanes of bins must be these bits, in both lane sets, for the sizes the
// model uses and for sizes with a ragged end of bins.
TEST(ResponseTableTest, SameBitsAsOneBinAtATime) {
    struct Size {
        int count, m;
    };
    const Size sizes[] = {{kDetectorTapCount, kDetectorFftLength}, {kBranchTapCount, kStage1FftLength},
                          {kBranchTapCount, kStage2FftLength},     {kBandTapCount, kBandFftLength},
                          {1, 1}, {2, 2}, {3, 4}, {5, 8}, {16, 16}, {37, 64}};
    // A xorshift generator with a fixed seed, so each run uses the same taps. The state must not
    // be zero, because shifts and XOR would keep it there. The top 53 bits scaled by 2^-53 lie in
    // [0, 1), and subtracting 0.5 gives both signs.
    uint64_t state = 0x243F6A8885A308D3u;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<double>(state >> 11) * 0x1p-53 - 0.5;
    };
    const bool wideBefore = host::WideLanes();
    for (const Size& z : sizes) {
        SCOPED_TRACE(testing::Message() << z.count << " taps, m " << z.m);
        std::vector<double> taps(static_cast<size_t>(z.count));
        for (double& t : taps) t = next();
        std::vector<double> cosTab(static_cast<size_t>(z.m)), sinTab(static_cast<size_t>(z.m));
        for (int j = 0; j < z.m; ++j) {
            // j / m is exact for a power of two, so the angle is rounded just once, in the
            // product. One differing last bit in a sine or cosine could change the bits of a sum.
            const double angle = 2.0 * 3.141592653589793 * (static_cast<double>(j) / z.m);
            cosTab[j] = rounded::Cos(angle);
            sinTab[j] = rounded::Sin(angle);
        }
        std::vector<double> want(2 * static_cast<size_t>(z.m));
        // Masking with m - 1 equals a modulus because m is a power of two. With m = 8 and k = 3, j
        // runs 0, 3, 6, 1, 4, which is k * n mod 8.
        const unsigned mask = static_cast<unsigned>(z.m) - 1u;
        for (int k = 0; k < z.m; ++k) {
            double re = 0.0, im = 0.0;
            unsigned j = 0;
            for (int n = 0; n < z.count; ++n) {
                re += taps[n] * cosTab[j];
                im -= taps[n] * sinTab[j];
                j = (j + static_cast<unsigned>(k)) & mask;
            }
            want[k] = re;
            want[z.m + k] = im;
        }
        for (bool wide : {false, true}) {
            host::SetWideLanes(wide);
            // Prefilled with -1.0 so that an entry left unwritten does not pass as a zero. memcmp
            // also tells +0 from -0, which == would not.
            std::vector<double> got(want.size(), -1.0);
            ResponseTable(taps.data(), z.count, z.m, got.data());
            ASSERT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * sizeof(double)))
                << (host::WideLanes() ? "four lanes" : "portable");
        }
    }
    host::SetWideLanes(wideBefore);
}

TEST_F(ModelTablesTest, DetectorResponse) {
    double h[kDetectorTapCount];
    DetectorTaps(h);
    // Taps as listed, mirrored.
    EXPECT_EQ(h[0], 0.00536598667792);
    EXPECT_EQ(h[22], -4.79173571667e-05);
    EXPECT_EQ(h[49], 0.113105468718);
    for (int m = 0; m < 50; ++m) EXPECT_EQ(h[m], h[99 - m]) << m;

    const double* t = Constants().detectorResponse;
    // The listed taps carry 12 significant digits; their exact sum is
    // 0.0157132069998946, 8.8e-13 below the stored first value of the table
    // they were printed from.
    EXPECT_NEAR(t[0], 0.0157132069998946, 5e-17);
    EXPECT_NEAR(t[0], 0.01571320700077333, 1e-12);
    EXPECT_EQ(t[kDetectorFftLength], 0.0);

    for (int k : {1, 2, 3, 100, 1000, 2972, 3529, 4096, 5000, 8191, 8192, 8193, 12345, 16383}) {
        const auto b = Bin(h, kDetectorTapCount, kDetectorFftLength, k);
        EXPECT_NEAR(t[k], static_cast<double>(b.real()), 1e-13) << k;
        EXPECT_NEAR(t[kDetectorFftLength + k], static_cast<double>(b.imag()), 1e-13) << k;
    }
    // A real filter: bin m - k is the conjugate of bin k.
    for (int k = 1; k < kDetectorFftLength; k += 97) {
        EXPECT_NEAR(t[k], t[kDetectorFftLength - k], 1e-13);
        EXPECT_NEAR(t[kDetectorFftLength + k], -t[2 * kDetectorFftLength - k], 1e-13);
    }
}

TEST(DetectorTapsTest, PassBandAndStopBand) {
    double h[kDetectorTapCount];
    DetectorTaps(h);
    auto gain = [&](double hz) { return static_cast<double>(std::abs(Dtft(h, kDetectorTapCount, hz, 22050.0))); };
    EXPECT_NEAR(gain(0), 0.0157, 5e-5);
    EXPECT_NEAR(gain(3500), 0.0506, 5e-4);
    EXPECT_NEAR(gain(3900), 0.305, 5e-3);
    EXPECT_NEAR(gain(3946), 0.505, 5e-3);
    EXPECT_NEAR(gain(4000), 0.733, 5e-3);
    EXPECT_NEAR(gain(4750), 0.9874, 5e-4);
    EXPECT_NEAR(gain(5327), 1.066, 5e-3);
    EXPECT_NEAR(gain(5500), 0.718, 5e-3);
    EXPECT_NEAR(gain(5552), 0.499, 5e-3);
    EXPECT_NEAR(gain(6000), 0.0419, 5e-4);
    EXPECT_NEAR(gain(1000), 0.0021, 2e-4);
    // Steps of 25 are exact in double, so each loop reaches its end value, and 11025 Hz is half
    // the sample rate. The slopes between these ranges are pinned above, near half gain at 3946
    // and 5552 Hz.
    for (double f = 0; f <= 3000; f += 25) EXPECT_LE(gain(f), 0.0276) << f;
    for (double f = 4250; f <= 5250; f += 25) {
        EXPECT_GE(gain(f), 0.966) << f;
        EXPECT_LE(gain(f), 1.031) << f;
    }
    for (double f = 7000; f <= 11025; f += 25) EXPECT_LE(gain(f), 0.0125) << f;
}

TEST_F(ModelTablesTest, BranchResponsesStartWithTheirTapSums) {
    // Bin 0 is the tap sum whatever the FFT length, so one list serves both stages. Branch 6 holds
    // tap 50 (8 * 7 - 6) and otherwise the prototype's zeros, so its sum is tap 50 itself.
    // Symmetry about tap 50 pairs branches 0 and 4, 1 and 3, 5 and 7.
    const double firstValues[8] = {0.1251779318445009, 0.1247328913922133, 0.1247049297171495,
                                   0.1247328913922133, 0.1251779318445009, 0.1251600766374707,
                                   0.1251532705344809, 0.1251600766374707};
    const int m[2] = {kStage1FftLength, kStage2FftLength};
    for (int s = 0; s < 2; ++s) {
        double total = 0.0;
        for (int r = 0; r < kBranchCount; ++r) {
            const double* t = Constants().branchResponse[s][r];
            EXPECT_NEAR(t[0], firstValues[r], 1e-16) << s << " " << r;
            EXPECT_EQ(t[m[s]], 0.0);
            total += t[0];
        }
        EXPECT_NEAR(total, 1.0, 1e-15);  // the branches together pass DC unchanged
    }
}

TEST_F(ModelTablesTest, BranchResponsesAreDftsOfTheirTaps) {
    double p[kPrototypeTapCount];
    DecimationPrototype(p);
    const int m[2] = {kStage1FftLength, kStage2FftLength};
    for (int s = 0; s < 2; ++s) {
        for (int r = 0; r < kBranchCount; ++r) {
            double h[kBranchTapCount];
            BranchTaps(p, r, h);
            const double* t = Constants().branchResponse[s][r];
            // Each bin costs a full pass of long double sines and cosines, so stage 0 is sampled
            // at every 13th bin and stage 1 checked at each one.
            for (int k = 0; k < m[s]; k += (s == 0 ? 13 : 1)) {
                const auto b = Bin(h, kBranchTapCount, m[s], k);
                ASSERT_NEAR(t[k], static_cast<double>(b.real()), 1e-15) << s << " " << r << " " << k;
                ASSERT_NEAR(t[m[s] + k], static_cast<double>(b.imag()), 1e-15) << s << " " << r << " " << k;
            }
        }
    }
}

TEST_F(ModelTablesTest, BandFilters) {
    const double* narrow = Constants().bandResponse[kNarrowBand];
    const double* wide = Constants().bandResponse[kWideBand];
    // Stored first values, to a few units in the last place of the taps.
    EXPECT_NEAR(narrow[0], 0.0006991782190352777, 1e-15);
    EXPECT_NEAR(wide[0], 0.0008687300432883294, 1e-15);
    EXPECT_EQ(narrow[kBandFftLength], 0.0);

    double g[kBandTapCount];
    const double rate = 22050.0 / 64.0;
    BandFilterTaps(55, 80, rate, g);
    for (int n = 0; n < kBandTapCount; ++n) ASSERT_NEAR(g[n], g[200 - n], 1e-16) << n;  // linear phase
    auto narrowGain = [&](double hz) { return static_cast<double>(std::abs(Dtft(g, kBandTapCount, hz, rate))); };
    // Gain is 1 at the middle of the band, (55 + 80) / 2 = 67.5 Hz here and (20 + 105) / 2 = 62.5
    // Hz for the wide filter.
    EXPECT_NEAR(narrowGain(67.5), 1.0, 1e-14);
    EXPECT_LT(narrowGain(30.0), 0.001);
    for (int k : {0, 1, 50, 100, 200, 255, 256, 300, 511}) {
        const auto b = Bin(g, kBandTapCount, kBandFftLength, k);
        EXPECT_NEAR(narrow[k], static_cast<double>(b.real()), 1e-14) << k;
        EXPECT_NEAR(narrow[kBandFftLength + k], static_cast<double>(b.imag()), 1e-14) << k;
    }

    // This overwrites g, which narrowGain reads by reference, so from here on narrowGain would
    // measure the wide filter. The gain at 30 Hz separates the two: below 0.001 for the narrow
    // one, about 0.998 for the wide one.
    BandFilterTaps(20, 105, rate, g);
    auto wideGain = [&](double hz) { return static_cast<double>(std::abs(Dtft(g, kBandTapCount, hz, rate))); };
    EXPECT_NEAR(wideGain(62.5), 1.0, 1e-14);
    EXPECT_NEAR(wideGain(67.5), 0.9987, 5e-4);
    EXPECT_NEAR(wideGain(30.0), 0.998, 1e-3);
    for (int k : {0, 7, 93, 256, 511}) {
        const auto b = Bin(g, kBandTapCount, kBandFftLength, k);
        EXPECT_NEAR(wide[k], static_cast<double>(b.real()), 1e-14) << k;
        EXPECT_NEAR(wide[kBandFftLength + k], static_cast<double>(b.imag()), 1e-14) << k;
    }
}

}  // namespace
}  // namespace qv
