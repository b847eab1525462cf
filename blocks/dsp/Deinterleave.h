// Deinterleave: reorders an interleaved multichannel frame into one column per channel.
#pragma once

#include "block/BlockRecord.h"

namespace qv {

void RegisterDeinterleave(BlockRecord* rec);

}  // namespace qv
