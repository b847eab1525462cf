#include "platform/RoundedMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>

namespace qv {
namespace {

uint64_t Bits(double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

enum Fn { kSin, kCos, kHypot, kLog10 };

struct Case {
    Fn fn;
    double x, y;
    double want;  // the exact result rounded to nearest
};

// Arguments where glibc or the Windows runtime miss the nearest double by
// one ulp, exact or special results, and the far ends of the range (nearest
// doubles from MPFR).
const Case kCases[] = {
    {kSin, 0x1.534ac0f19860cp-3, 0, 0x1.51bdf8597c5f1p-3},
    {kSin, 0x1.6ada9c90984b1p-3, 0, 0x1.68f5631885545p-3},
    {kCos, 0x1.687f6d00b1e6dp+0, 0, 0x1.4b8b17f79fa8bp-3},
    {kCos, 0x1.5c853b3a89695p+1, 0, -0x1.d3c1ae79f2b4dp-1},
    {kHypot, 0x1.d8323946dba48p+5, 0x1.868bc7b54df3ep+6, 0x1.c85d4bcf5736fp+6},
    {kHypot, 0x1.279737336ec6cp+5, 0x1.fbc55cfc1d11ep+5, 0x1.25c554d045454p+6},
    {kLog10, 0x1.0000001e23f0ep+0, 0, 0x1.a2dfb29948d53p-29},
    {kLog10, 0x1.ffffffffe1a51p-1, 0, -0x1.a5dc0241bdadcp-38},
    {kLog10, 0x1.fffffffffffeap-1, 0, -0x1.31be49e8abd8p-50},
    // pi/2 as a double: its cosine is the tiny gap to the real pi/2.
    {kCos, 0x1.921fb54442d18p+0, 0, 0x1.1a62633145c07p-54},
    {kSin, 0x1.921fb54442d18p+1, 0, 0x1.1a62633145c07p-53},
    {kSin, 0.0, 0, 0.0},
    {kSin, -0.0, 0, -0.0},
    {kSin, 0x1p-40, 0, 0x1p-40},
    {kCos, 0.0, 0, 1.0},
    {kHypot, 3.0, 4.0, 5.0},
    {kHypot, 0x1p1000, 0x1p1000, 0x1.6a09e667f3bcdp+1000},
    {kHypot, -0.0, 0.0, 0.0},
    {kLog10, 1.0, 0, 0.0},
    {kLog10, 1000.0, 0, 3.0},
    {kLog10, 1e22, 0, 22.0},
    {kLog10, 0x1p-1074, 0, -0x1.434e6420f4374p+8},
    {kLog10, 0.0, 0, -std::numeric_limits<double>::infinity()},
    {kLog10, std::numeric_limits<double>::infinity(), 0, std::numeric_limits<double>::infinity()},
    {kHypot, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
     std::numeric_limits<double>::infinity()},
    // Far from zero: the reduction by pi/2 needs hundreds of bits of 2/pi.
    {kSin, 1e22, 0, -0x1.b453ab76bf397p-1},
    {kCos, 1e22, 0, 0x1.0be2cef01c8f4p-1},
    {kSin, -1e22, 0, 0x1.b453ab76bf397p-1},
    {kCos, -1e22, 0, 0x1.0be2cef01c8f4p-1},
    {kSin, 0x1p+80, 0, -0x1.b7727fa80ca37p-1},
    {kCos, 0x1p+80, 0, 0x1.06bc5dfae2da3p-1},
    {kSin, 1e300, 0, -0x1.a2c16b010e385p-1},
    {kCos, 1e300, 0, -0x1.2699022adc4c1p-1},
    {kSin, 0x1.fffffffffffffp+1023, 0, 0x1.452fc98b34e97p-8},
    {kCos, 0x1.fffffffffffffp+1023, 0, -0x1.fffe62ecfab75p-1},
    {kSin, -0x1.fffffffffffffp+1023, 0, -0x1.452fc98b34e97p-8},
    {kCos, -0x1.fffffffffffffp+1023, 0, -0x1.fffe62ecfab75p-1},
    {kSin, 0x1.921fb54442d18p+100, 0, 0x1.179d4013ca11p-1},
    {kCos, 0x1.921fb54442d18p+100, 0, 0x1.ace7ca21233e9p-1},
    {kSin, 1e6 + 0.5, 0, 0x1.22b9252dc614dp-3},
    {kCos, 1e6 + 0.5, 0, 0x1.fad0a779be88ep-1},
    {kSin, -123.456, 0, 0x1.9b9dadc41aeb6p-1},
    {kCos, -123.456, 0, -0x1.307e5980a1558p-1},
    // The double nearest to a multiple of pi/2 (6381956970095103 2^797):
    // 61 bits cancel, and the cosine keeps all its bits.
    {kSin, 0x1.6ac5b262ca1ffp+849, 0, 0x1p+0},
    {kCos, 0x1.6ac5b262ca1ffp+849, 0, -0x1.14ae72e6ba22fp-61},
    // Subnormal and smallest normal arguments.
    {kSin, 0x1p-1022, 0, 0x1p-1022},
    {kCos, 0x1p-1022, 0, 1.0},
    {kSin, -0x1p-1074, 0, -0x1p-1074},
    {kCos, -0x1p-1074, 0, 1.0},
    {kLog10, 0x1.fffffffffffffp+1023, 0, 0x1.34413509f79ffp+8},
    {kLog10, 0x1p-1022, 0, -0x1.33a7146f72a42p+8},
    {kLog10, 0x0.0000000000018p-1022, 0, -0x1.41ed0e9ad37e3p+8},
    {kLog10, 1e-300, 0, -300.0},
    {kLog10, 1e300, 0, 300.0},
    {kLog10, -0.0, 0, -std::numeric_limits<double>::infinity()},
    {kHypot, 0x1p-1074, 0x1p-1074, 0x1p-1074},
    {kHypot, 0x3p-1074, -0x4p-1074, 0x5p-1074},
    {kHypot, 0x0.00004cp-1022, 0x0.00002ep-1022, 0x0.000058d640fefp-1022},
    // Subnormal results where rounding to 53 bits first and then to the
    // subnormal spacing would land one off.
    {kHypot, 0x0.e9ba80a6ea02ep-1022, 0x0.000e7a7f3314cp-1022, 0x0.e9ba8119b70fdp-1022},
    {kHypot, 0x0.73e162740136cp-1022, 0x0.000001b94ba68p-1022, 0x0.73e16274013a1p-1022},
    {kHypot, 0x0.e4cc16730f7e5p-1022, 0x0.00001fbf869eep-1022, 0x0.e4cc167311b23p-1022},
    {kHypot, 0x1.fffffffffffffp+1023, 0x1.fffffffffffffp+1023, std::numeric_limits<double>::infinity()},
    {kHypot, 0x1.fffffffffffffp+1023, 1.0, 0x1.fffffffffffffp+1023},
    {kHypot, -0x1p-1074, 0x1p+1023, 0x1p+1023},
};

TEST(RoundedMath, GivesTheNearestDouble) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "function " << c.fn << " at " << std::hexfloat << c.x << ", " << c.y);
        double got = 0.0;
        double s = 0.0, co = 0.0;
        rounded::SinCos(c.x, &s, &co);
        switch (c.fn) {
            case kSin:
                got = rounded::Sin(c.x);
                EXPECT_EQ(Bits(s), Bits(c.want)) << "SinCos " << std::hexfloat << s;
                break;
            case kCos:
                got = rounded::Cos(c.x);
                EXPECT_EQ(Bits(co), Bits(c.want)) << "SinCos " << std::hexfloat << co;
                break;
            case kHypot:
                got = rounded::Hypot(c.x, c.y);
                EXPECT_EQ(Bits(rounded::Hypot(c.y, c.x)), Bits(c.want));
                break;
            case kLog10:
                got = rounded::Log10(c.x);
                break;
        }
        EXPECT_EQ(Bits(got), Bits(c.want)) << std::hexfloat << got;
    }
}

