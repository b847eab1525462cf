// FIFO buffer: turns frames of inFrameSize rows into overlapping frames of
// the last outFrameSize rows, keeping the older rows in a ring (level-2
// block type). Parameters: inFrameSize, outFrameSize, numChannels,
// channelMajor (nonzero: channel-contiguous frames, 0: interleaved).
#pragma once

#include "block/BlockRecord.h"
#include "block/Params.h"

namespace qv {

void RegisterFifo(BlockRecord* rec);

struct FifoParams {
    int32_t inFrameSize = 0;
    int32_t outFrameSize = 0;
    int32_t numChannels = 1;
    bool channelMajor = false;
};
BlockSpec FifoBlock(const FifoParams& p);

// Outputs restricted to the output rows firstRow.. of this step's frame (all
// channels); the other rows keep what they held. For a model that knows they
// go unread in this step. Does nothing for a record Outputs would refuse.
void FifoOutputsFrom(BlockRecord* rec, int32_t firstRow);

}  // namespace qv
