#include "blocks/dsp/RealFft.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include "block/Declare.h"
#include "block/InputView.h"
#include "block/Methods.h"
#include "block/Params.h"
#include "blocks/dsp/ComplexFft.h"
#include "platform/RoundedMath.h"

namespace qv {

namespace transform_block {

void InitSizes(BlockRecord* rec) {
    DeclareSizes(rec, {.params = 1});
    DeclareLevel1Widths(rec);
}

void InitSampleTimes(BlockRecord* rec) {
    // A missing or empty parameter leaves the rate inherited rather than
    // reading past the parameter's values.
    const int64_t count = (rec->paramCount >= 1 && rec->params != nullptr) ? ParamCount(rec, 0) : 0;
    DeclareSampleTime(rec, count >= 1 ? ParamValue(rec, 0, 0) : -1.0, count == 2 ? ParamValue(rec, 0, 1) : 0.0);
}

void Install(BlockRecord* rec,
             void (*outputs)(double* y, double* state, const double* const* u, BlockRecord* rec,
                             int task)) {
    PrepareFftTwiddles();
    rec->level = 1;
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = InitSampleTimes;
    rec->methods.InitConditionsL1 = EmptyInitConditionsL1;
    rec->methods.OutputsL1 = outputs;
    rec->methods.UpdateL1 = EmptyUpdateL1;
    rec->methods.DerivativesL1 = EmptyDerivativesL1;
    rec->methods.Terminate = EmptyMethod;
}

namespace {

// Entries of N sit at [N/2, N): every N's run starts at its own offset.
alignas(64) double g_rotRe[2][kRotationTableMax];
alignas(64) double g_rotIm[2][kRotationTableMax];
std::atomic<bool> g_rotReady[2][16];
std::mutex g_rotFill;

}  // namespace

Rotations RotationTable(int32_t n, bool inverse) {
    if (n < 2 || n > kRotationTableMax || (n & (n - 1)) != 0) return {};
    const int d = inverse ? 1 : 0;
    const int b = std::countr_zero(static_cast<uint32_t>(n));
    const int32_t half = n / 2;
    double* re = g_rotRe[d] + half;
    double* im = g_rotIm[d] + half;
    if (!g_rotReady[d][b].load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_rotFill);
        if (!g_rotReady[d][b].load(std::memory_order_relaxed)) {
            const double theta = (inverse ? 8.0 : -8.0) * std::atan(1.0) / n;
            const double c = rounded::Cos(theta);
            const double s = rounded::Sin(theta);
            double wr = 1.0;
            double wi = 0.0;
            for (int32_t k = 0; k < half; ++k) {
                re[k] = wr;
                im[k] = wi;
                const double wt = wr;
                wr = wr * c - wi * s;
                wi = wt * s + wi * c;
            }
            g_rotReady[d][b].store(true, std::memory_order_release);
        }
    }
    return {re, im};
}

}  // namespace transform_block

namespace {

bool IsPowerOfTwo(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

#if defined(QV_HAVE_AVX2_LANES)
// Four-lane forms of loops in Outputs, for when the transform runs in AVX2
// lanes: each value sees the same operations as in the loops they stand in
// for. Each returns where the caller's loop goes on.
namespace wide {
using fft_lanes4::Load;
using fft_lanes4::Reverse;
using fft_lanes4::Splat;
using fft_lanes4::Store;
using fft_lanes4::V4;

// re[j] = x[2j], im[j] = x[2j+1] for j < m, eight values at a time.
QV_AVX2 int32_t Deinterleave(const double* x, double* re, double* im, int32_t m) {
    int32_t j = 0;
    for (; j + 4 <= m; j += 4) {
        const double* p = x + 2 * j;
        // [x0 x1 x4 x5], [x2 x3 x6 x7] -> [x0 x2 x4 x6], [x1 x3 x5 x7]
        const __m256d a = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p)), _mm_loadu_pd(p + 4), 1);
        const __m256d b = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p + 2)), _mm_loadu_pd(p + 6), 1);
        Store(re + j, {_mm256_unpacklo_pd(a, b)});
        Store(im + j, {_mm256_unpackhi_pd(a, b)});
    }
    return j;
}

