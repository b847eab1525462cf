#include "blocks/dsp/ComplexFft.h"

#include <atomic>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#define QV_FFT_SSE2 1
#else
#define QV_FFT_SSE2 0
#endif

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

// The butterflies of one group: re[j], im[j] against re[j+half], im[j+half]
// for j = 0 .. half-1, with twiddles c[j], s[j]. Independent of each other,
// so visiting them j-inner leaves every result unchanged.
inline void Butterflies(int32_t half, double* re, double* im, const double* c, const double* s) {
    double* rk = re + half;
    double* ik = im + half;
    int32_t j = 0;
#if QV_FFT_SSE2
    for (; j + 2 <= half; j += 2) {
        const __m128d ar = _mm_loadu_pd(re + j);
        const __m128d br = _mm_loadu_pd(rk + j);
        const __m128d ai = _mm_loadu_pd(im + j);
        const __m128d bi = _mm_loadu_pd(ik + j);
        const __m128d cj = _mm_load_pd(c + j);
        const __m128d sj = _mm_load_pd(s + j);
        const __m128d tr = _mm_sub_pd(ar, br);
        const __m128d ti = _mm_sub_pd(ai, bi);
        _mm_storeu_pd(re + j, _mm_add_pd(ar, br));
        _mm_storeu_pd(im + j, _mm_add_pd(ai, bi));
        _mm_storeu_pd(rk + j, _mm_add_pd(_mm_mul_pd(tr, cj), _mm_mul_pd(ti, sj)));
        _mm_storeu_pd(ik + j, _mm_sub_pd(_mm_mul_pd(ti, cj), _mm_mul_pd(tr, sj)));
    }
#endif
    for (; j < half; ++j) {
        const double tr = re[j] - rk[j];
        re[j] = re[j] + rk[j];
        const double ti = im[j] - ik[j];
        im[j] = im[j] + ik[j];
        rk[j] = tr * c[j] + ti * s[j];
        ik[j] = ti * c[j] - tr * s[j];
    }
}

// Last stage (span 2, one butterfly per group, twiddle of angle 0) over len
// values; two groups per vector.
inline void SpanTwoStage(int32_t len, double* re, double* im, double c0, double s0) {
    int32_t g = 0;
#if QV_FFT_SSE2
    const __m128d c = _mm_set1_pd(c0);
    const __m128d s = _mm_set1_pd(s0);
    for (; g + 4 <= len; g += 4) {
        const __m128d r0 = _mm_loadu_pd(re + g);
        const __m128d r1 = _mm_loadu_pd(re + g + 2);
        const __m128d i0 = _mm_loadu_pd(im + g);
        const __m128d i1 = _mm_loadu_pd(im + g + 2);
        const __m128d ar = _mm_unpacklo_pd(r0, r1);
        const __m128d br = _mm_unpackhi_pd(r0, r1);
        const __m128d ai = _mm_unpacklo_pd(i0, i1);
        const __m128d bi = _mm_unpackhi_pd(i0, i1);
        const __m128d tr = _mm_sub_pd(ar, br);
        const __m128d ti = _mm_sub_pd(ai, bi);
        const __m128d sr = _mm_add_pd(ar, br);
        const __m128d si = _mm_add_pd(ai, bi);
        const __m128d kr = _mm_add_pd(_mm_mul_pd(tr, c), _mm_mul_pd(ti, s));
        const __m128d ki = _mm_sub_pd(_mm_mul_pd(ti, c), _mm_mul_pd(tr, s));
        _mm_storeu_pd(re + g, _mm_unpacklo_pd(sr, kr));
        _mm_storeu_pd(re + g + 2, _mm_unpackhi_pd(sr, kr));
        _mm_storeu_pd(im + g, _mm_unpacklo_pd(si, ki));
        _mm_storeu_pd(im + g + 2, _mm_unpackhi_pd(si, ki));
    }
#endif
    for (; g < len; g += 2) {
        const double tr = re[g] - re[g + 1];
        re[g] = re[g] + re[g + 1];
        const double ti = im[g] - im[g + 1];
        im[g] = im[g] + im[g + 1];
        re[g + 1] = tr * c0 + ti * s0;
        im[g + 1] = ti * c0 - tr * s0;
    }
}

// One stage of span `span` over len values (len a multiple of span), with
// the table's twiddles.
void TableStage(int32_t len, int32_t span, double* re, double* im) {
    const int32_t half = span / 2;
    if (half == 1) {
        SpanTwoStage(len, re, im, g_cos[1], g_sin[1]);
        return;
    }
    const double* c = g_cos + half;
    const double* s = g_sin + half;
    for (int32_t g = 0; g < len; g += span) Butterflies(half, re + g, im + g, c, s);
}

// One stage without the table: cos and sin evaluated once per butterfly group.
void DirectStage(int32_t len, int32_t span, double* re, double* im) {
    const int32_t half = span / 2;
    const double d = TwoPi() / span;
    for (int32_t j = 0; j < half; ++j) {
        const double angle = j * d;
        const double c = std::cos(angle);
        const double s = std::sin(angle);
        for (int32_t i = j; i < len; i += span) {
            const int32_t k = i + half;
            const double tr = re[i] - re[k];
            re[i] = re[i] + re[k];
            const double ti = im[i] - im[k];
            im[i] = im[i] + im[k];
            re[k] = tr * c + ti * s;
            im[k] = ti * c - tr * s;
        }
    }
}

void BitReverse(int32_t m, double* re, double* im) {
    int32_t j = 0;  // 0-based counterpart of the 1-based walk
    for (int32_t i = 0; i < m - 1; ++i) {
        if (i < j) {
            const double tr = re[i];
            re[i] = re[j];
            re[j] = tr;
            const double ti = im[i];
            im[i] = im[j];
            im[j] = ti;
        }
        int32_t k = m / 2;
        while (k <= j) {  // 1-based "k < j" with j one larger
            j -= k;
            k /= 2;
        }
        j += k;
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

void ComplexFft(int32_t m, double* re, double* im) {
    if (!IsPowerOfTwo(m) || re == nullptr || im == nullptr) return;
    if (m == 1) return;  // no stage, and the permutation is the identity

    const bool table = FftTwiddlesReady();
    int32_t span = m;
    // Wide stages: one pass over the whole array each.
    for (; span > kCacheBlock; span /= 2) {
        if (table && span <= kFftTableSpan)
            TableStage(m, span, re, im);
        else
            DirectStage(m, span, re, im);
    }
    // Narrow stages: the blocks of one span are independent, so each block
    // runs through all its remaining stages while it is in cache.
    for (int32_t b = 0; b < m; b += span) {
        for (int32_t s = span; s >= 2; s /= 2) {
            if (table)
                TableStage(span, s, re + b, im + b);
            else
                DirectStage(span, s, re + b, im + b);
        }
    }
    BitReverse(m, re, im);
}

}  // namespace qv
