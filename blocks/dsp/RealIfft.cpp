#include "blocks/dsp/RealIfft.h"

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "block/InputView.h"
#include "blocks/dsp/ComplexFft.h"
#include "blocks/dsp/RealFft.h"
#include "platform/RoundedMath.h"

namespace qv {

namespace {

bool IsPowerOfTwo(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

#if defined(QV_HAVE_AVX2_LANES)
// Four-lane forms of loops in Outputs, for when the transform runs in AVX2
// lanes: each value sees the same operations as in the loops they stand in
// for. Each returns where the caller's loop goes on.
namespace wide {
using fft_lanes4::Load;
using fft_lanes4::Splat;
using fft_lanes4::Store;
using fft_lanes4::V4;

// The fold with tabled twiddles, from k = 0 while k + 3 < m.
QV_AVX2 int32_t Fold(const double* x, double* y, int32_t n, const double* twRe, const double* twIm) {
    const int32_t m = n / 2;
    int32_t k = 0;
    for (; k + 3 < m; k += 4) {
        const V4 twr = Load(twRe + k);
        const V4 twi = Load(twIm + k);
        const V4 ar = Load(x + k);
        const V4 ai = Load(x + n + k);
        const V4 br = Load(x + k + m);
        const V4 bi = Load(x + n + k + m);
        const V4 d1 = ai - bi;
        const V4 d2 = ar - br;
        Store(y + k, (ar + br) - (d2 * twi + d1 * twr));
        Store(y + n + k, (ai + bi) + (d2 * twr - d1 * twi));
    }
    return k;
}

// The scaling and interleaving, descending from j while j >= 4: the four
// values read lie below the eight written, which lie at or above j - 4.
QV_AVX2 int32_t ScaleInterleave(double* y, int32_t n, int32_t j, double scale) {
    const V4 sc = Splat(scale);
    for (; j >= 4; j -= 4) {
        const V4 re = sc * Load(y + j - 4);
        const V4 im = sc * Load(y + n + j - 4);
        const __m256d lo = _mm256_unpacklo_pd(re.v, im.v);  // [re0 im0 re2 im2]
        const __m256d hi = _mm256_unpackhi_pd(re.v, im.v);  // [re1 im1 re3 im3]
        Store(y + 2 * j - 8, {_mm256_permute2f128_pd(lo, hi, 0x20)});
        Store(y + 2 * j - 4, {_mm256_permute2f128_pd(lo, hi, 0x31)});
    }
    return j;
}
}  // namespace wide
#endif

void Outputs(double* y, double* /*state*/, const double* const* u, BlockRecord* rec, int /*task*/) {
    if (rec->modelInfo == nullptr || !IsMajorStep(rec)) return;

    // Input and output are both 2N doubles with N a power of two; any other
    // widths are left untouched.
    const int32_t w = rec->outputCount;
    if (y == nullptr || u == nullptr || w < 2 || !IsPowerOfTwo(w) || rec->inputCount != w) return;

    const int32_t n = w / 2;
    if (n == 1) {
        y[0] = *u[0];
        y[1] = *u[1];
        return;
    }
    const int32_t m = n / 2;

    // Fold the spectrum into M complex values,
    // z[k] = (X[k] + X[k+M]) + i exp(+2 pi i k / N) (X[k] - X[k+M]),
    // with the twiddle as a rotation recurrence from (1, 0), tabled per N
    // (RotationTable) or run here beyond the table. Two values of k at a
    // time; the recurrence still advances one step per k.
    using namespace fft_lanes;
    const transform_block::Rotations table = transform_block::RotationTable(n, true);
    // The step of the recurrence only where no table covers N: with the table
    // the last rotation below runs once more, but its result is never read.
    double c = 0.0;
    double s = 0.0;
    if (table.re == nullptr) {
        const double theta = 8.0 * std::atan(1.0) / n;
        c = rounded::Cos(theta);
        s = rounded::Sin(theta);
    }
    double wr = 1.0;
    double wi = 0.0;
    const auto rotate = [&] {
        const double wt = wr;
        wr = wr * c - wi * s;
        wi = wt * s + wi * c;
    };
    [[maybe_unused]] const bool avx2 = host::WideLanes();
    WithInput(u == rec->inputPtrs ? rec->inputBase : nullptr, u, [&](const auto& x) {
        // Output values k and k + 1 from the twiddles of both.
        const auto foldPair = [&](int32_t k, V2 twr, V2 twi) {
            const V2 ar = Make(x[k], x[k + 1]);
            const V2 ai = Make(x[n + k], x[n + k + 1]);
            const V2 br = Make(x[k + m], x[k + m + 1]);
            const V2 bi = Make(x[n + k + m], x[n + k + m + 1]);
            const V2 d1 = ai - bi;
            const V2 d2 = ar - br;
            Store(y + k, (ar + br) - (d2 * twi + d1 * twr));
            Store(y + n + k, (ai + bi) + (d2 * twr - d1 * twi));
        };
        int32_t k = 0;
        if (table.re != nullptr) {
            // The twiddles tabled: nothing runs serially.
#if defined(QV_HAVE_AVX2_LANES)
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, DirectInput>) {
                if (avx2) k = wide::Fold(x.p, y, n, table.re, table.im);
            }
#endif
            for (; k + 1 < m; k += 2) foldPair(k, Load(table.re + k), Load(table.im + k));
            if (k < m) {  // the odd one out of M = 1
                wr = table.re[k];
                wi = table.im[k];
            }
        }
        for (; k + 1 < m; k += 2) {
            const double wr0 = wr;
            const double wi0 = wi;
            rotate();
            const V2 twr = Make(wr0, wr);
            const V2 twi = Make(wi0, wi);
            rotate();
            foldPair(k, twr, twi);
        }
        for (; k < m; ++k) {
            const double ar = x[k];
            const double ai = x[n + k];
            const double br = x[k + m];
            const double bi = x[n + k + m];
            const double d1 = ai - bi;
            const double d2 = ar - br;
            y[k] = (ar + br) - (d2 * wi + d1 * wr);
            y[n + k] = (ai + bi) + (d2 * wr - d1 * wi);
            rotate();
        }
    });

    // Exchanging the real and imaginary arrays makes the forward core an
    // unscaled inverse.
    ComplexFft(m, y + n, y);

    // Scale and interleave, y[2j] = y[j] / N and y[2j+1] = y[N+j] / N;
    // descending, so no value is overwritten before it is read.
    const double scale = 1.0 / n;
    int32_t j = m;
#if defined(QV_HAVE_AVX2_LANES)
    if (avx2) j = wide::ScaleInterleave(y, n, j, scale);
#endif
    for (; j >= 2; j -= 2) {
        V2 re = Splat(scale) * Load(y + j - 2);
        V2 im = Splat(scale) * Load(y + n + j - 2);
        Transpose(re, im);  // [re0 im0], [re1 im1]
        Store(y + 2 * j - 4, re);
        Store(y + 2 * j - 2, im);
    }
    for (--j; j >= 0; --j) {
        y[2 * j + 1] = scale * y[n + j];
        y[2 * j] = scale * y[j];
    }
}

}  // namespace

void RegisterRealIfft(BlockRecord* rec) { transform_block::Install(rec, Outputs); }

}  // namespace qv
