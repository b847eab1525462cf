#include "blocks/dsp/ComplexFft.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>

#include "platform/CpuLanes.h"
#include "platform/RoundedMath.h"

namespace qv {

namespace {

// Twiddles of span S (S = 2 .. kFftTableSpan, a power of two) sit at
// [S/2, S): index S/2 + (j-1) holds cos/sin((j-1) d), d = 2 pi / S. Slot 0 is
// unused; the layout keeps every span's run 16-byte aligned.
alignas(64) double g_cos[kFftTableSpan];
alignas(64) double g_sin[kFftTableSpan];
std::atomic<bool> g_ready{false};

// Once the span is this small, the remaining stages run block by block, so
// a block (re and im, 2 x 8 KiB) stays in the first-level cache across them.
constexpr int32_t kCacheBlock = 1024;

inline double TwoPi() { return 8.0 * std::atan(1.0); }

bool IsPowerOfTwo(int32_t m) { return m > 0 && (m & (m - 1)) == 0; }

void FillTwiddles() {
    const double twoPi = TwoPi();
    for (int32_t span = 2; span <= kFftTableSpan; span *= 2) {
        const int32_t half = span / 2;
        const double d = twoPi / span;
        for (int32_t j = 1; j <= half; ++j) {
            const double angle = (j - 1) * d;
            g_cos[half + j - 1] = rounded::Cos(angle);
            g_sin[half + j - 1] = rounded::Sin(angle);
        }
    }
}

uint32_t ReverseBits(uint32_t x, int bits) {
    if (bits == 0) return 0;
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
    x = ((x >> 8) & 0x00FF00FFu) | ((x & 0x00FF00FFu) << 8);
    x = (x >> 16) | (x << 16);
    return x >> (32 - bits);
}

using namespace fft_lanes;

// The butterfly of the algorithm, per lane: tr = re[i] - re[k];
// re[i] = re[i] + re[k]; ti = im[i] - im[k]; im[i] = im[i] + im[k];
// re[k] = tr c + ti s; im[k] = ti c - tr s.
inline void Butterfly(V2& ar, V2& ai, V2& br, V2& bi, V2 c, V2 s) {
    const V2 tr = ar - br;
    ar = ar + br;
    const V2 ti = ai - bi;
    ai = ai + bi;
    br = tr * c + ti * s;
    bi = ti * c - tr * s;
}

inline void Butterfly(double& ar, double& ai, double& br, double& bi, double c, double s) {
    const double tr = ar - br;
    ar = ar + br;
    const double ti = ai - bi;
    ai = ai + bi;
    br = tr * c + ti * s;
    bi = ti * c - tr * s;
}

// The butterflies of a stage never share an element, so a stage may visit
// them in any order; likewise the stages of disjoint blocks. Everything below
// reorders only in those ways, so each value sees the algorithm's own
// operations in the algorithm's own order.

// One stage of span `span` >= 4 over len values (a multiple of span).
void Stage(int32_t len, int32_t span, double* re, double* im) {
    const int32_t half = span / 2;
    const double* c = g_cos + half;
    const double* s = g_sin + half;
    for (int32_t g = 0; g < len; g += span) {
        double* r0 = re + g;
        double* i0 = im + g;
        double* r1 = r0 + half;
        double* i1 = i0 + half;
        for (int32_t j = 0; j < half; j += 2) {
            V2 ar = Load(r0 + j), ai = Load(i0 + j), br = Load(r1 + j), bi = Load(i1 + j);
            Butterfly(ar, ai, br, bi, LoadAligned(c + j), LoadAligned(s + j));
            Store(r0 + j, ar);
            Store(i0 + j, ai);
            Store(r1 + j, br);
            Store(i1 + j, bi);
        }
    }
}

// The stage of span 2 over len values: one butterfly per pair, twiddle of
// angle 0.
void StageOfTwo(int32_t len, double* re, double* im) {
    const double c0 = g_cos[1];
    const double s0 = g_sin[1];
    const V2 c = Splat(c0), s = Splat(s0);
    int32_t g = 0;
    for (; g + 4 <= len; g += 4) {
        V2 ar = Load(re + g), br = Load(re + g + 2), ai = Load(im + g), bi = Load(im + g + 2);
        Transpose(ar, br);  // [x0 x2], [x1 x3]
        Transpose(ai, bi);
        Butterfly(ar, ai, br, bi, c, s);
        Transpose(ar, br);
        Transpose(ai, bi);
        Store(re + g, ar);
        Store(re + g + 2, br);
        Store(im + g, ai);
        Store(im + g + 2, bi);
    }
    for (; g < len; g += 2) Butterfly(re[g], im[g], re[g + 1], im[g + 1], c0, s0);
}

// Stages `span` and span/2 (span >= 8) in one pass over len values: each
// group of span values goes through both while in registers.
void StagePair(int32_t len, int32_t span, double* re, double* im) {
    const int32_t half = span / 2;
    const int32_t q = span / 4;
    const double* c1 = g_cos + half;  // span
    const double* s1 = g_sin + half;
    const double* c2 = g_cos + q;  // span / 2
    const double* s2 = g_sin + q;
    for (int32_t g = 0; g < len; g += span) {
        double* r = re + g;
        double* i = im + g;
        for (int32_t j = 0; j < q; j += 2) {
            V2 r0 = Load(r + j), r1 = Load(r + q + j), r2 = Load(r + half + j), r3 = Load(r + half + q + j);
            V2 i0 = Load(i + j), i1 = Load(i + q + j), i2 = Load(i + half + j), i3 = Load(i + half + q + j);
            Butterfly(r0, i0, r2, i2, LoadAligned(c1 + j), LoadAligned(s1 + j));
            Butterfly(r1, i1, r3, i3, LoadAligned(c1 + q + j), LoadAligned(s1 + q + j));
            const V2 c = LoadAligned(c2 + j), s = LoadAligned(s2 + j);
            Butterfly(r0, i0, r1, i1, c, s);
            Butterfly(r2, i2, r3, i3, c, s);
            Store(r + j, r0);
            Store(r + q + j, r1);
            Store(r + half + j, r2);
            Store(r + half + q + j, r3);
            Store(i + j, i0);
            Store(i + q + j, i1);
            Store(i + half + j, i2);
            Store(i + half + q + j, i3);
        }
    }
}

#if defined(QV_HAVE_AVX2_LANES)
// Stage and StagePair four lanes at a time: the same butterflies on the same
// values, j stepping by 4. They need half >= 4 (Stage) or q >= 4 (StagePair).
namespace wide {
// Declared here, these hide the two-lane forms of the enclosing scope.
using fft_lanes4::Load;
using fft_lanes4::Store;
using fft_lanes4::V4;

QV_AVX2_INLINE void Butterfly(V4& ar, V4& ai, V4& br, V4& bi, V4 c, V4 s) {
    const V4 tr = ar - br;
    ar = ar + br;
    const V4 ti = ai - bi;
    ai = ai + bi;
    br = tr * c + ti * s;
    bi = ti * c - tr * s;
}

QV_AVX2 void Stage(int32_t len, int32_t span, double* re, double* im) {
    const int32_t half = span / 2;
    const double* c = g_cos + half;
    const double* s = g_sin + half;
    for (int32_t g = 0; g < len; g += span) {
        double* r0 = re + g;
        double* i0 = im + g;
        double* r1 = r0 + half;
        double* i1 = i0 + half;
        for (int32_t j = 0; j < half; j += 4) {
            V4 ar = Load(r0 + j), ai = Load(i0 + j), br = Load(r1 + j), bi = Load(i1 + j);
            Butterfly(ar, ai, br, bi, Load(c + j), Load(s + j));
            Store(r0 + j, ar);
            Store(i0 + j, ai);
            Store(r1 + j, br);
            Store(i1 + j, bi);
        }
    }
}

QV_AVX2 void StagePair(int32_t len, int32_t span, double* re, double* im) {
    const int32_t half = span / 2;
    const int32_t q = span / 4;
    const double* c1 = g_cos + half;
    const double* s1 = g_sin + half;
    const double* c2 = g_cos + q;
    const double* s2 = g_sin + q;
    for (int32_t g = 0; g < len; g += span) {
        double* r = re + g;
        double* i = im + g;
        for (int32_t j = 0; j < q; j += 4) {
            V4 r0 = Load(r + j), r1 = Load(r + q + j), r2 = Load(r + half + j), r3 = Load(r + half + q + j);
            V4 i0 = Load(i + j), i1 = Load(i + q + j), i2 = Load(i + half + j), i3 = Load(i + half + q + j);
            Butterfly(r0, i0, r2, i2, Load(c1 + j), Load(s1 + j));
            Butterfly(r1, i1, r3, i3, Load(c1 + q + j), Load(s1 + q + j));
            const V4 c = Load(c2 + j), s = Load(s2 + j);
            Butterfly(r0, i0, r1, i1, c, s);
            Butterfly(r2, i2, r3, i3, c, s);
            Store(r + j, r0);
            Store(r + q + j, r1);
            Store(r + half + j, r2);
            Store(r + half + q + j, r3);
            Store(i + j, i0);
            Store(i + q + j, i1);
            Store(i + half + j, i2);
            Store(i + half + q + j, i3);
        }
    }
}

// A vector of two 128-bit halves: [lo[0] lo[1] hi[0] hi[1]].
QV_AVX2_INLINE V4 LoadHalves(const double* lo, const double* hi) {
    return {_mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(lo)), _mm_loadu_pd(hi), 1)};
}
QV_AVX2_INLINE void StoreHalves(double* lo, double* hi, V4 a) {
    _mm_storeu_pd(lo, _mm256_castpd256_pd128(a.v));
    _mm_storeu_pd(hi, _mm256_extractf128_pd(a.v, 1));
}
// [a0 a1 a2 a3], [b0 b1 b2 b3] -> [a0 b0 a2 b2], [a1 b1 a3 b3]
QV_AVX2_INLINE void Interleave(V4& a, V4& b) {
    const __m256d lo = _mm256_unpacklo_pd(a.v, b.v);
    b.v = _mm256_unpackhi_pd(a.v, b.v);
    a.v = lo;
}

// Stages 4 and 2 of two groups of four values held as a = [x0 x1 x4 x5],
// b = [x2 x3 x6 x7] (the span-4 pairs face each other); same layout after.
QV_AVX2_INLINE void FourTwo(V4& ar, V4& ai, V4& br, V4& bi, V4 c4, V4 s4, V4 c2, V4 s2) {
    Butterfly(ar, ai, br, bi, c4, s4);  // pairs (0,2), (1,3), (4,6), (5,7)
    Interleave(ar, br);                 // [x0 x2 x4 x6], [x1 x3 x5 x7]
    Interleave(ai, bi);
    Butterfly(ar, ai, br, bi, c2, s2);  // pairs (0,1), (2,3), (4,5), (6,7)
    Interleave(ar, br);
    Interleave(ai, bi);
}

// Stages 4 and 2 over len values (a multiple of 8), eight at a time; the
// halves are placed by the loads and stores, which cost no shuffles.
QV_AVX2 void StagePairFourTwo(int32_t len, double* re, double* im) {
    const V4 c4 = LoadHalves(g_cos + 2, g_cos + 2), s4 = LoadHalves(g_sin + 2, g_sin + 2);
    const V4 c2 = fft_lanes4::Splat(g_cos[1]), s2 = fft_lanes4::Splat(g_sin[1]);
    for (int32_t g = 0; g < len; g += 8) {
        double* r = re + g;
        double* i = im + g;
        V4 ar = LoadHalves(r, r + 4), br = LoadHalves(r + 2, r + 6);
        V4 ai = LoadHalves(i, i + 4), bi = LoadHalves(i + 2, i + 6);
        FourTwo(ar, ai, br, bi, c4, s4, c2, s2);
        StoreHalves(r, r + 4, ar);
        StoreHalves(r + 2, r + 6, br);
        StoreHalves(i, i + 4, ai);
        StoreHalves(i + 2, i + 6, bi);
    }
}

// Stages 8, 4 and 2 over len values (a multiple of 8), one group of eight
// at a time in registers.
QV_AVX2 void StagesEightFourTwo(int32_t len, double* re, double* im) {
    const V4 c8 = Load(g_cos + 4), s8 = Load(g_sin + 4);
    const V4 c4 = LoadHalves(g_cos + 2, g_cos + 2), s4 = LoadHalves(g_sin + 2, g_sin + 2);
    const V4 c2 = fft_lanes4::Splat(g_cos[1]), s2 = fft_lanes4::Splat(g_sin[1]);
    for (int32_t g = 0; g < len; g += 8) {
        double* r = re + g;
        double* i = im + g;
        V4 ar = Load(r), br = Load(r + 4), ai = Load(i), bi = Load(i + 4);
        Butterfly(ar, ai, br, bi, c8, s8);  // pairs (j, j+4)
        // [x0 x1 x2 x3], [x4 x5 x6 x7] -> [x0 x1 x4 x5], [x2 x3 x6 x7]
        V4 pr = {_mm256_permute2f128_pd(ar.v, br.v, 0x20)}, qr = {_mm256_permute2f128_pd(ar.v, br.v, 0x31)};
        V4 pi = {_mm256_permute2f128_pd(ai.v, bi.v, 0x20)}, qi = {_mm256_permute2f128_pd(ai.v, bi.v, 0x31)};
        FourTwo(pr, pi, qr, qi, c4, s4, c2, s2);
        StoreHalves(r, r + 4, pr);
        StoreHalves(r + 2, r + 6, qr);
        StoreHalves(i, i + 4, pi);
        StoreHalves(i + 2, i + 6, qi);
    }
}

// The rows p0..p3 of a 4 x 4 block, as its columns.
QV_AVX2_INLINE void LoadTransposed(const double* p0, const double* p1, const double* p2, const double* p3,
                                   V4& c0, V4& c1, V4& c2, V4& c3) {
    c0 = LoadHalves(p0, p2);  // [r00 r01 r20 r21]
    c1 = LoadHalves(p1, p3);  // [r10 r11 r30 r31]
    c2 = LoadHalves(p0 + 2, p2 + 2);
    c3 = LoadHalves(p1 + 2, p3 + 2);
    Interleave(c0, c1);  // [r00 r10 r20 r30], [r01 r11 r21 r31]
    Interleave(c2, c3);
}

// BitReverse below with 4 x 4 blocks: index bits (x, mid, y), x and y of 3
// bits. Rows x, x+4, x+2, x+6 (x = 0, 1) reverse to the four consecutive
// columns from rev x, and columns y .. y+3 (y = 0, 4) to rows rev y, rev y
// + 4, rev y + 2, rev y + 6; so the 4 x 4 block on those rows and columns of
// one tile swaps with the transpose of the matching block of the other.
QV_AVX2 void BitReverseTiles(int bits, double* v) {
    constexpr int kT = 3;
    static constexpr int32_t kRev3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    const int midBits = bits - 2 * kT;
    const int32_t row = int32_t{1} << (bits - kT);
    for (int32_t mid = 0; mid < (int32_t{1} << midBits); ++mid) {
        const int32_t rmid = static_cast<int32_t>(ReverseBits(static_cast<uint32_t>(mid), midBits));
        if (mid > rmid) continue;
        double* ti = v + (mid << kT);
        double* tj = v + (rmid << kT);
        for (int32_t x = 0; x < 2; ++x) {
            const int32_t rx = kRev3[x];
            for (int32_t y = 0; y < 8; y += 4) {
                const int32_t ry = kRev3[y];
                if (mid == rmid && x > ry) continue;  // the other side of a self-paired tile
                double* a = ti + x * row + y;
                double* b = tj + ry * row + rx;
                V4 a0, a1, a2, a3, b0, b1, b2, b3;
                LoadTransposed(a, a + 4 * row, a + 2 * row, a + 6 * row, a0, a1, a2, a3);
                LoadTransposed(b, b + 4 * row, b + 2 * row, b + 6 * row, b0, b1, b2, b3);
                Store(b, a0);
                Store(b + 4 * row, a1);
                Store(b + 2 * row, a2);
                Store(b + 6 * row, a3);
                Store(a, b0);
                Store(a + 4 * row, b1);
                Store(a + 2 * row, b2);
                Store(a + 6 * row, b3);
            }
        }
    }
}
}  // namespace wide
#endif

