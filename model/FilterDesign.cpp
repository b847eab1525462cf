/*
 * Computes the detector's filter taps and turns any set of taps into a frequency-response table.
 * The taps come from stored coefficients (DetectorTaps), from a windowed sinc split into branches
 * (DecimationPrototype, then BranchTaps) or from a windowed band-pass (BandFilterTaps).
 * ResponseTable fills a cosine and a sine table for its length and lets ResponseBins sum the bins
 * with the widest loop the machine offers. Those angle tables are the only state kept between
 * calls, one pair per thread.
 */
#include "model/FilterDesign.h"

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/CpuLanes.h"
#include "platform/RoundedMath.h"

#if defined(QV_HAVE_WIDE_LANES)
#include <immintrin.h>
#endif

namespace qv {

namespace {

constexpr double kPi = std::numbers::pi;

// h[0] .. h[49]; the second half mirrors them.
constexpr double kDetectorHalf[kDetectorTapCount / 2] = {
    0.00536598667792,   0.0103151018911,   -0.00135080449644, -0.0107665348772,  -0.00304589706757,
    0.00715502703312,   0.00422960414378,  -0.00206592759012, -0.000676158081906, -0.00041293591175,
    -0.00561801928282,  -0.00229025221671, 0.0102597505318,   0.00902103935955,  -0.00959839540258,
    -0.0153159709724,   0.00369456492672,  0.0164581178205,   0.00320679294243,  -0.0111481226927,
    -0.00539670783426,  0.00303455841654,  -4.79173571667e-05, 0.00137562254829, 0.0105422988965,
    0.00265713830447,   -0.0191158339073,  -0.0141056810227,  0.0191131287836,   0.0259504679918,
    -0.00948022437295,  -0.029518771816,   -0.00324175379642, 0.020923164477,    0.00826267237802,
    -0.00522840951424,  0.00227567510682,  -0.00505316545959, -0.0267357643776,  -0.00295264008833,
    0.0526965660146,    0.0337582196108,   -0.062636099976,   -0.078704112759,   0.0438528487683,
    0.118684579545,     0.00315345121084,  -0.133555742246,   -0.0631733994778,  0.113105468718,
};

// Goes from 0.08 at n = 0 up to 1 at span / 2 and back to 0.08 at n = span, so span is the tap
// count less one.
double Hamming(int n, int span) { return 0.54 - 0.46 * rounded::Cos(2.0 * kPi * n / span); }

// Bins k0 .. k1-1 of ResponseTable, one at a time.
void ResponseBinsScalar(const double* taps, int count, int m, const double* cosTab, const double* sinTab,
                        double* table, int k0, int k1) {
    const unsigned mask = static_cast<unsigned>(m) - 1u;  // m is a power of two
    for (int k = k0; k < k1; ++k) {
        double re = 0.0;
        double im = 0.0;
        unsigned j = 0;
        for (int n = 0; n < count; ++n) {
            re += taps[n] * cosTab[j];
            // Subtracted because the transform's factor is e^(-i angle) = cos - i sin.
            im -= taps[n] * sinTab[j];
            // j stays k * n mod m without a multiplication: for m = 8 and k = 3 it runs 0, 3, 6,
            // 1. The mask does the modulo only because m is a power of two.
            j = (j + static_cast<unsigned>(k)) & mask;
        }
        table[k] = re;
        table[m + k] = im;
    }
}

// Four bins side by side: each bin's sums see the same operations in the
// same order as one bin alone (the lanes only share the loop).
void ResponseBinsFour(const double* taps, int count, int m, const double* cosTab, const double* sinTab,
                      double* table) {
    const unsigned mask = static_cast<unsigned>(m) - 1u;
    int k = 0;
    for (; k + 4 <= m; k += 4) {
        double re[4] = {}, im[4] = {};
        unsigned j[4] = {};
        for (int n = 0; n < count; ++n) {
            const double t = taps[n];
            for (int l = 0; l < 4; ++l) {
                re[l] += t * cosTab[j[l]];
                im[l] -= t * sinTab[j[l]];
                j[l] = (j[l] + static_cast<unsigned>(k + l)) & mask;
            }
        }
        for (int l = 0; l < 4; ++l) {
            table[k + l] = re[l];
            table[m + k + l] = im[l];
        }
    }
    // Takes the bins left over when m is not a multiple of four; for m = 512 there are none.
    ResponseBinsScalar(taps, count, m, cosTab, sinTab, table, k, m);
}

#if defined(QV_HAVE_WIDE_LANES)
// Four table entries; the masked form, as the plain one's header trips
// GCC 12's uninitialised-value warning.
QV_WIDE_TARGET inline __m256d Gather(const double* table, __m128i j) {
    // All bits set, so the mask picks every lane; the 8 in the next line is the byte size of a
    // double.
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), table, j, all, 8);
}

