/*
 * Stretches each frame of l input samples into l groups of u output rows, where each input port
 * takes over at its own row of the group and its value is held until the next takeover. InitSizes
 * narrows the ports to those lengths, and InitConditions checks the fit, builds the phase table
 * and keeps the settings last. Outputs depends on that order, since it returns without writing
 * when settings or table are absent.
 */
#include "blocks/dsp/UpsampleHold.h"

#include <algorithm>
#include <cstdint>

#include "block/Declare.h"
#include "block/Methods.h"
#include "block/Params.h"
#include "blocks/dsp/PhaseTable.h"

namespace qv {

namespace {

using namespace phase_table;

constexpr Texts kTexts{
    "Upsample & Hold phase count does not match its inputs",
    "Upsample & Hold factor out of range",
    "Upsample & Hold frame does not fit its ports",
    "Upsample & Hold phase out of range",
};

using Slot = const double* const*;  // an input port's element pointers

void InitSizes(BlockRecord* rec) {
    const int32_t l = ParamInt(rec, kLength);
    const int32_t u = ParamInt(rec, kFactor);
    const int32_t p = phase_table::DeclareSizes(rec);

    rec->inputCount = std::min(p, rec->inputCount);  // never more ports than bound
    if (p < 0) return;
    for (int32_t j = 0; j < rec->inputCount; ++j) rec->inputPorts[j].width = FitWidth(l, rec->inputPorts[j].width);
    if (rec->inputCount > 0) rec->inputPorts[0].directFeedthrough = 1;
    rec->outputCount = std::min(rec->outputCount, 1);
    if (rec->outputCount > 0)
        rec->outputPorts[0].width = FitWidth(int64_t{u} * l, rec->outputPorts[0].width);
}

const char* Check(const BlockRecord* rec) {
    return phase_table::Check(rec, rec->inputCount, kTexts, [rec](int32_t p, int32_t l, int32_t u) {
        // The product is taken in 64 bits so that a large factor times length cannot wrap and pass
        // as fitting. Wider ports are accepted.
        if (l < 0 || rec->outputCount < 1 || int64_t{u} * l > rec->outputPorts[0].width) return false;
        for (int32_t j = 0; j < p; ++j)
            if (rec->inputPorts[j].width < l) return false;
        return true;
    });
}

void InitConditions(BlockRecord* rec) {
    // Dropped before the checks, so a refused restart cannot leave Outputs running on the settings
    // of an earlier start.
    DropSettings(rec);
    if (Refused(rec, Check(rec))) return;
    Build<Slot>(rec, rec->inputCount, kTexts.phase);
    if (Slots<Slot>(rec) == nullptr || Phases(rec) == nullptr) return;  // failed and said so
    KeepSettings(rec, phase_table::Settings{ParamInt(rec, kLength), ParamInt(rec, kFactor)});
}

void Outputs(BlockRecord* rec, int /*task*/) {
    Slot* in = Slots<Slot>(rec);
    const int32_t* phase = Phases(rec);
    phase_table::Settings s;
    if (!KeptSettings(rec, s) || in == nullptr || phase == nullptr) return;  // start failed and said so
    const int32_t p = rec->inputCount;
    const int32_t l = s.length;
    const int32_t u = s.factor;
    for (int32_t j = 0; j < p; ++j) in[j] = rec->inputPorts[j].signals;

    double* y = rec->outputPorts[0].signal;
    // Declared outside the row loop so a value carries into the next group: with u = 4, one port
    // at row 2 and samples a, b, the output is 0 0 a a a a b b.
    double held = 0.0;  // restarts at every call
    for (int32_t i = 0; i < l; ++i) {
        int32_t j = 0;
        int32_t r = 0;
        // Phase j takes over at row phase[j]; the held value fills the rows
        // between. A phase behind the row reached is never met again, and
        // neither is any after it.
        while (j < p && phase[j] >= r && phase[j] < u) {
            y = std::fill_n(y, phase[j] - r, held);
            held = *in[j][i];
            *y++ = held;
            // The next unwritten row. With phases 0, 2, 2, 3 it is 3 after the second port, so the
            // repeated 2 ends the loop and the last port goes unused.
            r = phase[j] + 1;
            ++j;
        }
        // Completes the group to exactly u rows, which keeps the total at the u * l that Check
        // compared with the output width.
        y = std::fill_n(y, u - r, held);
    }
}

}  // namespace

BlockSpec UpsampleHoldBlock(const UpsampleHoldParams& p) {
    BlockSpec b{RegisterUpsampleHold};
    b.params[kLength] = NumberParam(p.length);
    b.params[kFactor] = NumberParam(p.factor);
    b.params[kPhases] = RowParam(p.phases);
    return b;
}

void RegisterUpsampleHold(BlockRecord* rec) {
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = DeclareInheritedSampleTime;
    rec->methods.InitConditions = InitConditions;
    rec->methods.Outputs = Outputs;
    rec->methods.Terminate = Free<Slot>;  // frees the phase table
}

}  // namespace qv