std::atomic<bool> g_avx2{false};

bool DetectAvx2() {
#if defined(QV_HAVE_AVX2_LANES)
    return host::WideLanesAvailable();
#else
    return false;
#endif
}

// Chosen once: the widest lanes the processor has.
const bool g_avx2Default = [] {
    const bool on = DetectAvx2();
    g_avx2.store(on, std::memory_order_relaxed);
    return on;
}();

inline bool UseAvx2() { return g_avx2.load(std::memory_order_relaxed); }

// The stage kernels, four lanes where chosen and wide enough.
void AnyStage(int32_t len, int32_t span, double* re, double* im) {
#if defined(QV_HAVE_AVX2_LANES)
    if (span >= 8 && UseAvx2()) return wide::Stage(len, span, re, im);
#endif
    Stage(len, span, re, im);
}

void AnyStagePair(int32_t len, int32_t span, double* re, double* im) {
#if defined(QV_HAVE_AVX2_LANES)
    if (span >= 16 && UseAvx2()) return wide::StagePair(len, span, re, im);
#endif
    StagePair(len, span, re, im);
}

// Stages 4 and 2 in one pass over len values (a multiple of 4).
void StagePairFourTwo(int32_t len, double* re, double* im) {
    const V2 c4 = LoadAligned(g_cos + 2), s4 = LoadAligned(g_sin + 2);
    const V2 c2 = Splat(g_cos[1]), s2 = Splat(g_sin[1]);
    for (int32_t g = 0; g < len; g += 4) {
        V2 ar = Load(re + g), br = Load(re + g + 2), ai = Load(im + g), bi = Load(im + g + 2);
        Butterfly(ar, ai, br, bi, c4, s4);  // pairs (0,2), (1,3)
        Transpose(ar, br);                  // [x0 x2], [x1 x3]
        Transpose(ai, bi);
        Butterfly(ar, ai, br, bi, c2, s2);  // pairs (0,1), (2,3)
        Transpose(ar, br);
        Transpose(ai, bi);
        Store(re + g, ar);
        Store(re + g + 2, br);
        Store(im + g, ai);
        Store(im + g + 2, bi);
    }
}

