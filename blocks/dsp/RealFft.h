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

namespace qv {

// Installs the FFT(u) slots (level 1) and makes sure the twiddle table exists.
void RegisterRealFft(BlockRecord* rec);

// Slots FFT(u) and IFFT have in common: one parameter (the sample time), no
// state, no work vectors, widths set by the model after registration.
namespace transform_block {

void InitSizes(BlockRecord* rec);
void InitSampleTimes(BlockRecord* rec);
// Installs the shared slots, the given Outputs slot and the empty ones.
void Install(BlockRecord* rec,
             void (*outputs)(double* y, double* state, const double* const* u, BlockRecord* rec,
                             int task));

}  // namespace transform_block

}  // namespace qv
