#include "blocks/dsp/ComplexFft.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <type_traits>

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
// Every span up to this one is in the table (0: none yet). It only grows;
// entries once written are never written again, so readers need no lock.
std::atomic<int32_t> g_filledSpan{0};
std::mutex g_fill;

// Once the span is this small, the remaining stages run block by block, so
// a block (re and im, 2 x 8 KiB) stays in the first-level cache across them.
constexpr int32_t kCacheBlock = 1024;

inline double TwoPi() { return 8.0 * std::atan(1.0); }

bool IsPowerOfTwo(int32_t m) { return m > 0 && (m & (m - 1)) == 0; }

// Fills the spans above the filled ones up to `span` (a power of two up to
// kFftTableSpan). Only the largest is evaluated: d = 2 pi / S is 2 pi scaled
// by a power of two, so angle i d of span S is (i t) 2^-k with t = 2 pi
// rounded, and i t rounds to the same bits whatever power of two scales it.
// Index i of span S/2 is therefore the very argument of index 2i of span S,
// and its cosine and sine are copied rather than evaluated again.
void FillTwiddles(int32_t span) {
    std::lock_guard<std::mutex> lock(g_fill);
    const int32_t filled = g_filledSpan.load(std::memory_order_relaxed);
    if (filled >= span) return;
    const int32_t top = span / 2;
    const double d = TwoPi() / span;
    for (int32_t i = 0; i < top; ++i) rounded::SinCos(i * d, &g_sin[top + i], &g_cos[top + i]);
    for (int32_t s = span / 2; s > filled && s >= 2; s /= 2) {
        const int32_t half = s / 2;
        const int32_t step = span / s;
        for (int32_t i = 0; i < half; ++i) {
            g_cos[half + i] = g_cos[top + i * step];
            g_sin[half + i] = g_sin[top + i * step];
        }
    }
    g_filledSpan.store(span, std::memory_order_release);
}

// The table up to span m (m <= kFftTableSpan), filled now if need be.
void EnsureTwiddles(int32_t m) {
    if (g_filledSpan.load(std::memory_order_acquire) < m) FillTwiddles(m);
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

using fft_lanes::V2;
#if defined(QV_HAVE_AVX2_LANES)
using fft_lanes4::V4;
#endif

// What the kernels below need of a lane type V, W = kWidth doubles wide.
template <class V>
struct Lanes;

template <>
struct Lanes<V2> {
    static constexpr int32_t kWidth = 2;
    static V2 Load(const double* p) { return fft_lanes::Load(p); }
    static void Store(double* p, V2 a) { fft_lanes::Store(p, a); }
    static V2 Splat(double x) { return fft_lanes::Splat(x); }
    // Twiddles of one span from index j, W | j: 16-byte aligned.
    static V2 Twiddles(const double* p) { return fft_lanes::LoadAligned(p); }
    // [p0 p1], and from pairs: the values of stages 4 and 2 for W / 2
    // groups of four, the two span-4 partners apart.
    static V2 LoadPairs(const double* p) { return Load(p); }
    static void StorePairs(double* p, V2 a) { Store(p, a); }
    static V2 RepeatPair(const double* p) { return fft_lanes::LoadAligned(p); }
    // [a0 a1], [b0 b1] -> [a0 b0], [a1 b1]
    static void Interleave(V2& a, V2& b) { fft_lanes::Transpose(a, b); }
    // Rows p[0], p[1] of a 2 x 2 block, as its columns.
    static void LoadTransposed(const double* const* p, V2* c) {
        c[0] = Load(p[0]);
        c[1] = Load(p[1]);
        Interleave(c[0], c[1]);
    }
};

#if defined(QV_HAVE_AVX2_LANES)
template <>
struct Lanes<V4> {
    static constexpr int32_t kWidth = 4;
    QV_AVX2_INLINE static V4 Load(const double* p) { return fft_lanes4::Load(p); }
    QV_AVX2_INLINE static void Store(double* p, V4 a) { fft_lanes4::Store(p, a); }
    QV_AVX2_INLINE static V4 Splat(double x) { return fft_lanes4::Splat(x); }
    QV_AVX2_INLINE static V4 Twiddles(const double* p) { return fft_lanes4::Load(p); }
    // A vector of two 128-bit halves: [lo[0] lo[1] hi[0] hi[1]].
    QV_AVX2_INLINE static V4 LoadHalves(const double* lo, const double* hi) {
        return {_mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(lo)), _mm_loadu_pd(hi), 1)};
    }
    // [p0 p1 p4 p5]: two groups of four, each as the two-lane form has it;
    // the halves are placed by the loads and stores, which cost no shuffles.
    QV_AVX2_INLINE static V4 LoadPairs(const double* p) { return LoadHalves(p, p + 4); }
    QV_AVX2_INLINE static void StorePairs(double* p, V4 a) {
        _mm_storeu_pd(p, _mm256_castpd256_pd128(a.v));
        _mm_storeu_pd(p + 4, _mm256_extractf128_pd(a.v, 1));
    }
    QV_AVX2_INLINE static V4 RepeatPair(const double* p) { return LoadHalves(p, p); }
    // [a0 a1 a2 a3], [b0 b1 b2 b3] -> [a0 b0 a2 b2], [a1 b1 a3 b3]
    QV_AVX2_INLINE static void Interleave(V4& a, V4& b) {
        const __m256d lo = _mm256_unpacklo_pd(a.v, b.v);
        b.v = _mm256_unpackhi_pd(a.v, b.v);
        a.v = lo;
    }
    // Rows p[0] .. p[3] of a 4 x 4 block, as its columns.
    QV_AVX2_INLINE static void LoadTransposed(const double* const* p, V4* c) {
        c[0] = LoadHalves(p[0], p[2]);  // [r00 r01 r20 r21]
        c[1] = LoadHalves(p[1], p[3]);  // [r10 r11 r30 r31]
        c[2] = LoadHalves(p[0] + 2, p[2] + 2);
        c[3] = LoadHalves(p[1] + 2, p[3] + 2);
        Interleave(c[0], c[1]);  // [r00 r10 r20 r30], [r01 r11 r21 r31]
        Interleave(c[2], c[3]);
    }
};
#endif

