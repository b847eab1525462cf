/*
 * Runs the signal chain's arithmetic over whole arrays of doubles. The loops sit in Body functions
 * in the unnamed namespace, and the QV_TWO_LANE_SETS lines give each one its public name and its
 * two builds. Steps that pass many arrays take a frame struct, which a Body unpacks into restrict
 * parameters for a Loop. The two scans, AnyActive and AnyFallingEdge, are written by hand instead
 * because they can stop early. No function here keeps state between calls.
 */
#include "model/ChainKernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "model/SignalChain.h"
#include "platform/CpuLanes.h"

namespace qv::chain {

namespace {

// Each body takes its arrays as restrict parameters, which lets the
// compiler vectorise it; flags are 0.0 or 1.0, so a product of two flags is
// their conjunction exactly, and keeps the loop free of branches.

QV_LANE_BODY void SquaresBody(const double* __restrict x, double* __restrict out, int n) {
    for (int i = 0; i < n; ++i) out[i] = x[i] * x[i];
}

QV_LANE_BODY void AddConstantBody(const double* __restrict x, double c, double* __restrict out, int n) {
    for (int i = 0; i < n; ++i) out[i] = x[i] + c;
}

QV_LANE_BODY void ScaleBody(double g, const double* __restrict x, double* __restrict out, int n) {
    for (int i = 0; i < n; ++i) out[i] = g * x[i];
}

QV_LANE_BODY void AddIntoBody(const double* __restrict x, double* __restrict sum, int n) {
    for (int i = 0; i < n; ++i) sum[i] += x[i];
}

QV_LANE_BODY void SumBody(const double* __restrict x, const double* __restrict y, double* __restrict out, int n) {
    for (int i = 0; i < n; ++i) out[i] = x[i] + y[i];
}

// A zero divisor is not tested for: the element becomes infinite or NaN by the usual
// floating-point rules, and the loop goes on.
QV_LANE_BODY void QuotientBody(const double* __restrict x, const double* __restrict y, double* __restrict out,
                               int n) {
    for (int i = 0; i < n; ++i) out[i] = x[i] / y[i];
}

// The comparison is strict, so an element equal to the threshold gives 0, and so does a NaN.
QV_LANE_BODY void FlagAboveBody(double threshold, const double* __restrict x, double* __restrict out, int n) {
    for (int i = 0; i < n; ++i) out[i] = Flag(threshold < x[i]);
}

QV_LANE_BODY void FlagBothBody(const double* __restrict a, const double* __restrict b, double* __restrict out,
                               int n) {
    for (int i = 0; i < n; ++i) out[i] = Flag(Active(a[i])) * Flag(Active(b[i]));
}

QV_LANE_BODY void RisingEdgesBody(const double* __restrict pulse, const double* __restrict previous,
                                  double* __restrict edge, int n) {
    // Joined with & on integers, not &&, so both sides are evaluated and the loop has no branch.
    for (int i = 0; i < n; ++i) edge[i] = Flag((static_cast<int>(Active(pulse[i])) & static_cast<int>(!Active(previous[i]))) != 0);
}

// With a ratio of 2.2 and a past value p of 2, an energy of 0.5 sets drop, since (1 / 0.5) * 2 =
// 4. An energy of 5 sets rise, since 5 / 2 = 2.5. An energy of 2 sets neither, as both quotients
// are 1. Reset is set by a drop or by a hold-off count still above its threshold.
QV_LANE_BODY void PeakFirstLoop(const double* __restrict delayed, const double* __restrict count,
                                const double* __restrict energy, double* __restrict past, double* __restrict drop,
                                double* __restrict holdOff, double* __restrict reset, double* __restrict rise,
                                double floor, double ratio, double holdOffThreshold, int n) {
    for (int i = 0; i < n; ++i) {
        const double p = delayed[i] + floor;
        past[i] = p;
        // Formed as a reciprocal and a product, as the diagram does.
        const double d = Flag(ratio < (1.0 / energy[i]) * p);
        drop[i] = d;
        const double h = Flag(holdOffThreshold < count[i]);
        holdOff[i] = h;
        reset[i] = Flag((static_cast<int>(Active(d)) | static_cast<int>(Active(h))) != 0);
        rise[i] = Flag(ratio < energy[i] / p);
    }
}

// The struct's pointers carry no restrict promise, so they go through PeakFirstLoop's parameters,
// which do.
QV_LANE_BODY void PeakFirstBody(const PeakFirstFrame& f, int n) {
    PeakFirstLoop(f.delayed, f.count, f.energy, f.past, f.drop, f.holdOff, f.reset, f.rise, f.floor, f.ratio,
                  f.holdOffThreshold, n);
}

QV_LANE_BODY void ValveLoop(const double* __restrict seconds, const double* __restrict edgeTime,
                            const double* __restrict pulse, double* __restrict elapsed, double* __restrict open,
                            double* __restrict gate, double window, int n) {
    for (int i = 0; i < n; ++i) {
        const double e = seconds[i] - edgeTime[i];
        elapsed[i] = e;
        // With a window of 20, an elapsed time of exactly 20 leaves the valve shut and 20.5 opens
        // it; the gate is 1 only where the valve is open and the pulse is active.
        const double o = Flag(window < e);
        open[i] = o;
        gate[i] = Flag(Active(pulse[i])) * o;
    }
}

QV_LANE_BODY void ValveBody(const ValveFrame& f, int n) {
    ValveLoop(f.seconds, f.edgeTime, f.pulse, f.elapsed, f.open, f.gate, f.window, n);
}

// Complex product in split form: each array holds all real parts first, then all imaginary parts,
// so it needs 2 * bins doubles. For one bin, x = {1, 2} and h = {3, 4} give re = 3 - 8 = -5 and im
// = 6 + 4 = 10.
QV_LANE_BODY void SpectrumProductBody(const double* x, const double* h, double* out, int bins) {
    const double* __restrict xr = x;
    const double* __restrict xi = x + bins;
    const double* __restrict hr = h;
    const double* __restrict hi = h + bins;
    double* __restrict re = out;
    double* __restrict im = out + bins;
    for (int k = 0; k < bins; ++k) {
        re[k] = xr[k] * hr[k] - xi[k] * hi[k];
        im[k] = xi[k] * hr[k] + xr[k] * hi[k];
    }
}

}  // namespace

QV_TWO_LANE_SETS(Squares, (const double* x, double* out, int n), (x, out, n))
QV_TWO_LANE_SETS(AddConstant, (const double* x, double c, double* out, int n), (x, c, out, n))
QV_TWO_LANE_SETS(Scale, (double g, const double* x, double* out, int n), (g, x, out, n))
QV_TWO_LANE_SETS(AddInto, (const double* x, double* sum, int n), (x, sum, n))
QV_TWO_LANE_SETS(Sum, (const double* x, const double* y, double* out, int n), (x, y, out, n))
QV_TWO_LANE_SETS(Quotient, (const double* x, const double* y, double* out, int n), (x, y, out, n))
QV_TWO_LANE_SETS(FlagAbove, (double threshold, const double* x, double* out, int n), (threshold, x, out, n))
QV_TWO_LANE_SETS(FlagBoth, (const double* a, const double* b, double* out, int n), (a, b, out, n))
QV_TWO_LANE_SETS(RisingEdges, (const double* pulse, const double* previous, double* edge, int n),
                 (pulse, previous, edge, n))
namespace {

// Mostly all zero, so the scan runs to the end: the portable loop stops at
// the first active value, the wide one tests four at a time (an ordered
// not-equal is false for NaN, as Active is).
bool AnyActivePortable(const double* x, int n) {
    for (int i = 0; i < n; ++i)
        if (Active(x[i])) return true;
    return false;
}

#if defined(QV_HAVE_WIDE_LANES)
QV_WIDE_TARGET bool AnyActiveWide(const double* x, int n) {
    const __m256d zero = _mm256_setzero_pd();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256d a = _mm256_cmp_pd(_mm256_loadu_pd(x + i), zero, _CMP_NEQ_OQ);
        const __m256d b = _mm256_cmp_pd(_mm256_loadu_pd(x + i + 4), zero, _CMP_NEQ_OQ);
        const __m256d c = _mm256_cmp_pd(_mm256_loadu_pd(x + i + 8), zero, _CMP_NEQ_OQ);
        const __m256d d = _mm256_cmp_pd(_mm256_loadu_pd(x + i + 12), zero, _CMP_NEQ_OQ);
        // One test for 16 elements: the four comparison masks are merged, so any active element
        // gives a non-zero result.
        if (_mm256_movemask_pd(_mm256_or_pd(_mm256_or_pd(a, b), _mm256_or_pd(c, d))) != 0) return true;
    }
    // The last n - i elements, at most 15, go through the portable loop, so nothing past x[n - 1]
    // is read.
    return AnyActivePortable(x + i, n - i);
}
#endif

}  // namespace

