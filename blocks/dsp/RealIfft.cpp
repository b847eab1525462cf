#include "blocks/dsp/RealIfft.h"

#include <cmath>
#include <cstdint>

#include "blocks/dsp/ComplexFft.h"
#include "blocks/dsp/RealFft.h"

namespace qv {

namespace {

bool IsPowerOfTwo(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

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
    // with the twiddle as a rotation recurrence from (1, 0).
    const double theta = 8.0 * std::atan(1.0) / n;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    double wr = 1.0;
    double wi = 0.0;
    for (int32_t k = 0; k < m; ++k) {
        const double ar = *u[k];
        const double ai = *u[n + k];
        const double br = *u[k + m];
        const double bi = *u[n + k + m];
        const double d1 = ai - bi;
        const double d2 = ar - br;
        y[k] = (ar + br) - (d2 * wi + d1 * wr);
        y[n + k] = (ai + bi) + (d2 * wr - d1 * wi);

        const double wt = wr;
        wr = wr * c - wi * s;
        wi = wt * s + wi * c;
    }

    // Exchanging the real and imaginary arrays makes the forward core an
    // unscaled inverse.
    ComplexFft(m, y + n, y);

    // Scale and interleave; descending, so no value is overwritten before it
    // is read.
    const double scale = 1.0 / n;
    for (int32_t j = m - 1; j >= 0; --j) {
        y[2 * j + 1] = scale * y[n + j];
        y[2 * j] = scale * y[j];
    }
}

}  // namespace

void RegisterRealIfft(BlockRecord* rec) { transform_block::Install(rec, Outputs); }

}  // namespace qv