// The butterfly of the algorithm, per lane (T a lane type or double):
// tr = re[i] - re[k]; re[i] = re[i] + re[k]; ti = im[i] - im[k];
// im[i] = im[i] + im[k]; re[k] = tr c + ti s; im[k] = ti c - tr s.
template <class T>
QV_LANE_BODY void Butterfly(T& ar, T& ai, T& br, T& bi, T c, T s) {
    const T tr = ar - br;
    ar = ar + br;
    const T ti = ai - bi;
    ai = ai + bi;
    br = tr * c + ti * s;
    bi = ti * c - tr * s;
}

// The butterflies of a stage never share an element, so a stage may visit
// them in any order; likewise the stages of disjoint blocks. Everything below
// reorders only in those ways, so each value sees the algorithm's own
// operations in the algorithm's own order.
//
// Each kernel is written once, as a body over the lane type, and built once
// per lane type: the four-lane form in a function compiled for AVX2 (see
// QV_FFT_KERNEL below).

// One stage of span `span` >= 2W over len values (a multiple of span).
template <class V>
QV_LANE_BODY void StageBody(int32_t len, int32_t span, double* re, double* im) {
    using L = Lanes<V>;
    const int32_t half = span / 2;
    const double* c = g_cos + half;
    const double* s = g_sin + half;
    for (int32_t g = 0; g < len; g += span) {
        double* r0 = re + g;
        double* i0 = im + g;
        double* r1 = r0 + half;
        double* i1 = i0 + half;
        for (int32_t j = 0; j < half; j += L::kWidth) {
            V ar = L::Load(r0 + j), ai = L::Load(i0 + j), br = L::Load(r1 + j), bi = L::Load(i1 + j);
            Butterfly(ar, ai, br, bi, L::Twiddles(c + j), L::Twiddles(s + j));
            L::Store(r0 + j, ar);
            L::Store(i0 + j, ai);
            L::Store(r1 + j, br);
            L::Store(i1 + j, bi);
        }
    }
}

