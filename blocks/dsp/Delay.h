// Delay: shifts every channel of a frame stream by D samples across frame
// boundaries, keeping the last D samples in a ring (level-2 block type).
// Parameters: N samples per frame, D delay, C channels, layout (nonzero:
// channel-contiguous frames, 0: interleaved).
#pragma once

#include "block/BlockRecord.h"

namespace qv {

void RegisterDelay(BlockRecord* rec);

}  // namespace qv
