// Gated Shift Register: an L-stage shift register per channel, clocked by a gate input.
#pragma once

#include <cstdint>

#include "block/BlockRecord.h"
#include "block/Params.h"

namespace qv {

void RegisterGatedShiftRegister(BlockRecord* rec);

struct GatedShiftRegisterParams {
    int32_t frame = 0;
    int32_t stages = 0;  // L
    int32_t channels = 1;
    bool channelMajor = false;
};
BlockSpec GatedShiftRegisterBlock(const GatedShiftRegisterParams& p);

}  // namespace qv
