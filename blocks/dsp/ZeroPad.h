// Zero Pad: lengthens a frame with zeros, or cuts it, to a length fixed at start.
#pragma once

#include <cstdint>

#include "block/BlockRecord.h"
#include "block/Params.h"

namespace qv {

void RegisterZeroPad(BlockRecord* rec);

// One parameter, a column: the length K, then whether a longer input is cut
// to K or passed whole.
struct ZeroPadParams {
    int32_t length = -1;  // -1: the input's
    bool cut = true;
};
BlockSpec ZeroPadBlock(const ZeroPadParams& p);

}  // namespace qv
