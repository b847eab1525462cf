// sin, cos, hypot and log10 of our own, for the values the detector's
// results are made from: filter taps, FFT twiddles, the hourly level (and the
// scanner's pictures and peak levels, and the test recordings). C libraries
// differ from each other in the last bit for some arguments, so the model
// calls these by name, never std::sin and the rest, and the same recording
// gives the same clips and log values on every system. Other code, and every
// library the programs load, keeps the C library's functions.
//
// Each result is computed in double-double arithmetic to within about 2^-100
// of itself and rounded once to the nearest double (ties to even). That is
// the correctly rounded result unless the exact value lies closer than that
// to a point halfway between two doubles; no such argument is known, but
// that is checked, not proven: tests/platform/RoundedMath.cpp holds exact
// results for hard and extreme arguments, and the functions were compared
// with MPFR over random arguments of every binade. Where a result is exact
// (sin 0, cos 0, log10 of powers of ten, hypot 3 4) it is returned exactly.
//
// Slow next to a C library's (a few hundred operations a call, more for
// sin and cos of |x| > pi/4): meant for tables made once, not for per-sample
// work. Thread-safe.
#pragma once

namespace qv::rounded {

// Every finite x: the argument is reduced by pi/2 with 2/pi to 1376 bits, in
// exact integer arithmetic, so 1e22 or DBL_MAX get their true sine. x itself
// below 2^-27 for Sin (signed zeros kept, subnormals returned as they are),
// 1 for Cos. NaN for infinities and NaN.
double Sin(double x);
double Cos(double x);
void SinCos(double x, double* s, double* c);

// sqrt(x*x + y*y) for all doubles, without overflow or underflow in
// between; subnormal results rounded once. +inf when either is infinite
// (even with a NaN), else NaN when either is NaN.
double Hypot(double x, double y);

// log10(x) for every x > 0, subnormals included: -inf at +-0, NaN below 0
// and for NaN, +inf at +inf.
double Log10(double x);

// For tests: the two ways Sin and Cos are computed. SinCosQuick gives true
// and both rounded results when it can prove them (2^-27 <= |x| < 2^20),
// else false; SinCosCareful is the slow double-double path for any finite
// x at least 2^-27 in size.
namespace detail {
bool SinCosQuick(double x, double* s, double* c);
void SinCosCareful(double x, double* s, double* c);
}  // namespace detail

}  // namespace qv::rounded