// One argument in every binade, both signs: sine odd, cosine even, SinCos
// the two of them, and the pair on the unit circle. A reduction that loses
// its way far from zero fails here first.
TEST(RoundedMath, SineAndCosineHoldTogetherOverTheWholeRange) {
    for (int e = -1074; e <= 1023; ++e) {
        for (double mant : {1.0, 1.4142135623730951, 1.9999999999999998}) {
            const double x = std::ldexp(e < -1022 ? 1.0 : mant, e);
            SCOPED_TRACE(testing::Message() << std::hexfloat << x);
            const double s = rounded::Sin(x);
            const double c = rounded::Cos(x);
            double ps = 0.0, pc = 0.0;
            rounded::SinCos(-x, &ps, &pc);
            ASSERT_EQ(Bits(ps), Bits(-s));
            ASSERT_EQ(Bits(pc), Bits(c));
            ASSERT_EQ(Bits(rounded::Sin(-x)), Bits(-s));
            ASSERT_EQ(Bits(rounded::Cos(-x)), Bits(c));
            ASSERT_LE(std::fabs(s), 1.0);
            ASSERT_LE(std::fabs(c), 1.0);
            ASSERT_NEAR(s * s + c * c, 1.0, 0x1p-51);
        }
    }
}

// Sin, Cos and SinCos keep the last argument's results per thread. Neighbours
// that differ in one bit (the last one, the sign), asked in turn and on
// another thread at once, must each get their own results, the same as
// asked fresh after an unrelated argument.
TEST(RoundedMath, KeptResultsBelongToTheirOwnArgument) {
    const double xs[] = {0.0, -0.0, 0x1p-30, 0.5, -0.5, 0x1.921fb54442d18p+0, 3.0, 1e22, 0x1.fffffffffffffp+1023};
    struct Want {
        uint64_t s, c;
    };
    const auto fresh = [](double x) {
        Want w{};
        (void)rounded::Sin(12345.0);  // something else kept
        w.s = Bits(rounded::Sin(x));
        (void)rounded::Sin(12345.0);
        w.c = Bits(rounded::Cos(x));
        return w;
    };
    const auto mixed = [](double x) {
        const double next = std::nextafter(x, 2.0 * x + 1.0);
        Want w{};
        (void)rounded::Cos(-x);
        w.c = Bits(rounded::Cos(x));
        (void)rounded::Sin(next);
        w.s = Bits(rounded::Sin(x));
        double s = 0.0, c = 0.0;
        rounded::SinCos(x, &s, &c);
        EXPECT_EQ(Bits(s), w.s);
        EXPECT_EQ(Bits(c), w.c);
        return w;
    };
    for (double x : xs) {
        SCOPED_TRACE(testing::Message() << std::hexfloat << x);
        const Want want = fresh(x);
        Want other{};
        std::thread t([&] { other = mixed(-x); });
        const Want got = mixed(x);
        t.join();
        EXPECT_EQ(got.s, want.s);
        EXPECT_EQ(got.c, want.c);
        EXPECT_EQ(other.s, Bits(-rounded::Sin(x)));
        EXPECT_EQ(other.c, want.c);
    }
}