// The split below for k, k+1, k+2, k+3 at a time while k + 3 < q.
QV_AVX2 int32_t Split(double* y, int32_t n, int32_t k, const double* twRe, const double* twIm) {
    const int32_t m = n / 2;
    const int32_t q = m / 2;
    const V4 half = Splat(0.5);
    const V4 minusHalf = Splat(-0.5);
    for (; k + 3 < q; k += 4) {
        const V4 twr = Load(twRe + k);
        const V4 twi = Load(twIm + k);
        const V4 ar = Load(y + k);
        const V4 ai = Load(y + n + k);
        const V4 br = Reverse(Load(y + m - k - 3));
        const V4 bi = Reverse(Load(y + n + m - k - 3));
        const V4 h1r = (ar + br) * half;
        const V4 h1i = (ai - bi) * half;
        const V4 h2r = (ai + bi) * half;
        const V4 h2i = (ar - br) * minusHalf;

        const V4 kr = h1r + h2r * twr - h2i * twi;
        const V4 ki = h1i + h2r * twi + h2i * twr;
        const V4 mr = h1r - h2r * twr + h2i * twi;
        const V4 mi = -h1i + h2r * twi + h2i * twr;
        Store(y + k, kr);
        Store(y + n + k, ki);
        Store(y + m - k - 3, Reverse(mr));
        Store(y + n + m - k - 3, Reverse(mi));

        Store(y + m + k, mr);
        Store(y + n + m + k, -mi);
        Store(y + n - k - 3, Reverse(kr));
        Store(y + n + n - k - 3, Reverse(-ki));
    }
    return k;
}
}  // namespace wide
#endif

void Outputs(double* y, double* /*state*/, const double* const* u, BlockRecord* rec, int /*task*/) {
    if (rec->modelInfo == nullptr || !IsMajorStep(rec)) return;

    // The widths must describe a usable transform: N a power of two and an
    // output of exactly 2N doubles. Anything else is left untouched.
    const int32_t n = rec->inputCount;
    if (y == nullptr || u == nullptr || !IsPowerOfTwo(n) ||
        int64_t{rec->outputCount} != 2 * int64_t{n})
        return;

    if (n == 1) {
        y[0] = *u[0];
        y[1] = 0.0;
        return;
    }

    const int32_t m = n / 2;
    const int32_t q = m / 2;

    // The even samples are the real parts, the odd ones the imaginary parts
    // of an M-point complex frame: y[j] and y[N+j].
    //
    // The twiddles of the post-processing, w_1 .. w_(Q-1), come from the
    // table when it covers N. Otherwise their rotation recurrence runs here,
    // where its latency hides behind the copying, and they are parked in the
    // upper halves (y[M+k], y[N+M+k]), which nothing reads until the
    // symmetric fill overwrites them.
    const transform_block::Rotations table = transform_block::RotationTable(n, false);
    const double* twRe = table.re;
    const double* twIm = table.im;
    [[maybe_unused]] const bool avx2 = host::WideLanes();
    WithInput(u == rec->inputPtrs ? rec->inputBase : nullptr, u, [&](const auto& x) {
        if (twRe != nullptr) {
            int32_t j = 0;
#if defined(QV_HAVE_AVX2_LANES)
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, DirectInput>) {
                if (avx2) j = wide::Deinterleave(x.p, y, y + n, m);
            }
#endif
            for (; j < m; ++j) {
                y[j] = x[2 * j];
                y[n + j] = x[2 * j + 1];
            }
            return;
        }
        const double theta = -8.0 * std::atan(1.0) / n;
        const double c = rounded::Cos(theta);
        const double s = rounded::Sin(theta);
        double wr = 1.0;
        double wi = 0.0;
        int32_t j = 0;
        for (int32_t k = 1; k < q; ++k) {
            const double wt = wr;
            wr = wr * c - wi * s;
            wi = wt * s + wi * c;
            y[m + k] = wr;
            y[n + m + k] = wi;

            y[j] = x[2 * j];
            y[n + j] = x[2 * j + 1];
            y[j + 1] = x[2 * j + 2];
            y[n + j + 1] = x[2 * j + 3];
            j += 2;
        }
        for (; j < m; ++j) {
            y[j] = x[2 * j];
            y[n + j] = x[2 * j + 1];
        }
    });
    if (twRe == nullptr) {
        twRe = y + m;
        twIm = y + n + m;
    }

    ComplexFft(m, y, y + n);

    // Bins 0 and N/2 are real.
    const double z0r = y[0];
    const double z0i = y[n];
    y[m] = z0r - z0i;
    y[n + m] = 0.0;
    y[0] = z0r + z0i;
    y[n] = 0.0;

    // Separate the two interleaved half-length spectra and combine them into
    // bins k and M-k. Those are final at once, so their mirror images for
    // the upper half (bin N-j is the conjugate of bin j) are written in the
    // same step. Two values of k at a time; bins M-k then run backwards.
    using namespace fft_lanes;
    const V2 half = Splat(0.5);
    const V2 minusHalf = Splat(-0.5);
    int32_t k = 1;
