// Upsample & Hold: repeats each input sample over a group to build a longer frame.
#pragma once

#include "block/BlockRecord.h"

namespace qv {

void RegisterUpsampleHold(BlockRecord* rec);

}  // namespace qv