// Stages span = from, from/2, ..., to over len values, two at a time where
// possible; from <= kFftTableSpan, to >= 2.
void TableStages(int32_t len, int32_t from, int32_t to, double* re, double* im) {
    int32_t span = from;
#if defined(QV_HAVE_AVX2_LANES)
    // Four lanes down to span 2: pairs while the span is 16 or more, then
    // the last two or three stages in one pass.
    if (to == 2 && len >= 8 && from >= 4 && UseAvx2()) {
        for (; span > 8; span /= 4) wide::StagePair(len, span, re, im);
        if (span == 8)
            wide::StagesEightFourTwo(len, re, im);
        else
            wide::StagePairFourTwo(len, re, im);
        return;
    }
#endif
    for (; span / 2 >= to; span /= 4) {
        if (span == 4)
            StagePairFourTwo(len, re, im);
        else
            AnyStagePair(len, span, re, im);
    }
    if (span == to) {
        if (span == 2)
            StageOfTwo(len, re, im);
        else
            AnyStage(len, span, re, im);
    }
}

// One stage without the table: cos and sin evaluated once per butterfly
// group, as the algorithm states it.
void DirectStage(int32_t len, int32_t span, double* re, double* im) {
    const int32_t half = span / 2;
    const double d = TwoPi() / span;
    for (int32_t j = 0; j < half; ++j) {
        const double angle = j * d;
        const double c = rounded::Cos(angle);
        const double s = rounded::Sin(angle);
        for (int32_t i = j; i < len; i += span) Butterfly(re[i], im[i], re[i + half], im[i + half], c, s);
    }
}