// The quick sine and cosine claim a result only when they can prove it is
// the careful path's. Every claim is checked against the careful path: the
// arguments the model's tables use (2 pi j / m, FFT twiddles, filter angles),
// the table's edges (j/64 +- a hair, multiples of pi/2 +- small), and
// millions of random arguments, log-uniform over the quick range and uniform
// over one turn. Few may be left to the careful path, or the quick one is
// not worth having.
TEST(RoundedMath, QuickSineAndCosineAgreeWithTheCarefulPath) {
    long claimed = 0, declined = 0;
    const auto check = [&](double x) {
        double qs = 0.0, qc = 0.0;
        if (!rounded::detail::SinCosQuick(x, &qs, &qc)) {
            ++declined;
            return true;
        }
        ++claimed;
        double es = 0.0, ec = 0.0;
        rounded::detail::SinCosCareful(x, &es, &ec);
        EXPECT_EQ(Bits(qs), Bits(es)) << "sin " << std::hexfloat << x;
        EXPECT_EQ(Bits(qc), Bits(ec)) << "cos " << std::hexfloat << x;
        return Bits(qs) == Bits(es) && Bits(qc) == Bits(ec);
    };
    const double twoPi = 2.0 * 3.141592653589793;
    for (int m = 2; m <= (1 << 15); m *= 2)
        for (int j = 1; j < m; ++j) ASSERT_TRUE(check(twoPi * (static_cast<double>(j) / m)));
    for (int j = 0; j < 64 * 4; ++j) {
        double x = j / 64.0;
        for (int i = 0; i < 40; ++i) {
            x = std::nextafter(x, 2.0);
            ASSERT_TRUE(check(x));
            ASSERT_TRUE(check(std::nextafter(j / 64.0, -1.0) - i * 0x1p-40));
        }
    }
    for (int k = 1; k < 5000; ++k) {
        const double near = k * 1.5707963267948966;
        double lo = near, hi = near;
        for (int i = 0; i < 8; ++i) {
            lo = std::nextafter(lo, 0.0);
            hi = std::nextafter(hi, 1e30);
            ASSERT_TRUE(check(lo));
            ASSERT_TRUE(check(hi));
            ASSERT_TRUE(check(near + std::ldexp(1.0, -20 - 3 * i)));
        }
    }
    for (const Case& c : kCases) {
        if (c.fn == kSin || c.fn == kCos) {
            ASSERT_TRUE(check(c.x));
        }
    }
    uint64_t state = 0x9E3779B97F4A7C15u;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    constexpr long kRandom = 2'000'000;
    for (long i = 0; i < kRandom; ++i) {
        const uint64_t u = next();
        // Log-uniform over [2^-27, 2^20): a random exponent, random bits.
        const double mant = 1.0 + static_cast<double>(u >> 12) * 0x1p-52;
        const double wide = std::ldexp(mant, static_cast<int>((u & 0xFFF) % 47) - 27);
        const double turn = static_cast<double>(next() >> 11) * 0x1p-53 * twoPi;
        ASSERT_TRUE(check((u & 0x800) ? -wide : wide));
        ASSERT_TRUE(check(turn));
    }
    EXPECT_GT(claimed, 10 * declined) << claimed << " claimed, " << declined << " declined";
}

TEST(RoundedMath, NotANumberWhereThereIsNoResult) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double x : {inf, -inf, nan, -nan}) {
        SCOPED_TRACE(x);
        EXPECT_TRUE(std::isnan(rounded::Sin(x)));
        EXPECT_TRUE(std::isnan(rounded::Cos(x)));
        double s = 0.0, c = 0.0;
        rounded::SinCos(x, &s, &c);
        EXPECT_TRUE(std::isnan(s));
        EXPECT_TRUE(std::isnan(c));
    }
    EXPECT_TRUE(std::isnan(rounded::Hypot(nan, 1.0)));
    EXPECT_TRUE(std::isnan(rounded::Hypot(0.0, nan)));
    EXPECT_TRUE(std::isnan(rounded::Log10(-1.0)));
    EXPECT_TRUE(std::isnan(rounded::Log10(-0x1p-1074)));
    EXPECT_TRUE(std::isnan(rounded::Log10(-inf)));
    EXPECT_TRUE(std::isnan(rounded::Log10(nan)));
}

}  // namespace
}  // namespace qv
