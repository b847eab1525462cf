// Downsample: splits a frame into decimated phase streams, one per output port.
#pragma once

#include "block/BlockRecord.h"

namespace qv {

void RegisterDownsample(BlockRecord* rec);

}  // namespace qv
