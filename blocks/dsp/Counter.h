// Counter: one count per channel, advanced once per input sample by 1 or by
// a step input, up or down, optionally held at a limit, with optional reset
// and load inputs (level-2 block type). Inputs, those present in this order:
// step, reset, load.
#pragma once

#include <cstdint>

#include "block/BlockRecord.h"
#include "block/Params.h"

namespace qv {

void RegisterCounter(BlockRecord* rec);

struct CounterParams {
    int32_t frame = 0;
    bool hasStep = false;   // a step input instead of steps of 1
    bool hasReset = false;  // a reset input: the count goes to 0
    bool hasLoad = false;   // a load input: the count goes to loadValue
    bool countDown = false;
    double loadValue = 0.0;
    bool limited = false;  // held once it reaches the limit
    double limit = 0.0;
    double initialCount = 0.0;
    int32_t channels = 1;
    bool channelMajor = false;
    double samplePeriod = -1.0;  // -1: inherited
};
BlockSpec CounterBlock(const CounterParams& p);

}  // namespace qv
