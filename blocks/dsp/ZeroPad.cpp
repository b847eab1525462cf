#include "blocks/dsp/ZeroPad.h"

#include <algorithm>
#include <cstdint>

#include "block/Params.h"

namespace qv {

namespace {

void InitSizes(BlockRecord* rec) {
    rec->paramCountExpected = 1;
    rec->contStateCount = 0;
    rec->discStateCount = 0;
    rec->inputCount = -1;  // the model sets both widths after registration
    rec->outputCount = -1;
    rec->directFeedthrough = 1;
    rec->sampleTimeCount = 1;
    rec->intWorkCount = 1;
    rec->realWorkCount = 0;
    rec->ptrWorkCount = 0;
    rec->modeCount = 0;
}

void InitSampleTimes(BlockRecord* rec) {
    rec->samplePeriods[0] = -1.0;
    rec->sampleOffsets[0] = 0.0;
}

// K is fixed here. A K that would not fit the output is refused, and K stays
// 0 so that Outputs writes nothing.
void InitConditions(double* /*state*/, BlockRecord* rec) {
    rec->intWork[0] = 0;
    const int64_t count = ParamCount(rec, 0);
    if (count < 1) {
        SetError(rec, "Zero Pad length parameter is empty");
        return;
    }
    const int32_t k0 = TruncToInt(ParamValue(rec, 0, 0));
    const bool cut = !(count > 1 && ParamValue(rec, 0, 1) == 0.0);
    const int32_t in = rec->inputCount;
    const int32_t k = k0 == -1 ? in : cut ? k0 : std::max(k0, in);
    if (k < 0) {
        SetError(rec, "Zero Pad length out of range");
        return;
    }
    if (k > rec->outputCount) {
        SetError(rec, "Zero Pad length exceeds its output");
        return;
    }
    rec->intWork[0] = k;
}

void Outputs(double* y, double* /*state*/, const double* const* u, BlockRecord* rec, int /*task*/) {
    const int32_t k = rec->intWork[0];
    if (k < 0 || k > rec->outputCount) return;  // refused at start
    const int32_t copy = std::min(std::max(rec->inputCount, 0), k);
    for (int32_t i = 0; i < copy; ++i) y[i] = *u[i];
    for (int32_t i = copy; i < k; ++i) y[i] = 0.0;
}

void Update(double* /*state*/, const double* const* /*u*/, BlockRecord* /*rec*/, int /*task*/) {}

void Derivatives(double* /*dx*/, double* /*state*/, const double* const* /*u*/, BlockRecord* /*rec*/,
                 int /*task*/) {}

void Terminate(BlockRecord* /*rec*/) {}

}  // namespace

void RegisterZeroPad(BlockRecord* rec) {
    rec->level = 1;
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = InitSampleTimes;
    rec->methods.InitConditionsL1 = InitConditions;
    rec->methods.OutputsL1 = Outputs;
    rec->methods.UpdateL1 = Update;
    rec->methods.DerivativesL1 = Derivatives;
    rec->methods.Terminate = Terminate;
}

}  // namespace qv
