// Upsample & Hold: repeats each input sample over a group to build a longer frame.
#pragma once

#include <cstdint>
#include <span>

#include "block/BlockRecord.h"
#include "block/Params.h"

namespace qv {

void RegisterUpsampleHold(BlockRecord* rec);

struct UpsampleHoldParams {
    int32_t length = 0;  // input frame
    int32_t factor = 1;
    std::span<const double> phases;  // 1-based, one per input port
};
BlockSpec UpsampleHoldBlock(const UpsampleHoldParams& p);

}  // namespace qv
