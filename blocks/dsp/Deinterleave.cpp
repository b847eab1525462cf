#include "blocks/dsp/Deinterleave.h"

#include <algorithm>
#include <cstdint>

#include "block/Params.h"

namespace qv {

namespace {

// Ports were bound by the model before InitSizes: a declared width never
// exceeds the bound one, so later checks against the width are checks
// against the real buffer.
int32_t Fit(int64_t want, int32_t bound) { return static_cast<int32_t>(std::clamp<int64_t>(want, 0, bound)); }

void InitSizes(BlockRecord* rec) {
    rec->paramCountExpected = 2;
    rec->contStateCount = 0;
    rec->discStateCount = 0;
    const int64_t width = int64_t{ParamInt(rec, 0)} * ParamInt(rec, 1);
    rec->inputCount = std::min(rec->inputCount, 1);
    if (rec->inputCount > 0) {
        rec->inputPorts[0].width = Fit(width, rec->inputPorts[0].width);
        rec->inputPorts[0].directFeedthrough = 1;
    }
    rec->outputCount = std::min(rec->outputCount, 1);
    if (rec->outputCount > 0) rec->outputPorts[0].width = Fit(width, rec->outputPorts[0].width);
    rec->sampleTimeCount = 1;
}

void InitSampleTimes(BlockRecord* rec) {
    rec->samplePeriods[0] = -1.0;
    rec->sampleOffsets[0] = 1.0;
}

// The block has no start of its own, so the frame is checked at every call.
void Outputs(BlockRecord* rec, int /*task*/) {
    const int32_t c = ParamInt(rec, 0);
    const int32_t f = ParamInt(rec, 1);
    const int64_t width = int64_t{c} * f;
    if (c < 0 || f < 0 || rec->inputCount < 1 || rec->outputCount < 1 || width > rec->inputPorts[0].width ||
        width > rec->outputPorts[0].width) {
        SetError(rec, "Deinterleave frame does not fit its ports");
        return;
    }
    const double* const* x = rec->inputPorts[0].signals;
    double* y = rec->outputPorts[0].signal;
    for (int32_t ch = 0; ch < c; ++ch) {
        for (int32_t i = 0; i < f; ++i) *y++ = *x[static_cast<int64_t>(i) * c + ch];
    }
}

void Terminate(BlockRecord* /*rec*/) {}

}  // namespace

void RegisterDeinterleave(BlockRecord* rec) {
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = InitSampleTimes;
    rec->methods.Outputs = Outputs;
    rec->methods.Terminate = Terminate;
}

}  // namespace qv
