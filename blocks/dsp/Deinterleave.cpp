/*
 * Turns a frame stored sample by sample into one stored channel by channel, carrying no state
 * between calls. InitSizes declares the ports from the two parameters; Outputs reads the same
 * parameters again and either reports an error or writes the reordered frame.
 */
#include "blocks/dsp/Deinterleave.h"

#include <algorithm>
#include <cstdint>

#include "block/Declare.h"
#include "block/InputView.h"
#include "block/Methods.h"
#include "block/Params.h"

namespace qv {

namespace {

enum Param { kChannels, kFrame };

void InitSizes(BlockRecord* rec) {
    DeclareSizes(rec, {.params = 2});
    // One factor is widened first, so the product is formed in 64 bits and two large int32 values
    // cannot overflow it.
    const int64_t width = int64_t{ParamInt(rec, kChannels)} * ParamInt(rec, kFrame);
    rec->inputCount = std::min(rec->inputCount, 1);
    if (rec->inputCount > 0) {
        rec->inputPorts[0].width = FitWidth(width, rec->inputPorts[0].width);
        rec->inputPorts[0].directFeedthrough = 1;
    }
    rec->outputCount = std::min(rec->outputCount, 1);
    if (rec->outputCount > 0) rec->outputPorts[0].width = FitWidth(width, rec->outputPorts[0].width);
}

// The block has no start of its own, so the frame is checked at every call.
void Outputs(BlockRecord* rec, int /*task*/) {
    const int32_t c = ParamInt(rec, kChannels);
    const int32_t f = ParamInt(rec, kFrame);
    const int64_t width = int64_t{c} * f;
    // Ports wider than the frame pass, and output elements past it are left as they were. A zero
    // count also passes and writes nothing.
    if (c < 0 || f < 0 || rec->inputCount < 1 || rec->outputCount < 1 || width > rec->inputPorts[0].width ||
        width > rec->outputPorts[0].width) {
        SetError(rec, "Deinterleave frame does not fit its ports");
        return;
    }
    double* y = rec->outputPorts[0].signal;
    if (c == 1 && rec->inputPorts[0].contiguous != nullptr) {
        // Mono: a plain copy.
        std::copy_n(rec->inputPorts[0].contiguous, f, y);
        return;
    }
    WithInput(rec->inputPorts[0], [&](const auto& x) {
        for (int32_t ch = 0; ch < c; ++ch) {
            // y moves straight on while x is read with a stride of c: for c = 2 and f = 3 the
            // reads are x[0], x[2], x[4], x[1], x[3], x[5].
            for (int32_t i = 0; i < f; ++i) *y++ = x[static_cast<int64_t>(i) * c + ch];
        }
    });
}

}  // namespace

BlockSpec DeinterleaveBlock(const DeinterleaveParams& p) {
    BlockSpec b{RegisterDeinterleave};
    b.params[kChannels] = NumberParam(p.channels);
    b.params[kFrame] = NumberParam(p.frame);
    return b;
}

void RegisterDeinterleave(BlockRecord* rec) {
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = DeclareInheritedSampleTime;
    rec->methods.Outputs = Outputs;
    rec->methods.Terminate = EmptyMethod;
}

}  // namespace qv
