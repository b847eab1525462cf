// The FIR filters of the detector and the frequency-response tables the model
// multiplies spectra with. The tables are computed once at model build from
// the taps, so the stored responses and the filters they stand for cannot
// drift apart.
#pragma once

namespace qv {

// Band-pass filter of the detector: 100 symmetric taps, 16384-point response.
inline constexpr int kDetectorTapCount = 100;
inline constexpr int kDetectorFftLength = 16384;

// Decimation low-pass prototype shared by both stages: 101 taps, factor 8.
inline constexpr int kPrototypeTapCount = 101;
inline constexpr int kDecimationFactor = 8;
// Polyphase branch taps h_r[m] = p[8m - r], m = 0 .. 13.
inline constexpr int kBranchTapCount = 14;
inline constexpr int kBranchCount = 8;
inline constexpr int kStage1FftLength = 2048;
inline constexpr int kStage2FftLength = 256;

// Modulation band filters at 22050/64 Hz: 201 taps, 512-point response.
inline constexpr int kBandTapCount = 201;
inline constexpr int kBandFftLength = 512;
inline constexpr double kEnvelopeRate = 22050.0 / 64.0;
inline constexpr double kNarrowBandLow = 55.0;
inline constexpr double kNarrowBandHigh = 80.0;
inline constexpr double kWideBandLow = 20.0;
inline constexpr double kWideBandHigh = 105.0;

void DetectorTaps(double h[kDetectorTapCount]);

// Hamming-windowed sinc at a cut-off of 1/16 of the input rate, normalised to
// unit sum.
void DecimationPrototype(double p[kPrototypeTapCount]);

// Taps of polyphase branch r (0 .. 7) of prototype p; taps that fall outside
// the prototype are 0.
void BranchTaps(const double p[kPrototypeTapCount], int r, double h[kBranchTapCount]);

// Hamming-windowed band-pass from f1 to f2 Hz at the given rate, scaled to
// gain 1 at the centre frequency (f1 + f2) / 2.
void BandFilterTaps(double f1, double f2, double rate, double g[kBandTapCount]);

// DFT of `count` taps zero-padded to m points (m a power of two, count <= m):
// bin k = sum over n of taps[n] e^(-2 pi i k n / m). Writes the real parts of
// all m bins to table[0 .. m-1] and the imaginary parts to table[m .. 2m-1].
void ResponseTable(const double* taps, int count, int m, double* table);

}  // namespace qv
