// Correctly rounded sin, cos, hypot and log10: each result is computed in
// double-double arithmetic (about 106 bits) and rounded once to the nearest
// double. The detector's filters, FFT twiddles and hourly levels come from
// these functions, and the same recording must give the same clips and log
// values on every system: glibc's versions give these results for every
// argument the model uses (tests/platform/RoundedMath.cpp checks it), the
// Windows C runtime's do not, so the Windows build puts these in their place
// (platform/Math_win.cpp).
//
// Slow next to a C library's (a few hundred operations a call): meant for
// tables made once, not for per-sample work.
#pragma once

namespace qv::rounded {

// Correctly rounded for |x| < 2^26 (and exact for 0, keeping its sign);
// within an ulp or so beyond; NaN for infinities and NaN.
double Sin(double x);
double Cos(double x);
void SinCos(double x, double* s, double* c);

// sqrt(x*x + y*y) without overflow or underflow in between; infinite when
// either is, else NaN when either is.
double Hypot(double x, double y);

// log10(x): -inf at 0, NaN below 0 and for NaN, +inf at +inf.
double Log10(double x);

}  // namespace qv::rounded
