// IFFT: real IFFT block type (level 1).
//
// Turns a conjugate-symmetric spectrum of N bins (2N doubles: real parts,
// then imaginary parts) back into N real samples,
// x[n] = (1/N) sum over k of X[k] exp(+2 pi i k n / N), written to the first N
// output doubles. Output width 2N; the upper half is scratch space of the
// transform (its last N/2 values are never written).
//
// Outputs runs only in major steps and only when input and output are both
// 2N wide with N a power of two; with any other widths it reads and writes
// nothing.
#pragma once

#include "block/BlockRecord.h"
#include "block/Params.h"
#include "blocks/dsp/RealFft.h"

namespace qv {

// Installs the IFFT slots (level 1) and makes sure the twiddle table exists.
void RegisterRealIfft(BlockRecord* rec);

inline BlockSpec RealIfftBlock(const TransformParams& p) {
    BlockSpec b{RegisterRealIfft, 1};
    b.params[0] = NumberParam(p.samplePeriod);
    return b;
}

}  // namespace qv
