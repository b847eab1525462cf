// Downsample: splits a frame into decimated phase streams, one per output port.
#pragma once

#include <cstdint>
#include <span>

#include "block/BlockRecord.h"
#include "block/Params.h"

namespace qv {

void RegisterDownsample(BlockRecord* rec);

struct DownsampleParams {
    int32_t length = 0;  // input frame
    int32_t factor = 1;
    std::span<const double> phases;  // 1-based, one per output port
};
BlockSpec DownsampleBlock(const DownsampleParams& p);

}  // namespace qv