// Swaps a 2 x 2 block with the transpose of another: a0[c] <-> b_c[r] for
// rows a0, a1 and b0, b1 (r, c in 0..1). With a == b it transposes in place.
inline void ExchangeTransposed(double* a0, double* a1, double* b0, double* b1) {
    V2 ra = Load(a0), rb = Load(a1), sa = Load(b0), sb = Load(b1);
    Transpose(ra, rb);
    Transpose(sa, sb);
    Store(b0, ra);
    Store(b1, rb);
    Store(a0, sa);
    Store(a1, sb);
}

// Bit-reversal permutation of one array of 2^bits values: element i swaps
// with element rev(i). It is an involution, so the order of the swaps does
// not matter. Indices are split as (x, mid, y) with x and y of 3 bits;
// (x, mid, y) pairs with (rev y, rev mid, rev x), so the 8 x 8 tiles of mid
// and rev mid are exchanged as a whole, as transposes of 2 x 2 blocks:
// rows x and x+4 at columns y, y+1 of one tile pair with rows rev y and
// rev y + 4 at columns rev x, rev x + 1 of the other.
void BitReverse(int bits, double* v) {
    constexpr int kT = 3;
    static constexpr int32_t kRev3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
#if defined(QV_HAVE_AVX2_LANES)
    if (bits >= 2 * kT && UseAvx2()) return wide::BitReverseTiles(bits, v);
#endif
    if (bits < 2 * kT) {
        const int32_t m = int32_t{1} << bits;
        for (int32_t i = 0; i < m; ++i) {
            const int32_t j = static_cast<int32_t>(ReverseBits(static_cast<uint32_t>(i), bits));
            if (i < j) {
                const double t = v[i];
                v[i] = v[j];
                v[j] = t;
            }
        }
        return;
    }
    const int midBits = bits - 2 * kT;
    const int32_t row = int32_t{1} << (bits - kT);  // distance between tile rows
    for (int32_t mid = 0; mid < (int32_t{1} << midBits); ++mid) {
        const int32_t rmid = static_cast<int32_t>(ReverseBits(static_cast<uint32_t>(mid), midBits));
        if (mid > rmid) continue;  // done from the other side
        double* ti = v + (mid << kT);
        double* tj = v + (rmid << kT);
        for (int32_t x = 0; x < 4; ++x) {
            const int32_t rx = kRev3[x];
            for (int32_t y = 0; y < 8; y += 2) {
                const int32_t ry = kRev3[y];
                // A tile paired with itself: each block pair once, the blocks
                // on its diagonal (ry == x) transposed in place.
                if (mid == rmid && x > ry) continue;
                ExchangeTransposed(ti + x * row + y, ti + (x + 4) * row + y, tj + ry * row + rx,
                                   tj + (ry + 4) * row + rx);
            }
        }
    }
}

}  // namespace

