// The real FFT / IFFT algorithm written out step by step, as plainly as
// possible: 1-based indices, stages visited j-outer with cos and sin evaluated
// for every butterfly group (the program's own rounded ones), no table, no
// reordering. Tests and the benchmark compare the blocks against it bit for
// bit; it is not part of the product.
// Also a direct long-double DFT for accuracy checks, and reproducible random
// frames.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/RoundedMath.h"

namespace qv::test {

// In-place forward complex transform of m values (m a power of two).
inline void LiteralComplexFft(int32_t m, double* re0, double* im0) {
    // 1-based views: re(1) is the first element.
    auto re = [re0](int32_t i) -> double& { return re0[i - 1]; };
    auto im = [im0](int32_t i) -> double& { return im0[i - 1]; };
    int e = 0;
    std::frexp(static_cast<double>(m), &e);
    const int stages = e - 1;

    int32_t span = m;
    for (int s = 1; s <= stages; ++s, span /= 2) {
        const int32_t half = span / 2;
        const double d = 8.0 * std::atan(1.0) / span;
        for (int32_t j = 1; j <= half; ++j) {
            const double angle = (j - 1) * d;
            const double c = rounded::Cos(angle);
            const double sn = rounded::Sin(angle);
            for (int32_t i = j; i <= m; i += span) {
                const int32_t k = i + half;
                const double tr = re(i) - re(k);
                re(i) = re(i) + re(k);
                const double ti = im(i) - im(k);
                im(i) = im(i) + im(k);
                re(k) = tr * c + ti * sn;
                im(k) = ti * c - tr * sn;
            }
        }
    }

    int32_t j = 1;
    for (int32_t i = 1; i <= m - 1; ++i) {
        if (i < j) {
            const double tr = re(i);
            re(i) = re(j);
            re(j) = tr;
            const double ti = im(i);
            im(i) = im(j);
            im(j) = ti;
        }
        int32_t k = m / 2;
        while (k < j) {
            j = j - k;
            k = k / 2;
        }
        j = j + k;
    }
}

// FFT(u) outputs: n real inputs behind u, 2n outputs in y.
inline void LiteralRealFft(int32_t n, const double* const* u, double* y) {
    if (n == 1) {
        y[0] = *u[0];
        y[1] = 0.0;
        return;
    }
    const int32_t m = n / 2;
    const int32_t q = m / 2;
    for (int32_t j = 0; j <= m - 1; ++j) {
        y[j] = *u[2 * j];
        y[n + j] = *u[2 * j + 1];
    }
    LiteralComplexFft(m, y, y + n);

    const double theta = -8.0 * std::atan(1.0) / n;
    const double c = rounded::Cos(theta);
    const double s = rounded::Sin(theta);

    y[m] = y[0] - y[n];
    y[n + m] = 0.0;
    y[0] = y[0] + y[n];
    y[n] = 0.0;

    double wr = 1.0;
    double wi = 0.0;
    for (int32_t k = 1; k <= q - 1; ++k) {
        const double nwr = wr * c - wi * s;
        const double nwi = wr * s + wi * c;
        wr = nwr;
        wi = nwi;
        const double ar = y[k], ai = y[n + k];
        const double br = y[m - k], bi = y[n + m - k];
        const double h1r = (ar + br) * 0.5;
        const double h1i = (ai - bi) * 0.5;
        const double h2r = (ai + bi) * 0.5;
        const double h2i = (ar - br) * -0.5;
        y[k] = h1r + h2r * wr - h2i * wi;
        y[n + k] = h1i + h2r * wi + h2i * wr;
        y[m - k] = h1r - h2r * wr + h2i * wi;
        y[n + m - k] = -h1i + h2r * wi + h2i * wr;
    }
    y[n + q] = -y[n + q];
    if (m > 1) {
        for (int32_t j = 1; j <= m - 1; ++j) {
            y[m + j] = y[m - j];
            y[n + m + j] = -y[n + m - j];
        }
    }
}

// IFFT outputs: w = 2N spectrum values behind u, w outputs in y (the first N
// carry the result).
inline void LiteralRealIfft(int32_t w, const double* const* u, double* y) {
    const int32_t n = w / 2;
    if (n == 1) {
        y[0] = *u[0];
        y[1] = *u[1];
        return;
    }
    const int32_t m = n / 2;
    const double theta = 8.0 * std::atan(1.0) / n;
    const double c = rounded::Cos(theta);
    const double s = rounded::Sin(theta);
    double wr = 1.0;
    double wi = 0.0;
    for (int32_t k = 0; k <= m - 1; ++k) {
        const double ar = *u[k], ai = *u[n + k];
        const double br = *u[k + m], bi = *u[n + k + m];
        const double d1 = ai - bi;
        const double d2 = ar - br;
        y[k] = (ar + br) - (d2 * wi + d1 * wr);
        y[n + k] = (ai + bi) + (d2 * wr - d1 * wi);
        const double nwr = wr * c - wi * s;
        const double nwi = wr * s + wi * c;
        wr = nwr;
        wi = nwi;
    }
    LiteralComplexFft(m, y + n, y);
    const double scale = 1.0 / n;
    for (int32_t j = m - 1; j >= 0; --j) {
        y[2 * j + 1] = scale * y[n + j];
        y[2 * j] = scale * y[j];
    }
}

// Direct complex DFT in long double, for accuracy checks:
// out[k] = sum over m of z[m] exp(sign 2 pi i k m / M), unscaled.
struct ComplexFrame {
    std::vector<long double> re, im;
};

inline ComplexFrame DirectDft(const ComplexFrame& z, int sign) {
    const size_t m = z.re.size();
    const long double twoPi = 8.0L * std::atan(1.0L);
    std::vector<long double> wc(m), ws(m);
    for (size_t r = 0; r < m; ++r) {
        const long double a = twoPi * static_cast<long double>(r) / static_cast<long double>(m);
        wc[r] = std::cos(a);
        ws[r] = sign * std::sin(a);
    }
    ComplexFrame out{std::vector<long double>(m, 0.0L), std::vector<long double>(m, 0.0L)};
    for (size_t k = 0; k < m; ++k) {
        long double sr = 0.0L, si = 0.0L;
        for (size_t t = 0; t < m; ++t) {
            const size_t r = (k * t) % m;
            sr += z.re[t] * wc[r] - z.im[t] * ws[r];
            si += z.re[t] * ws[r] + z.im[t] * wc[r];
        }
        out.re[k] = sr;
        out.im[k] = si;
    }
    return out;
}

// Reproducible values uniform in [-1, 1).
inline std::vector<double> RandomValues(size_t count, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> v(count);
    for (auto& x : v) x = dist(gen);
    return v;
}

}  // namespace qv::test
