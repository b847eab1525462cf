// What a block type declares about itself in InitSizes and InitSampleTimes.
// Every type writes the same record fields, so the list of fields is kept
// here once and each type names only the values that are its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "block/BlockRecord.h"

namespace qv {

// The counts of a block besides its ports. A field a type leaves out of its
// designated initializer takes the value most blocks of this model have.
struct BlockSizes {
    int32_t params = 0;  // paramCountExpected
    int32_t contStates = 0;
    int32_t discStates = 0;
    int32_t sampleTimes = 1;
    int32_t intWork = 0;
    int32_t realWork = 0;
    int32_t ptrWork = 0;
    int32_t modes = 0;
};

inline void DeclareSizes(BlockRecord* rec, const BlockSizes& sizes) {
    rec->paramCountExpected = sizes.params;
    rec->contStateCount = sizes.contStates;
    rec->discStateCount = sizes.discStates;
    rec->sampleTimeCount = sizes.sampleTimes;
    rec->intWorkCount = sizes.intWork;
    rec->realWorkCount = sizes.realWork;
    rec->ptrWorkCount = sizes.ptrWork;
    rec->modeCount = sizes.modes;
}

// Level-1 types: the model sets both widths after registration (-1 until
// then), and the output depends on the input of the same step.
inline void DeclareLevel1Widths(BlockRecord* rec) {
    rec->inputCount = -1;
    rec->outputCount = -1;
    rec->directFeedthrough = 1;
}

// The block's first sample time; a record bound without sample-time storage
// is left alone.
inline void DeclareSampleTime(BlockRecord* rec, double period, double offset) {
    if (rec->samplePeriods != nullptr) rec->samplePeriods[0] = period;
    if (rec->sampleOffsets != nullptr) rec->sampleOffsets[0] = offset;
}

// Period -1, offset 1: inherited. The model imposes the rate it decided.
inline void DeclareInheritedSampleTime(BlockRecord* rec) { DeclareSampleTime(rec, -1.0, 1.0); }

// Port width to declare: `want` within 0..bound. Ports were bound by the
// model before InitSizes, so a declared width never exceeds the bound one and
// later checks against the width are checks against the real buffer.
inline int32_t FitWidth(int64_t want, int32_t bound) {
    return static_cast<int32_t>(std::clamp<int64_t>(want, 0, bound));
}

// Count to declare: `want` within 0..INT32_MAX.
inline int32_t FitCount(int64_t want) { return FitWidth(want, std::numeric_limits<int32_t>::max()); }

}  // namespace qv
