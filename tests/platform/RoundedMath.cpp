#include "platform/RoundedMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace qv {
namespace {

uint64_t Bits(double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// Through a volatile, so that the compiler cannot fold the call at compile
// time (it would use its own exact arithmetic) and the program's own
// function is what runs.
double Opaque(double v) {
    volatile double x = v;
    return x;
}

enum Fn { kSin, kCos, kHypot, kLog10 };

struct Case {
    Fn fn;
    double x, y;
    double want;  // the exact result rounded to nearest
};

// Arguments where glibc or the Windows runtime miss the nearest double by
// one ulp, and exact or special results. The program's std:: functions must
// give the rounded ones too: the same bits on every system.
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
};

TEST(RoundedMath, ProgramAndOwnFunctionsGiveTheNearestDouble) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "function " << c.fn << " at " << std::hexfloat << c.x << ", " << c.y);
        double own = 0.0;
        double program = 0.0;
        switch (c.fn) {
            case kSin: {
                own = rounded::Sin(c.x);
                program = std::sin(Opaque(c.x));
                double s = 0.0, co = 0.0;
                rounded::SinCos(c.x, &s, &co);
                EXPECT_EQ(Bits(s), Bits(c.want));
                break;
            }
            case kCos: {
                own = rounded::Cos(c.x);
                program = std::cos(Opaque(c.x));
                double s = 0.0, co = 0.0;
                rounded::SinCos(c.x, &s, &co);
                EXPECT_EQ(Bits(co), Bits(c.want));
                break;
            }
            case kHypot:
                own = rounded::Hypot(c.x, c.y);
                program = std::hypot(Opaque(c.x), Opaque(c.y));
                break;
            case kLog10:
                own = rounded::Log10(c.x);
                program = std::log10(Opaque(c.x));
                break;
        }
        EXPECT_EQ(Bits(own), Bits(c.want)) << std::hexfloat << own;
        EXPECT_EQ(Bits(program), Bits(c.want)) << std::hexfloat << program;
    }
}

// sin and cos of one argument, written as a pair, become one sincos call.
TEST(RoundedMath, PairedSinAndCosAreRoundedToo) {
    for (double x : {0x1.534ac0f19860cp-3, 0x1.687f6d00b1e6dp+0, 1e6 + 0.5, -123.456}) {
        const double a = Opaque(x);
        const double s = std::sin(a);
        const double c = std::cos(a);
        EXPECT_EQ(Bits(s), Bits(rounded::Sin(x))) << std::hexfloat << x;
        EXPECT_EQ(Bits(c), Bits(rounded::Cos(x))) << std::hexfloat << x;
    }
}

TEST(RoundedMath, NotANumberWhereThereIsNoResult) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(rounded::Sin(inf)));
    EXPECT_TRUE(std::isnan(rounded::Cos(-inf)));
    EXPECT_TRUE(std::isnan(rounded::Sin(nan)));
    EXPECT_TRUE(std::isnan(rounded::Hypot(nan, 1.0)));
    EXPECT_TRUE(std::isnan(rounded::Log10(-1.0)));
    EXPECT_TRUE(std::isnan(rounded::Log10(nan)));
}

}  // namespace
}  // namespace qv
