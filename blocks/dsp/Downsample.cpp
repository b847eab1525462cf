#include "blocks/dsp/Downsample.h"

#include <algorithm>
#include <cstdint>

#include "block/Declare.h"
#include "block/InputView.h"
#include "block/Methods.h"
#include "block/Params.h"
#include "blocks/dsp/PhaseTable.h"

namespace qv {

namespace {

using namespace phase_table;

constexpr Texts kTexts{
    "Downsample phase count does not match its outputs",
    "Downsample factor out of range",
    "Downsample frame does not fit its ports",
    "Downsample phase out of range",
};

using Slot = double*;  // an output buffer

void InitSizes(BlockRecord* rec) {
    const int32_t n = ParamInt(rec, kLength);
    const int32_t d = ParamInt(rec, kFactor);
    const int32_t p = phase_table::DeclareSizes(rec);

    rec->inputCount = std::min(rec->inputCount, 1);
    if (rec->inputCount > 0) {
        rec->inputPorts[0].width = FitWidth(n, rec->inputPorts[0].width);
        rec->inputPorts[0].directFeedthrough = 1;
    }
    rec->outputCount = std::min(p, rec->outputCount);  // never more ports than bound
    if (p < 0) return;
    const int64_t m = d > 0 ? int64_t{n} / d : 0;
    for (int32_t j = 0; j < rec->outputCount; ++j)
        rec->outputPorts[j].width = FitWidth(m, rec->outputPorts[j].width);
}

const char* Check(const BlockRecord* rec, const int32_t* phase) {
    return phase_table::Check(rec, rec->outputCount, phase, kTexts, [rec](int32_t p, int32_t n, int32_t d) {
        if (n < 0 || rec->inputCount < 1 || n > rec->inputPorts[0].width) return false;
        const int32_t m = n / d;
        for (int32_t j = 0; j < p; ++j)
            if (rec->outputPorts[j].width < m) return false;
        return true;
    });
}

void InitConditions(BlockRecord* rec) {
    if (Refused(rec, Check(rec, nullptr))) return;
    Build<Slot>(rec, rec->outputCount, kTexts.phase);
}

void Outputs(BlockRecord* rec, int /*task*/) {
    Slot* out = Slots<Slot>(rec);
    const int32_t* phase = Phases(rec);
    if (out == nullptr || phase == nullptr) return;  // start failed and said so
    if (Refused(rec, Check(rec, phase))) return;
    const int32_t p = rec->outputCount;
    const int32_t d = ParamInt(rec, kFactor);
    const int32_t m = ParamInt(rec, kLength) / d;
    for (int32_t j = 0; j < p; ++j) out[j] = rec->outputPorts[j].signal;

    WithInput(rec->inputPorts[0], [&](const auto& x) {
        for (int32_t j = 0; j < p; ++j) {
            double* y = out[j];
            const int32_t at = phase[j];
            for (int32_t i = 0; i < m; ++i) y[i] = x[static_cast<int64_t>(i) * d + at];
        }
    });
}

}  // namespace

void RegisterDownsample(BlockRecord* rec) {
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = DeclareInheritedSampleTime;
    rec->methods.InitConditions = InitConditions;
    rec->methods.Outputs = Outputs;
    rec->methods.Terminate = Free<Slot>;  // frees the phase table
}

}  // namespace qv
