// FFT(u): real FFT block type (level 1).
//
// Turns a frame of N real samples (N a power of two) into its complex
// spectrum X[k] = sum over n of x[n] exp(-2 pi i k n / N), unscaled, as 2N
// doubles: the real parts of bins 0 .. N-1, then their imaginary parts. Works
// entirely inside its output buffer through a complex transform of N/2 points.
//
// Outputs runs only in major steps and only when the widths describe a usable
// transform (input N a power of two, output exactly 2N); with any other
// widths it reads and writes nothing, so a miswired record cannot reach
// outside its buffers.
#pragma once

#include "block/BlockRecord.h"
#include "block/Params.h"

namespace qv {

// Installs the FFT(u) slots (level 1) and makes sure the twiddle table exists.
void RegisterRealFft(BlockRecord* rec);

// The one parameter of FFT(u) and IFFT.
struct TransformParams {
    double samplePeriod = -1.0;  // -1: inherited
};
inline BlockSpec RealFftBlock(const TransformParams& p) {
    BlockSpec b{RegisterRealFft, 1};
    b.params[0] = NumberParam(p.samplePeriod);
    return b;
}

// Slots FFT(u) and IFFT have in common: one parameter (the sample time), no
// state, no work vectors, widths set by the model after registration.
namespace transform_block {

void InitSizes(BlockRecord* rec);
void InitSampleTimes(BlockRecord* rec);
// Installs the shared slots, the given Outputs slot and the empty ones.
void Install(BlockRecord* rec,
             void (*outputs)(double* y, double* state, const double* const* u, BlockRecord* rec,
                             int task));

// The rotation twiddles of the real transforms' packing: w_0 = (1, 0) and
// w_(k+1) = (wr c - wi s, wr s + wi c) with c, s the cosine and sine of
// theta = -2 pi / N (forward) or +2 pi / N (inverse), exactly as a running
// recurrence computes them. They depend on N and the direction alone, so
// they are tabled once per N, entries k = 0 .. N/2 - 1, the first time a
// transform of that N asks. Null for N beyond kRotationTableMax or not a
// power of two; the caller then runs the recurrence itself.
inline constexpr int32_t kRotationTableMax = int32_t{1} << 15;
struct Rotations {
    const double* re = nullptr;
    const double* im = nullptr;
};
Rotations RotationTable(int32_t n, bool inverse);

}  // namespace transform_block

}  // namespace qv