// Eight bins in two AVX2 registers, the table entries gathered.
QV_WIDE_TARGET void ResponseBinsWide(const double* taps, int count, int m, const double* cosTab,
                                     const double* sinTab, double* table) {
    const __m128i mask = _mm_set1_epi32(m - 1);
    int k = 0;
    for (; k + 8 <= m; k += 8) {
        __m256d reA = _mm256_setzero_pd(), imA = _mm256_setzero_pd();
        __m256d reB = _mm256_setzero_pd(), imB = _mm256_setzero_pd();
        // Each lane's table index grows by its own bin number per tap.
        const __m128i stepA = _mm_setr_epi32(k, k + 1, k + 2, k + 3);
        const __m128i stepB = _mm_setr_epi32(k + 4, k + 5, k + 6, k + 7);
        __m128i jA = _mm_setzero_si128(), jB = _mm_setzero_si128();
        for (int n = 0; n < count; ++n) {
            const __m256d t = _mm256_set1_pd(taps[n]);
            reA = _mm256_add_pd(reA, _mm256_mul_pd(t, Gather(cosTab, jA)));
            imA = _mm256_sub_pd(imA, _mm256_mul_pd(t, Gather(sinTab, jA)));
            reB = _mm256_add_pd(reB, _mm256_mul_pd(t, Gather(cosTab, jB)));
            imB = _mm256_sub_pd(imB, _mm256_mul_pd(t, Gather(sinTab, jB)));
            jA = _mm_and_si128(_mm_add_epi32(jA, stepA), mask);
            jB = _mm_and_si128(_mm_add_epi32(jB, stepB), mask);
        }
        _mm256_storeu_pd(table + k, reA);
        _mm256_storeu_pd(table + k + 4, reB);
        _mm256_storeu_pd(table + m + k, imA);
        _mm256_storeu_pd(table + m + k + 4, imB);
    }
    ResponseBinsScalar(taps, count, m, cosTab, sinTab, table, k, m);
}
#endif

void ResponseBins(const double* taps, int count, int m, const double* cosTab, const double* sinTab,
                  double* table) {
#if defined(QV_HAVE_WIDE_LANES)
    if (host::WideLanes()) return ResponseBinsWide(taps, count, m, cosTab, sinTab, table);
#endif
    ResponseBinsFour(taps, count, m, cosTab, sinTab, table);
}

}  // namespace

void DetectorTaps(double h[kDetectorTapCount]) {
    for (int m = 0; m < kDetectorTapCount / 2; ++m) {
        h[m] = kDetectorHalf[m];
        // Tap m and tap 99 - m are equal, so h[49] and h[50] both hold the last stored value.
        h[kDetectorTapCount - 1 - m] = kDetectorHalf[m];
    }
}

// Tap 50 is the centre, where the sinc's 0 / 0 is replaced by its limit 1 / 8. Dividing by the sum
// at the end makes the gain at zero frequency 1, up to rounding.
void DecimationPrototype(double p[kPrototypeTapCount]) {
    constexpr int kCentre = (kPrototypeTapCount - 1) / 2;
    double sum = 0.0;
    for (int n = 0; n < kPrototypeTapCount; ++n) {
        const int t = n - kCentre;
        const double s = t == 0 ? 1.0 / kDecimationFactor
                                : rounded::Sin(kPi * t / kDecimationFactor) / (kPi * t);
        p[n] = Hamming(n, kPrototypeTapCount - 1) * s;
        sum += p[n];
    }
    for (int n = 0; n < kPrototypeTapCount; ++n) p[n] /= sum;
}

// Branch 3 takes p[5], p[13], p[21] and so on, with h[0] = 0 because k = -3 lies before the
// prototype. Branch 0 runs past the end instead: m = 13 asks for p[104], which is also 0.
void BranchTaps(const double p[kPrototypeTapCount], int r, double h[kBranchTapCount]) {
    for (int m = 0; m < kBranchTapCount; ++m) {
        const int k = kDecimationFactor * m - r;
        h[m] = (k >= 0 && k < kPrototypeTapCount) ? p[k] : 0.0;
    }
}

void BandFilterTaps(double f1, double f2, double rate, double g[kBandTapCount]) {
    constexpr int kCentre = (kBandTapCount - 1) / 2;
    const double omega1 = 2.0 * kPi * f1 / rate;
    const double omega2 = 2.0 * kPi * f2 / rate;
    const double centre = (omega1 + omega2) / 2.0;

    // Unscaled windowed taps, and the response at the centre frequency.
    double re = 0.0;
    double im = 0.0;
    for (int n = 0; n < kBandTapCount; ++n) {
        const int t = n - kCentre;
        // Difference of two low-pass sincs with edges omega2 and omega1; at t = 0 it takes the
        // limit of that quotient.
        const double b = t == 0 ? (omega2 - omega1) / kPi
                                : (rounded::Sin(omega2 * t) - rounded::Sin(omega1 * t)) / (kPi * t);
        g[n] = Hamming(n, kBandTapCount - 1) * b;
        re += g[n] * rounded::Cos(n * centre);
        im -= g[n] * rounded::Sin(n * centre);
    }
    // The magnitude is needed, not the real part alone, because 100 samples of delay turn the
    // phase. A band with f1 equal to f2 has only zero taps and so no finite scale.
    const double c = 1.0 / rounded::Hypot(re, im);
    for (int n = 0; n < kBandTapCount; ++n) g[n] *= c;
}

void ResponseTable(const double* taps, int count, int m, double* table) {
    // One cosine and sine per distinct angle 2 pi j / m; bin k of tap n uses
    // j = k n mod m, so no angle ever grows beyond one turn. The branches of
    // a stage share m: the last table is kept for the next call.
    thread_local int tableM = 0;
    thread_local std::vector<double> cosTab, sinTab;
    // A call with the same m as the last one on this thread skips the cosines and sines; a new m
    // replaces the pair, so alternating lengths rebuild it each time.
    if (tableM != m) {
        cosTab.assign(static_cast<size_t>(m), 0.0);
        sinTab.assign(static_cast<size_t>(m), 0.0);
        for (int j = 0; j < m; ++j) {
            const double angle = 2.0 * kPi * (static_cast<double>(j) / m);
            cosTab[j] = rounded::Cos(angle);
            sinTab[j] = rounded::Sin(angle);
        }
        tableM = m;
    }
    ResponseBins(taps, count, m, cosTab.data(), sinTab.data(), table);
}

}  // namespace qv
