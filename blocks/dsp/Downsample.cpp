/*
 * Picks every d-th sample of the input frame for each output port, with a separate starting offset
 * per port. The offsets and a scratch array of output pointers live in a phase table that
 * InitConditions builds and Terminate frees. Outputs runs only if the settings were kept and both
 * parts of the table exist; nothing passes from one frame to the next, so there is no Update.
 */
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

// Error texts handed to the shared phase table code; the order follows the fields of Texts.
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
    // The factor is not yet checked here, hence the guard against dividing by zero. The division
    // drops a partial group: n = 10 and d = 4 give m = 2.
    const int64_t m = d > 0 ? int64_t{n} / d : 0;
    for (int32_t j = 0; j < rec->outputCount; ++j)
        rec->outputPorts[j].width = FitWidth(m, rec->outputPorts[j].width);
}

const char* Check(const BlockRecord* rec) {
    return phase_table::Check(rec, rec->outputCount, kTexts, [rec](int32_t p, int32_t n, int32_t d) {
        if (n < 0 || rec->inputCount < 1 || n > rec->inputPorts[0].width) return false;
        const int32_t m = n / d;
        // Each output port must hold m samples; wider ones are accepted.
        for (int32_t j = 0; j < p; ++j)
            if (rec->outputPorts[j].width < m) return false;
        return true;
    });
}

void InitConditions(BlockRecord* rec) {
    DropSettings(rec);
    if (Refused(rec, Check(rec))) return;
    Build<Slot>(rec, rec->outputCount, kTexts.phase);
    if (Slots<Slot>(rec) == nullptr || Phases(rec) == nullptr) return;  // failed and said so
    // Kept last, so settings exist only together with a complete table.
    KeepSettings(rec, phase_table::Settings{ParamInt(rec, kLength), ParamInt(rec, kFactor)});
}

void Outputs(BlockRecord* rec, int /*task*/) {
    Slot* out = Slots<Slot>(rec);
    const int32_t* phase = Phases(rec);
    phase_table::Settings s;
    if (!KeptSettings(rec, s) || out == nullptr || phase == nullptr) return;  // start failed and said so
    const int32_t p = rec->outputCount;
    const int32_t d = s.factor;
    const int32_t m = s.length / d;
    // Fetched again at each call, so the table never supplies a signal address from an earlier
    // step.
    for (int32_t j = 0; j < p; ++j) out[j] = rec->outputPorts[j].signal;

    WithInput(rec->inputPorts[0], [&](const auto& x) {
        for (int32_t j = 0; j < p; ++j) {
            double* y = out[j];
            const int32_t at = phase[j];
            // With d = 4, m = 2 and at = 1 the port gets x[1] and x[5]. The index is computed in
            // 64 bits.
            for (int32_t i = 0; i < m; ++i) y[i] = x[static_cast<int64_t>(i) * d + at];
        }
    });
}

}  // namespace

BlockSpec DownsampleBlock(const DownsampleParams& p) {
    BlockSpec b{RegisterDownsample};
    b.params[kLength] = NumberParam(p.length);
    b.params[kFactor] = NumberParam(p.factor);
    b.params[kPhases] = RowParam(p.phases);
    return b;
}

// Terminate has real work here because of the table; Build, Slots and Free all have to name the
// same Slot type.
void RegisterDownsample(BlockRecord* rec) {
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = DeclareInheritedSampleTime;
    rec->methods.InitConditions = InitConditions;
    rec->methods.Outputs = Outputs;
    rec->methods.Terminate = Free<Slot>;  // frees the phase table
}

}  // namespace qv
