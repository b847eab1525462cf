// Deinterleave: reorders an interleaved multichannel frame into one column per channel.
#pragma once

#include <cstdint>

#include "block/BlockRecord.h"
#include "block/Params.h"

namespace qv {

void RegisterDeinterleave(BlockRecord* rec);

struct DeinterleaveParams {
    int32_t channels = 1;
    int32_t frame = 0;  // samples per channel
};
BlockSpec DeinterleaveBlock(const DeinterleaveParams& p);

}  // namespace qv
