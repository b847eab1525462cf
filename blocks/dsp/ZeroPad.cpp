#include "blocks/dsp/ZeroPad.h"

#include <algorithm>
#include <cstdint>

#include "block/Declare.h"
#include "block/InputView.h"
#include "block/Methods.h"
#include "block/Params.h"

namespace qv {

namespace {

void InitSizes(BlockRecord* rec) {
    DeclareSizes(rec, {.params = 1, .intWork = 1});
    DeclareLevel1Widths(rec);
}

void InitSampleTimes(BlockRecord* rec) { DeclareSampleTime(rec, -1.0, 0.0); }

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
    // The model's input vector is read directly when it was found contiguous.
    WithInput(u == rec->inputPtrs ? rec->inputBase : nullptr, u, [&](const auto& x) {
        for (int32_t i = 0; i < copy; ++i) y[i] = x[i];
    });
    for (int32_t i = copy; i < k; ++i) y[i] = 0.0;
}

}  // namespace

BlockSpec ZeroPadBlock(const ZeroPadParams& p) {
    BlockSpec b{RegisterZeroPad, 1};
    b.params[0] = ColumnParam(p.length, p.cut ? 1.0 : 0.0);
    return b;
}

void RegisterZeroPad(BlockRecord* rec) {
    rec->level = 1;
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = InitSampleTimes;
    rec->methods.InitConditionsL1 = InitConditions;
    rec->methods.OutputsL1 = Outputs;
    rec->methods.UpdateL1 = EmptyUpdateL1;
    rec->methods.DerivativesL1 = EmptyDerivativesL1;
    rec->methods.Terminate = EmptyMethod;
}

}  // namespace qv