#if defined(QV_HAVE_AVX2_LANES)
    if (avx2) k = wide::Split(y, n, k, twRe, twIm);
#endif
    for (; k + 1 < q; k += 2) {
        const V2 twr = Load(twRe + k);
        const V2 twi = Load(twIm + k);
        const V2 ar = Load(y + k);
        const V2 ai = Load(y + n + k);
        const V2 br = Swap(Load(y + m - k - 1));
        const V2 bi = Swap(Load(y + n + m - k - 1));
        const V2 h1r = (ar + br) * half;
        const V2 h1i = (ai - bi) * half;
        const V2 h2r = (ai + bi) * half;
        const V2 h2i = (ar - br) * minusHalf;

        const V2 kr = h1r + h2r * twr - h2i * twi;
        const V2 ki = h1i + h2r * twi + h2i * twr;
        const V2 mr = h1r - h2r * twr + h2i * twi;
        const V2 mi = -h1i + h2r * twi + h2i * twr;
        Store(y + k, kr);
        Store(y + n + k, ki);
        Store(y + m - k - 1, Swap(mr));
        Store(y + n + m - k - 1, Swap(mi));

        Store(y + m + k, mr);  // bin M+k = conj(bin M-k)
        Store(y + n + m + k, -mi);
        Store(y + n - k - 1, Swap(kr));  // bin N-k = conj(bin k)
        Store(y + n + n - k - 1, Swap(-ki));
    }
    for (; k < q; ++k) {
        const double twr = twRe[k];
        const double twi = twIm[k];
        const double ar = y[k];
        const double ai = y[n + k];
        const double br = y[m - k];
        const double bi = y[n + m - k];
        const double h1r = (ar + br) * 0.5;
        const double h1i = (ai - bi) * 0.5;
        const double h2r = (ai + bi) * 0.5;
        const double h2i = (ar - br) * -0.5;

        const double kr = h1r + h2r * twr - h2i * twi;
        const double ki = h1i + h2r * twi + h2i * twr;
        const double mr = h1r - h2r * twr + h2i * twi;
        const double mi = -h1i + h2r * twi + h2i * twr;
        y[k] = kr;
        y[n + k] = ki;
        y[m - k] = mr;
        y[n + m - k] = mi;

        y[m + k] = mr;
        y[n + m + k] = -mi;
        y[n - k] = kr;
        y[n + n - k] = -ki;
    }

    // Bin N/4 pairs with itself: only its imaginary part changes sign.
    y[n + q] = -y[n + q];
    if (m > 1) {
        y[m + q] = y[m - q];
        y[n + m + q] = -y[n + m - q];
    }
}

}  // namespace

void RegisterRealFft(BlockRecord* rec) { transform_block::Install(rec, Outputs); }

}  // namespace qv
