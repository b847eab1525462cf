// Integrate: running sum (optionally the mean) of the last D samples of every
// channel of a frame stream, kept in a ring (level-2 block type).
// Parameters: N samples per frame, S0 initial sum, D window, normalise,
// C channels, layout (nonzero: channel-contiguous frames, 0: interleaved).
#pragma once

#include "block/BlockRecord.h"

namespace qv {

void RegisterIntegrate(BlockRecord* rec);

}  // namespace qv