void PrepareFftTwiddles() {
    static const bool filled = [] {
        FillTwiddles();
        g_ready.store(true, std::memory_order_release);
        return true;
    }();
    (void)filled;
}

bool FftTwiddlesReady() { return g_ready.load(std::memory_order_acquire); }

bool FftAvx2Available() {
    static const bool available = DetectAvx2();
    return available;
}

FftLanes SetFftLanes(FftLanes lanes) {
    g_avx2.store(lanes == FftLanes::kAvx2 && FftAvx2Available(), std::memory_order_relaxed);
    return CurrentFftLanes();
}

FftLanes CurrentFftLanes() { return UseAvx2() ? FftLanes::kAvx2 : FftLanes::kPortable; }

void ComplexFft(int32_t m, double* re, double* im) {
    if (!IsPowerOfTwo(m) || re == nullptr || im == nullptr) return;
    if (m == 1) return;  // no stage, and the permutation is the identity

    if (!FftTwiddlesReady()) {
        for (int32_t span = m; span >= 2; span /= 2) DirectStage(m, span, re, im);
    } else {
        int32_t span = m;
        // Wide stages: passes over the whole array, two stages per pass
        // where both are wide.
        while (span > kCacheBlock) {
            if (span > kFftTableSpan) {
                DirectStage(m, span, re, im);
                span /= 2;
            } else if (span / 2 > kCacheBlock) {
                AnyStagePair(m, span, re, im);
                span /= 4;
            } else {
                AnyStage(m, span, re, im);
                span /= 2;
            }
        }
        // Narrow stages: the blocks of one span are independent, so each
        // block runs through all its remaining stages while it is in cache.
        for (int32_t b = 0; b < m; b += span) TableStages(span, span, 2, re + b, im + b);
    }

    // Each array on its own: the tiles of both would not fit the cache sets
    // their power-of-two strides map to.
    const int bits = std::countr_zero(static_cast<uint32_t>(m));
    BitReverse(bits, re);
    BitReverse(bits, im);
}

}  // namespace qv
