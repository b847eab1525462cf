// Integrate: running sum (optionally the mean) of the last D samples of every
// channel of a frame stream, kept in a ring (level-2 block type).
// Parameters: N samples per frame, S0 initial sum, D window, normalise,
// C channels, layout (nonzero: channel-contiguous frames, 0: interleaved).
#pragma once

#include "block/BlockRecord.h"
#include "block/Params.h"

namespace qv {

void RegisterIntegrate(BlockRecord* rec);

struct IntegrateParams {
    int32_t frame = 0;          // N
    double initialSum = 0.0;    // S0
    int32_t window = 0;         // D
    bool normalise = false;     // the mean instead of the sum
    int32_t channels = 1;       // C
    bool channelMajor = false;  // layout
};
BlockSpec IntegrateBlock(const IntegrateParams& p);

// Outputs of two Integrate records at once, with exactly the values two
// separate calls give. Each running sum is one long chain of dependent
// additions; two chains side by side run in about the time of one. Records
// that do not fit the joint pass (more than one channel, long windows,
// unequal frames, inputs not contiguous, outputs overlapping the other's
// input) simply run one after the other.
// With firstSum given, the joint pass also adds up a's outputs in order from
// 0.0 and stores the total there; true when it did (false: a fallback).
bool IntegrateOutputsBoth(BlockRecord* a, BlockRecord* b, double* firstSum = nullptr);

// The outputs a one-channel record would give, from its committed state on,
// for the inputs u[0..n), with the same operations its Outputs does; the
// record is left as it is. False for another kind of record.
bool IntegrateLookAhead(BlockRecord* rec, const double* u, int64_t n, double* y);

}  // namespace qv
