// Gated Shift Register: an L-stage shift register per channel, clocked by a gate input.
#pragma once

#include "block/BlockRecord.h"

namespace qv {

void RegisterGatedShiftRegister(BlockRecord* rec);

}  // namespace qv
