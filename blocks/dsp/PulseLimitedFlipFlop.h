// Pulse Limited Flip Flop: per-sample set/reset flip-flop whose pulses are stretched
// to a minimum and cut at a maximum length.
#pragma once

#include <cstdint>

#include "block/BlockRecord.h"
#include "block/Params.h"

namespace qv {

void RegisterPulseLimitedFlipFlop(BlockRecord* rec);

struct PulseLimitedFlipFlopParams {
    int32_t frame = 0;
    bool initialSet = false;  // the output before the first sample
    int32_t minWidth = 0;     // samples; 0: no minimum
    double maxWidth = 0.0;    // samples; 0 or infinite: no maximum
    int32_t channels = 1;
    bool channelMajor = false;
};
BlockSpec PulseLimitedFlipFlopBlock(const PulseLimitedFlipFlopParams& p);

}  // namespace qv
