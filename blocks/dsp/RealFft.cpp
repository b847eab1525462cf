#include "blocks/dsp/RealFft.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "block/Declare.h"
#include "block/InputView.h"
#include "block/Methods.h"
#include "block/Params.h"
#include "blocks/dsp/ComplexFft.h"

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
            const double c = std::cos(theta);
            const double s = std::sin(theta);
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
    WithInput(u == rec->inputPtrs ? rec->inputBase : nullptr, u, [&](const auto& x) {
        if (twRe != nullptr) {
            for (int32_t j = 0; j < m; ++j) {
                y[j] = x[2 * j];
                y[n + j] = x[2 * j + 1];
            }
            return;
        }
        const double theta = -8.0 * std::atan(1.0) / n;
        const double c = std::cos(theta);
        const double s = std::sin(theta);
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
