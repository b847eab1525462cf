// Complex radix-2 transform shared by the real FFT(u) and IFFT block types.
//
// ComplexFft computes, in place, Z[k] = sum over m of z[m] exp(-2 pi i k m / M)
// (unscaled) for M complex values held in two separate arrays, by decimation in
// frequency followed by a bit-reversal permutation, so the result is in natural
// order.
//
// Every butterfly of a stage with span S uses the twiddle of index j,
// cos((j-1) d) and sin((j-1) d) with d = 2 pi / S as a double. Those values
// depend on S and j only, so they are computed once per process into a static
// table (no heap) by PrepareFftTwiddles() and looked up afterwards; the results
// are bit for bit those of evaluating cos and sin for every butterfly group.
// The table covers spans up to kFftTableSpan; larger spans, and any call made
// before the table is ready, evaluate cos and sin per group instead.
#pragma once

#include <cstdint>

namespace qv {

// Largest span whose twiddles are kept (two tables of this many doubles).
inline constexpr int32_t kFftTableSpan = int32_t{1} << 15;

// Fills the twiddle table once per process; later calls return at once.
// Called by the registration of FFT(u) and IFFT, never from an Outputs slot.
void PrepareFftTwiddles();

// True once PrepareFftTwiddles() has filled the table.
bool FftTwiddlesReady();

// In-place forward transform of m complex values (re[0..m-1], im[0..m-1]).
// m must be a power of two; for any other m (0, negative, not a power of two)
// and for null arrays nothing is read or written. Never allocates.
// The inverse transform is obtained by exchanging re and im.
void ComplexFft(int32_t m, double* re, double* im);

}  // namespace qv