// Stages `span` and span/2 (span >= 4W) in one pass over len values: each
// group of span values goes through both while in registers.
template <class V>
QV_LANE_BODY void StagePairBody(int32_t len, int32_t span, double* re, double* im) {
    using L = Lanes<V>;
    const int32_t half = span / 2;
    const int32_t q = span / 4;
    const double* c1 = g_cos + half;  // span
    const double* s1 = g_sin + half;
    const double* c2 = g_cos + q;  // span / 2
    const double* s2 = g_sin + q;
    for (int32_t g = 0; g < len; g += span) {
        double* r = re + g;
        double* i = im + g;
        for (int32_t j = 0; j < q; j += L::kWidth) {
            V r0 = L::Load(r + j), r1 = L::Load(r + q + j), r2 = L::Load(r + half + j),
              r3 = L::Load(r + half + q + j);
            V i0 = L::Load(i + j), i1 = L::Load(i + q + j), i2 = L::Load(i + half + j),
              i3 = L::Load(i + half + q + j);
            Butterfly(r0, i0, r2, i2, L::Twiddles(c1 + j), L::Twiddles(s1 + j));
            Butterfly(r1, i1, r3, i3, L::Twiddles(c1 + q + j), L::Twiddles(s1 + q + j));
            const V c = L::Twiddles(c2 + j), s = L::Twiddles(s2 + j);
            Butterfly(r0, i0, r1, i1, c, s);
            Butterfly(r2, i2, r3, i3, c, s);
            L::Store(r + j, r0);
            L::Store(r + q + j, r1);
            L::Store(r + half + j, r2);
            L::Store(r + half + q + j, r3);
            L::Store(i + j, i0);
            L::Store(i + q + j, i1);
            L::Store(i + half + j, i2);
            L::Store(i + half + q + j, i3);
        }
    }
}

// Stages 4 and 2 of W / 2 groups of four values held as a = [x0 x1 ..],
// b = [x2 x3 ..] (the span-4 pairs face each other); same layout after.
template <class V>
QV_LANE_BODY void FourTwo(V& ar, V& ai, V& br, V& bi, V c4, V s4, V c2, V s2) {
    using L = Lanes<V>;
    Butterfly(ar, ai, br, bi, c4, s4);  // pairs (0,2), (1,3)
    L::Interleave(ar, br);              // [x0 x2 ..], [x1 x3 ..]
    L::Interleave(ai, bi);
    Butterfly(ar, ai, br, bi, c2, s2);  // pairs (0,1), (2,3)
    L::Interleave(ar, br);
    L::Interleave(ai, bi);
}

// Stages 4 and 2 over len values (a multiple of 2W), 2W at a time.
template <class V>
QV_LANE_BODY void StagePairFourTwoBody(int32_t len, double* re, double* im) {
    using L = Lanes<V>;
    const V c4 = L::RepeatPair(g_cos + 2), s4 = L::RepeatPair(g_sin + 2);
    const V c2 = L::Splat(g_cos[1]), s2 = L::Splat(g_sin[1]);
    for (int32_t g = 0; g < len; g += 2 * L::kWidth) {
        double* r = re + g;
        double* i = im + g;
        V ar = L::LoadPairs(r), br = L::LoadPairs(r + 2), ai = L::LoadPairs(i), bi = L::LoadPairs(i + 2);
        FourTwo(ar, ai, br, bi, c4, s4, c2, s2);
        L::StorePairs(r, ar);
        L::StorePairs(r + 2, br);
        L::StorePairs(i, ai);
        L::StorePairs(i + 2, bi);
    }
}

// Bit-reversal permutation of one array of 2^bits values, bits >= 6:
// element i swaps with element rev(i). It is an involution, so the order of
// the swaps does not matter. Indices are split as (x, mid, y) with x and y of
// 3 bits; (x, mid, y) pairs with (rev y, rev mid, rev x), so the 8 x 8 tiles
// of mid and rev mid are exchanged as a whole, as transposes of W x W blocks:
// rows x + rev t (t < W) at columns y .. y+W-1 of one tile pair with rows
// rev y + rev t at columns rev x .. rev x + W-1 of the other, for x < 8/W
// and y a multiple of W.
template <class V>
QV_LANE_BODY void BitReverseTilesBody(int bits, double* v) {
    using L = Lanes<V>;
    constexpr int32_t kW = L::kWidth;
    constexpr int kT = 3;
    static constexpr int32_t kRev3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    const int midBits = bits - 2 * kT;
    const int32_t row = int32_t{1} << (bits - kT);  // distance between tile rows
    for (int32_t mid = 0; mid < (int32_t{1} << midBits); ++mid) {
        const int32_t rmid = static_cast<int32_t>(ReverseBits(static_cast<uint32_t>(mid), midBits));
        if (mid > rmid) continue;  // done from the other side
        double* ti = v + (mid << kT);
        double* tj = v + (rmid << kT);
        for (int32_t x = 0; x < 8 / kW; ++x) {
            const int32_t rx = kRev3[x];
            for (int32_t y = 0; y < 8; y += kW) {
                const int32_t ry = kRev3[y];
                // A tile paired with itself: each block pair once, the blocks
                // on its diagonal (ry == x) transposed in place.
                if (mid == rmid && x > ry) continue;
                double* a[kW];
                double* b[kW];
                for (int32_t t = 0; t < kW; ++t) {
                    a[t] = ti + (x + kRev3[t]) * row + y;
                    b[t] = tj + (ry + kRev3[t]) * row + rx;
                }
                V ca[kW], cb[kW];
                L::LoadTransposed(a, ca);
                L::LoadTransposed(b, cb);
                for (int32_t t = 0; t < kW; ++t) L::Store(b[t], ca[t]);
                for (int32_t t = 0; t < kW; ++t) L::Store(a[t], cb[t]);
            }
        }
    }
}

