// Delay: shifts every channel of a frame stream by D samples across frame
// boundaries, keeping the last D samples in a ring (level-2 block type).
// Parameters: N samples per frame, D delay, C channels, layout (nonzero:
// channel-contiguous frames, 0: interleaved).
#pragma once

#include <cstdint>
#include <vector>

#include "block/BlockRecord.h"
#include "block/Params.h"

namespace qv {

void RegisterDelay(BlockRecord* rec);

struct DelayParams {
    int32_t frame = 0;          // N
    int32_t delay = 0;          // D
    int32_t channels = 1;       // C
    bool channelMajor = false;  // layout
};
BlockSpec DelayBlock(const DelayParams& p);

// What a one-channel record gives next before any new input comes out: the
// D samples of its ring, oldest first. False for another kind of record.
bool DelayPending(BlockRecord* rec, std::vector<double>& out);

}  // namespace qv
