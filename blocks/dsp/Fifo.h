// FIFO buffer: turns frames of inFrameSize rows into overlapping frames of
// the last outFrameSize rows, keeping the older rows in a ring (level-2
// block type). Parameters: inFrameSize, outFrameSize, numChannels,
// channelMajor (nonzero: channel-contiguous frames, 0: interleaved).
#pragma once

#include "block/BlockRecord.h"

namespace qv {

void RegisterFifo(BlockRecord* rec);

}  // namespace qv