// name<V2> and name<V4> run nameBody<V2> and nameBody<V4>, the second built
// for AVX2.
#if defined(QV_HAVE_AVX2_LANES)
#define QV_FFT_KERNEL(name, params, args)                   \
    template <class V>                                      \
    void name params;                                       \
    template <>                                             \
    void name<V2> params {                                  \
        name##Body<V2> args;                                \
    }                                                       \
    template <>                                             \
    QV_AVX2 void name<V4> params {                          \
        name##Body<V4> args;                                \
    }
#else
#define QV_FFT_KERNEL(name, params, args) \
    template <class V>                    \
    void name params;                     \
    template <>                           \
    void name<V2> params {                \
        name##Body<V2> args;              \
    }
#endif

QV_FFT_KERNEL(Stage, (int32_t len, int32_t span, double* re, double* im), (len, span, re, im))
QV_FFT_KERNEL(StagePair, (int32_t len, int32_t span, double* re, double* im), (len, span, re, im))
QV_FFT_KERNEL(StagePairFourTwo, (int32_t len, double* re, double* im), (len, re, im))
QV_FFT_KERNEL(BitReverseTiles, (int bits, double* v), (bits, v))

// The stage of span 2 over len values in two lanes, where an odd number of
// stages leaves it on its own: one butterfly per pair, twiddle of angle 0.
void StageOfTwo(int32_t len, double* re, double* im) {
    using L = Lanes<V2>;
    const double c0 = g_cos[1];
    const double s0 = g_sin[1];
    const V2 c = L::Splat(c0), s = L::Splat(s0);
    int32_t g = 0;
    for (; g + 4 <= len; g += 4) {
        V2 ar = L::Load(re + g), br = L::Load(re + g + 2), ai = L::Load(im + g), bi = L::Load(im + g + 2);
        L::Interleave(ar, br);  // [x0 x2], [x1 x3]
        L::Interleave(ai, bi);
        Butterfly(ar, ai, br, bi, c, s);
        L::Interleave(ar, br);
        L::Interleave(ai, bi);
        L::Store(re + g, ar);
        L::Store(re + g + 2, br);
        L::Store(im + g, ai);
        L::Store(im + g + 2, bi);
    }
    for (; g < len; g += 2) Butterfly(re[g], im[g], re[g + 1], im[g + 1], c0, s0);
}

#if defined(QV_HAVE_AVX2_LANES)
// Stages 8, 4 and 2 over len values (a multiple of 8), one group of eight
// at a time in registers: four lanes end an odd number of stages with it.
QV_AVX2 void StagesEightFourTwo(int32_t len, double* re, double* im) {
    using L = Lanes<V4>;
    const V4 c8 = L::Load(g_cos + 4), s8 = L::Load(g_sin + 4);
    const V4 c4 = L::RepeatPair(g_cos + 2), s4 = L::RepeatPair(g_sin + 2);
    const V4 c2 = L::Splat(g_cos[1]), s2 = L::Splat(g_sin[1]);
    for (int32_t g = 0; g < len; g += 8) {
        double* r = re + g;
        double* i = im + g;
        V4 ar = L::Load(r), br = L::Load(r + 4), ai = L::Load(i), bi = L::Load(i + 4);
        Butterfly(ar, ai, br, bi, c8, s8);  // pairs (j, j+4)
        // [x0 x1 x2 x3], [x4 x5 x6 x7] -> [x0 x1 x4 x5], [x2 x3 x6 x7]
        V4 pr = {_mm256_permute2f128_pd(ar.v, br.v, 0x20)}, qr = {_mm256_permute2f128_pd(ar.v, br.v, 0x31)};
        V4 pi = {_mm256_permute2f128_pd(ai.v, bi.v, 0x20)}, qi = {_mm256_permute2f128_pd(ai.v, bi.v, 0x31)};
        FourTwo(pr, pi, qr, qi, c4, s4, c2, s2);
        L::StorePairs(r, pr);
        L::StorePairs(r + 2, qr);
        L::StorePairs(i, pi);
        L::StorePairs(i + 2, qi);
    }
}
#endif

