#include "blocks/dsp/ComplexFft.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>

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
            g_cos[half + j - 1] = std::cos(angle);
            g_sin[half + j - 1] = std::sin(angle);
        }
    }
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
}  // namespace wide
#endif

std::atomic<bool> g_avx2{false};

bool DetectAvx2() {
#if defined(QV_HAVE_AVX2_LANES)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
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
        const double c = std::cos(angle);
        const double s = std::sin(angle);
        for (int32_t i = j; i < len; i += span) Butterfly(re[i], im[i], re[i + half], im[i + half], c, s);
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
    constexpr int32_t kRev3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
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
