// Zero Pad: lengthens a frame with zeros, or cuts it, to a length fixed at start.
#pragma once

#include "block/BlockRecord.h"

namespace qv {

void RegisterZeroPad(BlockRecord* rec);

}  // namespace qv
