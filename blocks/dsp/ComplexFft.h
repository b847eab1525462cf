// Complex radix-2 transform shared by the real FFT(u) and IFFT block types.
//
// ComplexFft computes, in place, Z[k] = sum over m of z[m] exp(-2 pi i k m / M)
// (unscaled) for M complex values held in two separate arrays, by decimation in
// frequency followed by a bit-reversal permutation, so the result is in natural
// order.
//
// Every butterfly of a stage with span S uses the twiddle of index j,
// cos((j-1) d) and sin((j-1) d) with d = 2 pi / S as a double. Those values
// depend on S and j only, so they are computed once per process into a static
// table (no heap) and looked up afterwards; the results are bit for bit those
// of evaluating cos and sin for every butterfly group. The table covers spans
// up to kFftTableSpan (M up to 32768, i.e. real frames up to 65536; 512 KiB of
// static storage). It is filled as far as the first transform of a larger M
// needs it, so a process pays only for the sizes it runs (M = 8192: 4096
// evaluations of cos and sin, not 32767); larger spans, and any call made
// before PrepareFftTwiddles(), evaluate cos and sin per group instead.
//
// Beyond the table, the transform only reorders work in ways that leave every
// value unchanged: the butterflies of a stage are visited j-inner, two lanes
// at a time (four with AVX2; each kernel is written once over the lane type),
// two stages run in one pass (the last two or three with AVX2), the narrow
// stages run block by block while a block is in cache, and the bit-reversal
// swaps go tile by tile.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "platform/CpuLanes.h"
#if defined(QV_HAVE_WIDE_LANES)
#include <immintrin.h>
#endif

namespace qv {

// Largest span whose twiddles are kept (two tables of this many doubles).
inline constexpr int32_t kFftTableSpan = int32_t{1} << 15;

// Lets later transforms use the twiddle table (filled by them as far as
// they need it). Called by the registration of FFT(u) and IFFT; cheap.
void PrepareFftTwiddles();

// True once PrepareFftTwiddles() has run.
bool FftTwiddlesReady();

// In-place forward transform of m complex values (re[0..m-1], im[0..m-1]).
// m must be a power of two; for any other m (0, negative, not a power of two)
// and for null arrays nothing is read or written. Never allocates.
// The inverse transform is obtained by exchanging re and im.
void ComplexFft(int32_t m, double* re, double* im);

// The inner loops run in the lanes host::WideLanes() chooses
// (platform/CpuLanes.h): two doubles at a time, or four with AVX2 where the
// processor has it (found at run time; the program itself is built for any
// x86-64). Both give the same bits.

// Two doubles handled side by side, for the transform's inner loops: SSE2
// where the target has it, plain doubles otherwise. Each lane sees exactly
// the scalar operation (no fused multiply-add), so results do not depend on
// which form is built.
namespace fft_lanes {

#if defined(__SSE2__)
struct V2 {
    __m128d v;
};
inline V2 Load(const double* p) { return {_mm_loadu_pd(p)}; }
// p 16-byte aligned
inline V2 LoadAligned(const double* p) { return {_mm_load_pd(p)}; }
inline void Store(double* p, V2 a) { _mm_storeu_pd(p, a.v); }
inline V2 Make(double lo, double hi) { return {_mm_set_pd(hi, lo)}; }
inline V2 Splat(double x) { return {_mm_set1_pd(x)}; }
inline V2 operator+(V2 a, V2 b) { return {_mm_add_pd(a.v, b.v)}; }
inline V2 operator-(V2 a, V2 b) { return {_mm_sub_pd(a.v, b.v)}; }
inline V2 operator*(V2 a, V2 b) { return {_mm_mul_pd(a.v, b.v)}; }
inline V2 operator-(V2 a) { return {_mm_xor_pd(a.v, _mm_set1_pd(-0.0))}; }
// [a0 a1] -> [a1 a0]
inline V2 Swap(V2 a) { return {_mm_shuffle_pd(a.v, a.v, 1)}; }
// [a0 a1], [b0 b1] -> [a0 b0], [a1 b1]
inline void Transpose(V2& a, V2& b) {
    const __m128d lo = _mm_unpacklo_pd(a.v, b.v);
    b.v = _mm_unpackhi_pd(a.v, b.v);
    a.v = lo;
}
#else
struct V2 {
    double x0, x1;
};
inline V2 Load(const double* p) { return {p[0], p[1]}; }
inline V2 LoadAligned(const double* p) { return {p[0], p[1]}; }
inline void Store(double* p, V2 a) {
    p[0] = a.x0;
    p[1] = a.x1;
}
inline V2 Make(double lo, double hi) { return {lo, hi}; }
inline V2 Splat(double x) { return {x, x}; }
inline V2 operator+(V2 a, V2 b) { return {a.x0 + b.x0, a.x1 + b.x1}; }
inline V2 operator-(V2 a, V2 b) { return {a.x0 - b.x0, a.x1 - b.x1}; }
inline V2 operator*(V2 a, V2 b) { return {a.x0 * b.x0, a.x1 * b.x1}; }
inline V2 operator-(V2 a) { return {-a.x0, -a.x1}; }
inline V2 Swap(V2 a) { return {a.x1, a.x0}; }
inline void Transpose(V2& a, V2& b) {
    const double t = a.x1;
    a.x1 = b.x0;
    b.x0 = t;
}
#endif

}  // namespace fft_lanes

// Four doubles side by side, for functions built for AVX2 (QV_AVX2) and
// called only when host::WideLanes(). Multiplies and adds stay separate
// instructions: AVX2 alone brings no fused multiply-add. The operations are
// inline but not forced inline, so that templates without a target of their
// own (the transform's kernels) can use them: they are inlined where such a
// template is instantiated inside a QV_AVX2 function.
#if defined(QV_HAVE_WIDE_LANES)
#define QV_HAVE_AVX2_LANES 1
#define QV_AVX2 QV_WIDE_TARGET
#define QV_AVX2_INLINE QV_WIDE_TARGET inline
namespace fft_lanes4 {
struct V4 {
    __m256d v;
};
QV_AVX2_INLINE V4 Load(const double* p) { return {_mm256_loadu_pd(p)}; }
QV_AVX2_INLINE void Store(double* p, V4 a) { _mm256_storeu_pd(p, a.v); }
QV_AVX2_INLINE V4 Splat(double x) { return {_mm256_set1_pd(x)}; }
QV_AVX2_INLINE V4 Make(double a, double b, double c, double d) { return {_mm256_set_pd(d, c, b, a)}; }
QV_AVX2_INLINE V4 operator+(V4 a, V4 b) { return {_mm256_add_pd(a.v, b.v)}; }
QV_AVX2_INLINE V4 operator-(V4 a, V4 b) { return {_mm256_sub_pd(a.v, b.v)}; }
QV_AVX2_INLINE V4 operator*(V4 a, V4 b) { return {_mm256_mul_pd(a.v, b.v)}; }
QV_AVX2_INLINE V4 operator-(V4 a) { return {_mm256_xor_pd(a.v, _mm256_set1_pd(-0.0))}; }
// [a0 a1 a2 a3] -> [a3 a2 a1 a0]
QV_AVX2_INLINE V4 Reverse(V4 a) { return {_mm256_permute4x64_pd(a.v, 0x1B)}; }
}  // namespace fft_lanes4
#endif

}  // namespace qv