// Some active value has an inactive one after it exactly when the first
// active value comes before the last inactive one: two short scans from
// either end instead of a test of every pair.
bool AnyFallingEdge(const double* x, int n) {
    // For {0, 1, 0, 1} the scans stop at 1 and 2, so there is a fall. With nothing active
    // firstActive is n, and with every element active from firstActive on the two scans meet
    // there; neither is less than lastInactive, so the answer is false, as it is for n = 0.
    int firstActive = 0;
    while (firstActive < n && !Active(x[firstActive])) ++firstActive;
    int lastInactive = n - 1;
    while (lastInactive > firstActive && Active(x[lastInactive])) --lastInactive;
    return firstActive < lastInactive;
}

bool AnyActive(const double* x, int n) {
#if defined(QV_HAVE_WIDE_LANES)
    if (host::WideLanes()) return AnyActiveWide(x, n);
#endif
    return AnyActivePortable(x, n);
}

QV_TWO_LANE_SETS(PeakFirst, (const PeakFirstFrame& f, int n), (f, n))
QV_TWO_LANE_SETS(Valve, (const ValveFrame& f, int n), (f, n))
QV_TWO_LANE_SETS(SpectrumProduct, (const double* x, const double* h, double* out, int bins), (x, h, out, bins))

}  // namespace qv::chain
