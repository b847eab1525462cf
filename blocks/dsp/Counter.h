// Counter: one count per channel, advanced once per input sample by 1 or by
// a step input, up or down, optionally held at a limit, with optional reset
// and load inputs (level-2 block type). Inputs, those present in this order:
// step, reset, load.
#pragma once

#include "block/BlockRecord.h"

namespace qv {

void RegisterCounter(BlockRecord* rec);

}  // namespace qv
