// The element-wise steps of the signal chain over whole frames, each built
// for the portable lanes and for AVX2 (chosen at run time). Every element
// sees the same operations in the same order on either path. Outputs never
// overlap inputs.
#pragma once

namespace qv::chain {

// out = x * x
void Squares(const double* x, double* out, int n);
// out = x + c
void AddConstant(const double* x, double c, double* out, int n);
// out = g * x
void Scale(double g, const double* x, double* out, int n);
// sum += x
void AddInto(const double* x, double* sum, int n);
// out = x + y
void Sum(const double* x, const double* y, double* out, int n);
// out = x / y
void Quotient(const double* x, const double* y, double* out, int n);
// out = Flag(threshold < x)
void FlagAbove(double threshold, const double* x, double* out, int n);
// out = Flag(Active(a) && Active(b))
void FlagBoth(const double* a, const double* b, double* out, int n);
// edge = Flag(Active(pulse) && !Active(previous))
void RisingEdges(const double* pulse, const double* previous, double* edge, int n);
// Whether any of x is Active.
bool AnyActive(const double* x, int n);
// Whether some x[i] is Active and x[i + 1] is not.
bool AnyFallingEdge(const double* x, int n);

// The peak detector's first group, past energy to rise flag.
struct PeakFirstFrame {
    const double* delayed;
    const double* count;
    const double* energy;
    double* past;
    double* drop;
    double* holdOff;
    double* reset;
    double* rise;
    double floor, ratio, holdOffThreshold;
};
void PeakFirst(const PeakFirstFrame& f, int n);

// The valve after the shift register: elapsed time, valve open, clip gate.
struct ValveFrame {
    const double* seconds;
    const double* edgeTime;
    const double* pulse;
    double* elapsed;
    double* open;
    double* gate;
    double window;
};
void Valve(const ValveFrame& f, int n);

}  // namespace qv::chain
