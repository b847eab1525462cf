// Pulse Limited Flip Flop: per-sample set/reset flip-flop whose pulses are stretched
// to a minimum and cut at a maximum length.
#pragma once

#include "block/BlockRecord.h"

namespace qv {

void RegisterPulseLimitedFlipFlop(BlockRecord* rec);

}  // namespace qv
