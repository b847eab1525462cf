#include "platform/RoundedMath.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

// Double-double arithmetic needs every operation rounded on its own: no
// contraction into fused multiply-adds (the build says so for every file),
// no extended precision (x86-64 computes doubles in SSE2 registers).

namespace qv::rounded {

namespace {

struct DD {
    double hi;
    double lo;
};

// s + e == a + b exactly.
DD TwoSum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// As TwoSum, for |a| >= |b| (or a == 0).
DD QuickTwoSum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

// hi + lo == a, each with at most 26 significant bits (|a| < 2^995).
DD Split(double a) {
    const double t = 134217729.0 * a;  // 2^27 + 1
    const double hi = t - (t - a);
    return {hi, a - hi};
}

// p + e == a * b exactly.
DD TwoProd(double a, double b) {
    const double p = a * b;
    const DD x = Split(a);
    const DD y = Split(b);
    return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

DD Add(DD a, DD b) {
    DD s = TwoSum(a.hi, b.hi);
    const DD t = TwoSum(a.lo, b.lo);
    s.lo += t.hi;
    s = QuickTwoSum(s.hi, s.lo);
    s.lo += t.lo;
    return QuickTwoSum(s.hi, s.lo);
}

DD Neg(DD a) { return {-a.hi, -a.lo}; }

DD Sub(DD a, DD b) { return Add(a, Neg(b)); }

DD Mul(DD a, DD b) {
    DD p = TwoProd(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return QuickTwoSum(p.hi, p.lo);
}

DD Mul(DD a, double b) {
    DD p = TwoProd(a.hi, b);
    p.lo += a.lo * b;
    return QuickTwoSum(p.hi, p.lo);
}

DD Div(DD a, double b) {
    const double q1 = a.hi / b;
    DD r = Sub(a, TwoProd(q1, b));
    const double q2 = r.hi / b;
    r = Sub(r, TwoProd(q2, b));
    const double q3 = r.hi / b;
    return Add(QuickTwoSum(q1, q2), DD{q3, 0.0});
}

// The nearest double to a normalised double-double is its high part.
double Round(DD a) { return QuickTwoSum(a.hi, a.lo).hi; }

// 2/pi to 1376 bits, 32 a word, most significant first: enough for the
// reduction of any double (see Reduce).
constexpr uint32_t kTwoOverPi[] = {
    0xA2F9836E, 0x4E441529, 0xFC2757D1, 0xF534DDC0, 0xDB629599, 0x3C439041, 0xFE5163AB, 0xDEBBC561,
    0xB7246E3A, 0x424DD2E0, 0x06492EEA, 0x09D1921C, 0xFE1DEB1C, 0xB129A73E, 0xE88235F5, 0x2EBB4484,
    0xE99C7026, 0xB45F7E41, 0x3991D639, 0x835339F4, 0x9C845F8B, 0xBDF9283B, 0x1FF897FF, 0xDE05980F,
    0xEF2F118B, 0x5A0A6D1F, 0x6D367ECF, 0x27CB09B7, 0x4F463F66, 0x9E5FEA2D, 0x7527BAC7, 0xEBE5F17B,
    0x3D0739F7, 0x8A5292EA, 0x6BFB5FB1, 0x1F8D5D08, 0x56033046, 0xFC7B6BAB, 0xF0CFBC20, 0x9AF4361D,
    0xA9E39161, 0x5EE61B08, 0x6599855F,
};
constexpr int kTwoOverPiWords = static_cast<int>(sizeof kTwoOverPi / sizeof kTwoOverPi[0]);

// pi/2 to 107 bits.
constexpr DD kPiOver2{0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54};

// 1 / ln 10 to 107 bits.
constexpr DD kInvLn10{0x1.bcb7b1526e50ep-2, 0x1.95355baaafad3p-57};
// ln 2 to 160 bits in three parts.
constexpr double kLn2Hi = 0x1.62e42fefa39efp-1;
constexpr double kLn2Mid = 0x1.abc9e3b39803fp-56;
constexpr double kLn2Lo = 0x1.7b57a079a1934p-111;

// Bits pos .. pos+31 of 2/pi, bit 0 the first after the point; zeros
// before it.
uint32_t TwoOverPiBits(int pos) {
    const int w = pos >= 0 ? pos / 32 : -((31 - pos) / 32);  // floor(pos / 32)
    const int shift = pos - 32 * w;                         // 0 .. 31
    const auto word = [](int i) -> uint64_t { return i >= 0 && i < kTwoOverPiWords ? kTwoOverPi[i] : 0; };
    const uint64_t two = (word(w) << 32) | word(w + 1);
    return static_cast<uint32_t>(two >> (32 - shift));
}

// a - k pi/2 with |result| <= pi/4 (to about 2^-104 of itself), and k mod 4,
// for finite a >= 0, exactly enough for every double. a = m 2^e with m a
// 53-bit integer; a 2/pi mod 4 is m times the bits of 2/pi from weight
// 2^(1-e) down: the bits above give multiples of 4. With 256 of them, the
// product m C (exact, in 32-bit words) carries the quadrant in bits 254 and
// 255 and the fraction below, wrong by less than 2^-199; no double lies
// nearer than about 2^-62 to a multiple of pi/2, so the remainder keeps more
// than 130 correct bits however much cancels, and the cancellation itself
// happens in exact integer arithmetic.
DD Reduce(double a, int& quadrant) {
    if (a <= 0x1.921fb54442d18p-1) {  // below pi/4: nothing to take away
        quadrant = 0;
        return {a, 0.0};
    }
    // a is normal here: its significand and exponent straight from the bits.
    const auto bits = std::bit_cast<uint64_t>(a);
    const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    int e = static_cast<int>(bits >> 52) - 1075;  // a = m 2^e
    // C: bits e-2 .. e+253 of 2/pi (bit i weighs 2^-(i+1)), so that m C
    // 2^-254 is a 2/pi without its multiples of 4.
    constexpr int kWords = 8;
    uint32_t c[kWords];  // least significant first
    for (int k = 0; k < kWords; ++k) c[k] = TwoOverPiBits(e - 2 + 32 * (kWords - 1 - k));
    uint32_t p[kWords + 2] = {};
    const uint32_t mw[2] = {static_cast<uint32_t>(m), static_cast<uint32_t>(m >> 32)};
    for (int i = 0; i < 2; ++i) {
        uint64_t carry = 0;
        for (int k = 0; k < kWords; ++k) {
            const uint64_t t = uint64_t{mw[i]} * c[k] + p[i + k] + carry;
            p[i + k] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        p[i + kWords] = static_cast<uint32_t>(carry);
    }
    // Quadrant from bits 254 and 255, fraction from bits 0 .. 253; a
    // fraction of a half or more counts as the next quadrant, less one.
    uint32_t q = p[kWords - 1] >> 30;
    p[kWords - 1] &= 0x3FFFFFFFu;
    const bool negative = (p[kWords - 1] >> 29) != 0;
    if (negative) {
        q = (q + 1) & 3u;
        // 2^254 - fraction, in place: the complement within 254 bits, plus 1.
        uint64_t carry = 1;
        for (int k = 0; k < kWords; ++k) {
            const uint32_t mask = k == kWords - 1 ? 0x3FFFFFFFu : 0xFFFFFFFFu;
            const uint64_t t = uint64_t{~p[k] & mask} + carry;
            p[k] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
    }
    quadrant = static_cast<int>(q);
    // The fraction word by word into a double-double (scaling by 2^32 is
    // exact), then times pi/2.
    DD f{0.0, 0.0};
    for (int k = kWords - 1; k >= 0; --k) f = Add(Mul(f, 0x1p32), DD{static_cast<double>(p[k]), 0.0});
    f = {f.hi * 0x1p-254, f.lo * 0x1p-254};  // exact, as ldexp would be
    const DD r = Mul(f, kPiOver2);
    return negative ? Neg(r) : r;
}

// Taylor series of sin (odd) or cos (even) at r, |r| <= 1, until the terms
// no longer matter at 2^-110 of the sum. Slow: for the table only.
DD Series(DD r, bool odd) {
    const DD r2 = Mul(r, r);
    DD term = odd ? r : DD{1.0, 0.0};
    DD sum = term;
    for (int n = odd ? 3 : 2; n < 60; n += 2) {
        term = Div(Mul(term, Neg(r2)), static_cast<double>(n) * (n - 1));
        sum = Add(sum, term);
        if (std::fabs(term.hi) <= std::fabs(sum.hi) * 0x1p-110) break;
    }
    return sum;
}

// 1/n! for the short series below: to 107 bits where a term can reach
// 2^-60 of the sum, in plain doubles beyond.
constexpr DD kInv3{0x1.5555555555555p-3, 0x1.5555555555555p-57};
constexpr DD kInv4{0x1.5555555555555p-5, 0x1.5555555555555p-59};
constexpr DD kInv5{0x1.1111111111111p-7, 0x1.1111111111111p-63};
constexpr DD kInv6{0x1.6c16c16c16c17p-10, -0x1.f49f49f49f49fp-65};
constexpr double kInv7 = 0x1.a01a01a01a01ap-13;
constexpr double kInv8 = 0x1.a01a01a01a01ap-16;
constexpr double kInv9 = 0x1.71de3a556c734p-19;
constexpr double kInv10 = 0x1.27e4fb7789f5cp-22;
constexpr double kInv11 = 0x1.ae64567f544e4p-26;
constexpr double kInv12 = 0x1.1eed8eff8d898p-29;
constexpr double kInv13 = 0x1.6124613a86d09p-33;
constexpr double kInv14 = 0x1.93974a8c07c9dp-37;

// sin b and cos b for |b| <= 2^-7 (so b^2 <= 2^-14): the terms from b^6
// on are below 2^-50 of the sum and need no more than a double's bits.
void SinCosSmall(DD b, DD* s, DD* c) {
    const DD b2 = Mul(b, b);
    const double t = b2.hi;
    const double us = -kInv7 + t * (kInv9 - t * (kInv11 - t * kInv13));
    DD p = Add(kInv5, DD{t * us, 0.0});
    p = Add(Neg(kInv3), Mul(b2, p));
    p = Add(DD{1.0, 0.0}, Mul(b2, p));
    *s = Mul(b, p);
    const double uc = kInv8 - t * (kInv10 - t * (kInv12 - t * kInv14));
    DD q = Add(Neg(kInv6), DD{t * uc, 0.0});
    q = Add(kInv4, Mul(b2, q));
    q = Add(DD{-0.5, 0.0}, Mul(b2, q));
    *c = Add(DD{1.0, 0.0}, Mul(b2, q));
}

// sin and cos of j/64, j = 0 .. 63, made once by the full series.
constexpr int kTableSteps = 64;
struct Table {
    DD sin[kTableSteps];
    DD cos[kTableSteps];
};

const Table& AngleTable() {
    static const Table table = [] {
        Table t{};
        for (int j = 0; j < kTableSteps; ++j) {
            const DD a{j / 64.0, 0.0};
            t.sin[j] = Series(a, true);
            t.cos[j] = Series(a, false);
        }
        return t;
    }();
    return table;
}

// x finite.
void SinCosDD(double x, DD* s, DD* c) {
    int q = 0;
    DD r = Reduce(std::fabs(x), q);
    // sin(a + b) and cos(a + b) from the table's a = j/64 and the short
    // series at b, |b| <= 2^-7.
    const bool negative = r.hi < 0.0;
    if (negative) r = Neg(r);
    // |r| <= pi/4 (a hair more from rounding), so j <= 51; the bounds hold
    // whatever r is.
    int j = static_cast<int>(std::fmin(r.hi, 1.0) * 64.0 + 0.5);
    if (j < 0) j = 0;
    if (j > kTableSteps - 1) j = kTableSteps - 1;
    const Table& table = AngleTable();
    DD sb, cb;
    SinCosSmall(Sub(r, DD{j / 64.0, 0.0}), &sb, &cb);
    DD sr = Add(Mul(table.sin[j], cb), Mul(table.cos[j], sb));
    const DD cr = Sub(Mul(table.cos[j], cb), Mul(table.sin[j], sb));
    if (negative) sr = Neg(sr);
    switch (q) {
        case 0: *s = sr; *c = cr; break;
        case 1: *s = cr; *c = Neg(sr); break;
        case 2: *s = Neg(sr); *c = Neg(cr); break;
        default: *s = Neg(cr); *c = sr; break;
    }
    if (x < 0.0) *s = Neg(*s);
}

// e^z for |z| < 709 or so, to about 2^-104 relative.
DD ExpDD(DD z) {
    const double k = std::nearbyint(z.hi / kLn2Hi);
    DD r = Sub(z, TwoProd(k, kLn2Hi));
    r = Sub(r, TwoProd(k, kLn2Mid));
    r = Sub(r, TwoProd(k, kLn2Lo));
    DD term{1.0, 0.0};
    DD sum = term;
    for (int n = 1; n < 40; ++n) {
        term = Div(Mul(term, r), static_cast<double>(n));
        sum = Add(sum, term);
        if (std::fabs(term.hi) <= std::fabs(sum.hi) * 0x1p-110) break;
    }
    const int e = static_cast<int>(k);
    return {std::ldexp(sum.hi, e), std::ldexp(sum.lo, e)};
}

// The quick evaluation, for 2^-27 <= |x| < 2^20: plain doubles with a
// bounded error, and a proof per result that rounding it gives the same
// double as rounding the exact value, or no result.
//
// Reduction: k = x 2/pi to the nearest, r = x - k (P1 + P2 + P3). P1 and P2
// have at most 33 significant bits, so k P1 and k P2 are exact for k < 2^20,
// and k P3 is exact as a TwoProd; P1 + P2 + P3 is pi/2 to within 2^-122.9,
// so r is off by under k 2^-122.9 < 2^-102.9 plus the double-double sums'
// 2^-104 |r|. Below |r| = 2^-30 (an x near a multiple of pi/2 other than 0)
// that is no longer small enough next to sin r, and the careful path runs.
//
// Evaluation: |r| = a + b with a = j/64 from the table (sin and cos to
// 2^-100) and b = bh + bl exactly, |b| <= 2^-7 (bh = r.hi - a is exact by
// Sterbenz, bl = r.lo <= 2^-53 |r|). With S = sin b - b and C = cos b - 1,
//   sin(a + b) = Sa + Ca bh + [Ca bl + Sa C + Ca S]
//   cos(a + b) = Ca - Sa bh - [Sa bl - Ca C + Sa S]
// The leading sum is exact (TwoProd, TwoSum); everything in brackets is
// below 2^-13 of the result and is summed in doubles, small parts first.
// S and C come from their Taylor series in bh (truncated beyond 2^-90,
// rounded to within 2^-51 of themselves, so within 2^-66 of the result),
// with the first-order terms in bl. Dropped: sl C and cl C (the tables' low
// parts are below 2^-53 of their high parts, so under 2^-67 of the result),
// bl^2 and the low parts times S (below 2^-100). Tallied: sh C and ch C
// within 2^-65 of the result, the two last sums within 2^-66.5 each, S
// within 2^-67, the dropped terms 2^-67, the reduction within 2^-67.8
// (|r| >= 2^-30, sin r >= 0.9 |r|), tables and truncation below 2^-90:
// under 0.6 2^-63 of the result in all. Sterbenz and the tally both need
// the result in [0.9 |r|, 1] for sine (a = 0 or a >= 1/64) and >= 0.7 for
// cosine, which |r| <= pi/4 + 2^-30 gives.
//
// Proof of rounding: the computed hi + tail is R + rr exactly (Fast2Sum),
// and the true value is within 2^-63 |R| of it. With 2^e <= |R| < 2^(e+1),
// the doubles next to R lie 2^(e-52) away, or 2^(e-53) on the side towards
// zero when |R| = 2^e. The nearest double to the true value is R when |rr|
// is below half that gap less 2^(e-59) (at least 2^-60 |R|, eight times
// the error bound); every quantity in the test is a power of two or a
// difference of two, so the test itself is exact. About one result in
// sixty is left to the careful path.
constexpr double kP1 = 0x1.921fb544p+0;
constexpr double kP2 = 0x1.0b4611a6p-34;
constexpr double kP3 = 0x1.3198a2e037073p-69;
constexpr double kTwoOverPiD = 0x1.45f306dc9c883p-1;

// R when rounding hi + tail is proved to give the exact value's nearest
// double, else NaN. |hi| is normal and well above 2^-960.
double ProvenRound(double hi, double tail) {
    const DD v = QuickTwoSum(hi, tail);
    const uint64_t bits = std::bit_cast<uint64_t>(std::fabs(v.hi));
    const double pow2 = std::bit_cast<double>(bits & 0x7FF0000000000000u);  // 2^e
    const bool towardZero = (v.lo < 0.0) != (v.hi < 0.0);
    const double half = (bits & 0x000FFFFFFFFFFFFFu) == 0 && towardZero ? pow2 * 0x1p-54 : pow2 * 0x1p-53;
    return std::fabs(v.lo) < half - pow2 * 0x1p-59 ? v.hi : std::numeric_limits<double>::quiet_NaN();
}

// Sets each of *s, *c to its rounded result, or to NaN where the careful
// path must decide. x finite, 2^-27 <= |x| < 2^20.
void SinCosQuickImpl(double x, double* s, double* c) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double ax = std::fabs(x);
    DD r{ax, 0.0};
    int q = 0;
    if (ax > 0x1.921fb54442d18p-1) {
        // The nearest whole number (ax < 2^20), without a call to the C
        // library; any k within one of the nearest would do as well.
        const double k = static_cast<double>(static_cast<int64_t>(ax * kTwoOverPiD + 0.5));
        const DD u = TwoSum(ax, -(k * kP1));
        const DD p3 = TwoProd(k, kP3);
        r = Add(Add(u, DD{-(k * kP2), 0.0}), Neg(p3));
        if (std::fabs(r.hi) < 0x1p-30) {
            *s = *c = nan;
            return;
        }
        q = static_cast<int>(static_cast<int64_t>(k) & 3);
    }
    const bool negative = r.hi < 0.0;
    if (negative) r = Neg(r);
    // r.hi <= pi/4 + 2^-30, so j <= 51.
    const int j = static_cast<int>(r.hi * 64.0 + 0.5);
    const Table& table = AngleTable();
    const double sh = table.sin[j].hi, sl = table.sin[j].lo;
    const double ch = table.cos[j].hi, cl = table.cos[j].lo;
    const double bh = r.hi - j / 64.0;  // exact
    const double bl = r.lo;
    const double t = bh * bh;
    // sin b - b and cos b - 1 at bh, then their first-order terms in bl.
    const double sp = bh * t * (-kInv3.hi + t * (kInv5.hi + t * (-kInv7 + t * kInv9)));
    const double cp = t * (-0.5 + t * (kInv4.hi + t * (-kInv6.hi + t * kInv8)));
    const double sb = sp - 0.5 * t * bl;
    const double cb = cp - bh * bl;
    double rs, rc;
    {
        const DD p = TwoProd(ch, bh);
        const DD m = TwoSum(sh, p.hi);
        const double small = ((m.lo + p.lo) + sl) + (ch * bl + cl * bh);
        rs = ProvenRound(m.hi, (small + ch * sb) + sh * cb);
    }
    {
        const DD p = TwoProd(sh, bh);
        const DD m = TwoSum(ch, -p.hi);
        const double small = ((m.lo - p.lo) + cl) - (sh * bl + sl * bh);
        rc = ProvenRound(m.hi, (small - sh * sb) + ch * cb);
    }
    if (negative) rs = -rs;
    switch (q) {
        case 0: *s = rs; *c = rc; break;
        case 1: *s = rc; *c = -rs; break;
        case 2: *s = -rs; *c = -rc; break;
        default: *s = -rc; *c = rs; break;
    }
    if (x < 0.0) *s = -*s;
}

// Both rounded results for finite x >= 2^-27 in size: the quick evaluation
// where it proves its result, the careful one where not.
void SinCosRounded(double x, double* s, double* c) {
    if (std::fabs(x) < 0x1p20) {
        SinCosQuickImpl(x, s, c);
        if (!std::isnan(*s) && !std::isnan(*c)) return;
    } else {
        *s = *c = std::numeric_limits<double>::quiet_NaN();
    }
    DD sd, cd;
    SinCosDD(x, &sd, &cd);
    if (std::isnan(*s)) *s = Round(sd);
    if (std::isnan(*c)) *c = Round(cd);
}

// SinCosRounded with the last argument's results kept per thread: callers
// wanting both ask Cos(x) and Sin(x) in turn, and the second costs nothing.
// Keyed by the bits, so 0 and -0 are told apart.
void SinCosKept(double x, double* s, double* c) {
    struct Kept {
        uint64_t x = 0;
        bool valid = false;
        double s = 0.0, c = 0.0;
    };
    thread_local Kept kept;
    const auto bits = std::bit_cast<uint64_t>(x);
    if (!kept.valid || kept.x != bits) {
        SinCosRounded(x, &kept.s, &kept.c);
        kept.x = bits;
        kept.valid = true;
    }
    *s = kept.s;
    *c = kept.c;
}

}  // namespace

namespace detail {

bool SinCosQuick(double x, double* s, double* c) {
    if (!std::isfinite(x) || std::fabs(x) < 0x1p-27 || std::fabs(x) >= 0x1p20) {
        *s = *c = std::numeric_limits<double>::quiet_NaN();
        return false;
    }
    SinCosQuickImpl(x, s, c);
    return !std::isnan(*s) && !std::isnan(*c);
}

void SinCosCareful(double x, double* s, double* c) {
    DD sd, cd;
    SinCosDD(x, &sd, &cd);
    *s = Round(sd);
    *c = Round(cd);
}

}  // namespace detail

double Sin(double x) {
    if (!std::isfinite(x)) return x - x;
    // sin x = x - x^3/6: below 2^-27 the cube is under half an ulp.
    if (std::fabs(x) < 0x1p-27) return x;
    double s, c;
    SinCosKept(x, &s, &c);
    return s;
}

double Cos(double x) {
    if (!std::isfinite(x)) return x - x;
    if (std::fabs(x) < 0x1p-27) return 1.0;
    double s, c;
    SinCosKept(x, &s, &c);
    return c;
}

void SinCos(double x, double* s, double* c) {
    if (!std::isfinite(x)) {
        *s = *c = x - x;
        return;
    }
    if (std::fabs(x) < 0x1p-27) {
        *s = x;
        *c = 1.0;
        return;
    }
    SinCosKept(x, s, c);
}

double Hypot(double x, double y) {
    if (std::isinf(x) || std::isinf(y)) return std::numeric_limits<double>::infinity();
    if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
    x = std::fabs(x);
    y = std::fabs(y);
    const double big = x > y ? x : y;
    if (big == 0.0) return 0.0;
    // Scaled by a power of two so that the squares neither overflow nor lose
    // bits to underflow; a part that underflows now is far below an ulp.
    const int e = std::ilogb(big);
    x = std::ldexp(x, -e);
    y = std::ldexp(y, -e);
    const DD sum = Add(TwoProd(x, x), TwoProd(y, y));
    // One Newton step from the square root of the high part.
    const double r0 = std::sqrt(sum.hi);
    const DD residual = Sub(sum, TwoProd(r0, r0));
    const DD root = QuickTwoSum(r0, (residual.hi + residual.lo) / (2.0 * r0));
    if (e >= -1022) return std::ldexp(Round(root), e);  // root >= 1: a normal result
    // The result may be subnormal: rounding to 53 bits and then to the
    // coarser subnormal spacing could round twice, so round once, to a
    // whole number of 2^-1074 (root < 2^1.5, and 2^(e + 1074) < 2^52).
    const DD scaled{std::ldexp(root.hi, e + 1074), std::ldexp(root.lo, e + 1074)};
    double n = std::nearbyint(scaled.hi);
    const double rest = (scaled.hi - n) + scaled.lo;  // the first difference is exact
    if (rest > 0.5 || (rest == 0.5 && std::fmod(n, 2.0) != 0.0)) n += 1.0;
    if (rest < -0.5 || (rest == -0.5 && std::fmod(n, 2.0) != 0.0)) n -= 1.0;
    return std::ldexp(n, -1074);
}

double Log10(double x) {
    if (std::isnan(x) || x < 0.0) return std::numeric_limits<double>::quiet_NaN();
    if (x == 0.0) return -std::numeric_limits<double>::infinity();
    if (std::isinf(x)) return x;
    // x = m 2^e with m in [sqrt(1/2), sqrt(2)), so that ln x = e ln 2 + ln m
    // never cancels.
    int e = 0;
    double m = std::frexp(x, &e);  // m in [0.5, 1)
    if (m < 0x1.6a09e667f3bcdp-1) {
        m *= 2.0;
        --e;
    }
    const DD lnTwoE = Add(TwoProd(static_cast<double>(e), kLn2Hi), TwoProd(static_cast<double>(e), kLn2Mid));
    DD lnM;
    const double t = m - 1.0;  // exact
    if (std::fabs(t) < 0x1p-10) {
        // ln(1 + t) = t - t^2/2 + t^3/3 - ...
        DD power{t, 0.0};
        lnM = power;
        for (int n = 2; n < 40; ++n) {
            power = Mul(power, -t);
            const DD term = Div(power, static_cast<double>(n));
            lnM = Add(lnM, term);
            if (std::fabs(term.hi) <= std::fabs(lnM.hi) * 0x1p-110) break;
        }
    } else {
        // One Newton step from the C library's estimate y0: ln m = y0 +
        // ln(m e^-y0), and m e^-y0 = 1 + d with |d| near 2^-52, so
        // ln(1 + d) = d - d^2/2 leaves an error near 2^-156; |ln m| >= 2^-11
        // keeps the relative error of d's 2^-104 small.
        const double y0 = std::log(m);
        const DD d = Sub(Mul(ExpDD(DD{-y0, 0.0}), m), DD{1.0, 0.0});
        lnM = Add(DD{y0, 0.0}, Sub(d, Mul(Mul(d, d), 0.5)));
    }
    return Round(Mul(Add(lnTwoE, lnM), kInvLn10));
}

}  // namespace qv::rounded
