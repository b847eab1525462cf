// What the tests of the signal chain share: a model on a recording of our
// choosing, and expectations computed straight from the definitions (direct
// convolution, direct decimation), never from the code under test.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "model/DetectorModel.h"
#include "tests/support/ModelDriver.h"

namespace qv::test {

inline constexpr int kN = kFrameSize;
inline constexpr double kFloor = 2.220446049250313e-16;

#ifdef NDEBUG
inline constexpr bool kOptimized = true;
#else
inline constexpr bool kOptimized = false;
#endif

// A model on a recording, in a scratch directory of its own.
struct Rig {
    explicit Rig(const std::vector<int16_t>& samples) : scratch(samples) { driver.Start(); }
    ModelScratch scratch;
    ModelDriver driver;
};

inline std::vector<double> ToDoubles(const std::vector<int16_t>& s, size_t length) {
    std::vector<double> x(length, 0.0);
    for (size_t i = 0; i < std::min(length, s.size()); ++i) x[i] = s[i] * kToDouble16;
    return x;
}

// Steps the model and appends `signal` of every step to one stream.
inline std::vector<double> Record(ModelDriver& d, int steps, const std::function<const double*()>& signal,
                           int width) {
    std::vector<double> stream;
    for (int k = 0; k < steps; ++k) {
        d.Step();
        const double* v = signal();
        stream.insert(stream.end(), v, v + width);
    }
    return stream;
}

// Decimation prototype straight from its definition.
inline std::vector<double> Prototype() {
    std::vector<double> p(101);
    double sum = 0.0;
    for (int n = 0; n <= 100; ++n) {
        const double s = n == 50 ? 1.0 / 8.0 : std::sin(M_PI * (n - 50) / 8.0) / (M_PI * (n - 50));
        p[n] = (0.54 - 0.46 * std::cos(2.0 * M_PI * n / 100.0)) * s;
        sum += p[n];
    }
    for (double& v : p) v /= sum;
    return p;
}

// y[n] = sum over k of p[k] x[8n - k], zeros before the start.
inline std::vector<double> DecimateDirect(const std::vector<double>& x, const std::vector<double>& p) {
    std::vector<double> y(x.size() / 8);
    for (size_t n = 0; n < y.size(); ++n) {
        long double acc = 0;
        for (int k = 0; k <= 100; ++k) {
            const long long j = 8 * static_cast<long long>(n) - k;
            if (j >= 0) acc += static_cast<long double>(p[k]) * x[static_cast<size_t>(j)];
        }
        y[n] = static_cast<double>(acc);
    }
    return y;
}

// Band-pass taps of the recogniser straight from their definition.
inline std::vector<double> BandTaps(double f1, double f2) {
    const double fs = 22050.0 / 64.0;
    const double w1 = 2.0 * M_PI * f1 / fs, w2 = 2.0 * M_PI * f2 / fs, centre = (w1 + w2) / 2.0;
    std::vector<double> g(201);
    long double re = 0, im = 0;
    for (int n = 0; n <= 200; ++n) {
        const int t = n - 100;
        const double b = t == 0 ? (w2 - w1) / M_PI : (std::sin(w2 * t) - std::sin(w1 * t)) / (M_PI * t);
        g[n] = (0.54 - 0.46 * std::cos(2.0 * M_PI * n / 200.0)) * b;
        re += g[n] * std::cos(n * centre);
        im -= g[n] * std::sin(n * centre);
    }
    const double c = static_cast<double>(1.0L / std::sqrt(re * re + im * im));
    for (double& v : g) v *= c;
    return g;
}

// Squares of x filtered by g, zeros before the start.
inline std::vector<double> FilteredPower(const std::vector<double>& x, const std::vector<double>& g) {
    std::vector<double> y(x.size());
    for (size_t n = 0; n < x.size(); ++n) {
        long double acc = 0;
        for (size_t m = 0; m < g.size() && m <= n; ++m) acc += static_cast<long double>(g[m]) * x[n - m];
        y[n] = static_cast<double>(acc * acc);
    }
    return y;
}

inline double MaxAbs(const std::vector<double>& v) {
    double m = 0.0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

}  // namespace qv::test
