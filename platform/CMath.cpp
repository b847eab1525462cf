// The C library's sin, cos, sincos, hypot and log10, replaced for every
// program of this project by the correctly rounded ones of RoundedMath.h.
// glibc's and the Windows runtime's versions differ from each other (and
// from the exact result) in the last bit for some arguments, and the
// detector's filter taps, FFT twiddles and hourly levels come from these
// functions: with our own, the same recording gives the same clips and log
// values on every system and with every C library.
//
// A program's own definition comes before the C library's in the link (a
// static library member on Windows, interposition on ELF systems), so the
// model code and the tests' reference code keep calling std::sin and the
// rest. This file includes no C math header, so the declarations cannot
// disagree about noexcept.
#include "platform/RoundedMath.h"

extern "C" {

double sin(double x) { return qv::rounded::Sin(x); }
double cos(double x) { return qv::rounded::Cos(x); }
// The compiler turns sin(x) and cos(x) of one x into a sincos call.
void sincos(double x, double* s, double* c) { qv::rounded::SinCos(x, s, c); }
double hypot(double x, double y) { return qv::rounded::Hypot(x, y); }
double log10(double x) { return qv::rounded::Log10(x); }

}  // extern "C"