// Stages span = from, from/2, ..., 2 over len values (from = len, a power of
// two up to kFftTableSpan), two at a time where possible.
template <class V>
void TableStages(int32_t len, double* re, double* im) {
    int32_t span = len;
#if defined(QV_HAVE_AVX2_LANES)
    if constexpr (std::is_same_v<V, V4>) {
        // Four lanes need eight values; pairs while the span is 16 or more,
        // then the last two or three stages in one pass.
        if (len < 8) return TableStages<V2>(len, re, im);
        for (; span > 8; span /= 4) StagePair<V4>(len, span, re, im);
        if (span == 8)
            StagesEightFourTwo(len, re, im);
        else
            StagePairFourTwo<V4>(len, re, im);
        return;
    }
#endif
    for (; span >= 4; span /= 4) {
        if (span == 4)
            StagePairFourTwo<V2>(len, re, im);
        else
            StagePair<V2>(len, span, re, im);
    }
    if (span == 2) StageOfTwo(len, re, im);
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

// The bit-reversal permutation: tile by tile from 64 values on, plain
// swaps below.
template <class V>
void BitReverse(int bits, double* v) {
    if (bits >= 6) return BitReverseTiles<V>(bits, v);
    const int32_t m = int32_t{1} << bits;
    for (int32_t i = 0; i < m; ++i) {
        const int32_t j = static_cast<int32_t>(ReverseBits(static_cast<uint32_t>(i), bits));
        if (i < j) {
            const double t = v[i];
            v[i] = v[j];
            v[j] = t;
        }
    }
}

// The stages and the permutation in lanes V.
template <class V>
void Transform(int32_t m, double* re, double* im) {
    int32_t span = m;
    // Wide stages: passes over the whole array, two stages per pass where
    // both are wide.
    while (span > kCacheBlock) {
        if (span > kFftTableSpan) {
            DirectStage(m, span, re, im);
            span /= 2;
        } else if (span / 2 > kCacheBlock) {
            StagePair<V>(m, span, re, im);
            span /= 4;
        } else {
            Stage<V>(m, span, re, im);
            span /= 2;
        }
    }
    // Narrow stages: the blocks of one span are independent, so each block
    // runs through all its remaining stages while it is in cache.
    for (int32_t b = 0; b < m; b += span) TableStages<V>(span, re + b, im + b);

    // Each array on its own: the tiles of both would not fit the cache sets
    // their power-of-two strides map to.
    const int bits = std::countr_zero(static_cast<uint32_t>(m));
    BitReverse<V>(bits, re);
    BitReverse<V>(bits, im);
}

}  // namespace

void PrepareFftTwiddles() { g_ready.store(true, std::memory_order_release); }

bool FftTwiddlesReady() { return g_ready.load(std::memory_order_acquire); }

void ComplexFft(int32_t m, double* re, double* im) {
    if (!IsPowerOfTwo(m) || re == nullptr || im == nullptr) return;
    if (m == 1) return;  // no stage, and the permutation is the identity

    if (!FftTwiddlesReady()) {
        for (int32_t span = m; span >= 2; span /= 2) DirectStage(m, span, re, im);
        const int bits = std::countr_zero(static_cast<uint32_t>(m));
        BitReverse<V2>(bits, re);
        BitReverse<V2>(bits, im);
        return;
    }
    EnsureTwiddles(m < kFftTableSpan ? m : kFftTableSpan);
#if defined(QV_HAVE_AVX2_LANES)
    if (host::WideLanes()) return Transform<V4>(m, re, im);
#endif
    Transform<V2>(m, re, im);
}

}  // namespace qv
