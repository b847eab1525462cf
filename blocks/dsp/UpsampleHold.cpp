#include "blocks/dsp/UpsampleHold.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "block/Params.h"

namespace qv {

namespace {

constexpr const char* kCountError = "Upsample & Hold phase count does not match its inputs";
constexpr const char* kFactorError = "Upsample & Hold factor out of range";
constexpr const char* kFrameError = "Upsample & Hold frame does not fit its ports";
constexpr const char* kPhaseError = "Upsample & Hold phase out of range";

using InputArray = const double* const*;

// Ports were bound by the model before InitSizes: a declared width never
// exceeds the bound one, so later checks against the width are checks
// against the real buffer.
int32_t Fit(int64_t want, int32_t bound) { return static_cast<int32_t>(std::clamp<int64_t>(want, 0, bound)); }

int32_t PhaseCount(const BlockRecord* rec) { return TruncToInt(rec->params[2].Cols()); }

void InitSizes(BlockRecord* rec) {
    rec->paramCountExpected = 3;
    rec->contStateCount = 0;
    rec->discStateCount = 0;
    const int32_t l = ParamInt(rec, 0);
    const int32_t u = ParamInt(rec, 1);

    const int32_t p = PhaseCount(rec);
    rec->inputCount = std::min(p, rec->inputCount);  // never more ports than bound
    if (p < 0) return;
    for (int32_t j = 0; j < rec->inputCount; ++j) rec->inputPorts[j].width = Fit(l, rec->inputPorts[j].width);
    if (rec->inputCount > 0) rec->inputPorts[0].directFeedthrough = 1;
    rec->outputCount = std::min(rec->outputCount, 1);
    if (rec->outputCount > 0)
        rec->outputPorts[0].width = Fit(int64_t{u} * l, rec->outputPorts[0].width);
    rec->sampleTimeCount = 1;
    rec->ptrWorkCount = 2;
}

void InitSampleTimes(BlockRecord* rec) {
    rec->samplePeriods[0] = -1.0;
    rec->sampleOffsets[0] = 1.0;
}

// Everything Outputs relies on for staying inside its buffers; phase may be
// null before the phase array exists.
const char* Check(const BlockRecord* rec, const int32_t* phase) {
    const int32_t p = PhaseCount(rec);
    if (p < 0 || p != rec->inputCount || p > ParamCount(rec, 2)) return kCountError;
    const int32_t l = ParamInt(rec, 0);
    const int32_t u = ParamInt(rec, 1);
    if (u < 1) return kFactorError;
    if (l < 0 || rec->outputCount < 1 || int64_t{u} * l > rec->outputPorts[0].width) return kFrameError;
    for (int32_t j = 0; j < p; ++j)
        if (rec->inputPorts[j].width < l) return kFrameError;
    if (phase != nullptr) {
        for (int32_t j = 0; j < p; ++j)
            if (phase[j] < 0 || phase[j] >= u) return kPhaseError;
    }
    return nullptr;
}

void FreeArrays(BlockRecord* rec) {
    delete[] static_cast<InputArray*>(rec->ptrWork[0]);
    rec->ptrWork[0] = nullptr;
    delete[] static_cast<int32_t*>(rec->ptrWork[1]);
    rec->ptrWork[1] = nullptr;
}

void InitConditions(BlockRecord* rec) {
    if (const char* err = Check(rec, nullptr)) {
        SetError(rec, err);
        return;
    }
    const int32_t p = rec->inputCount;
    auto* inputs = new (std::nothrow) InputArray[static_cast<size_t>(p)];
    rec->ptrWork[0] = inputs;
    if (inputs == nullptr) {
        SetError(rec, "Out of memory");
        return;
    }
    auto* phase = new (std::nothrow) int32_t[static_cast<size_t>(p)];
    rec->ptrWork[1] = phase;
    if (phase == nullptr) {
        SetError(rec, "Out of memory");
        return;
    }
    const int32_t u = ParamInt(rec, 1);
    for (int32_t j = 0; j < p; ++j) {
        const int64_t v = int64_t{RoundToInt(ParamValue(rec, 2, j))} - 1;
        if (v < 0 || v >= u) {
            FreeArrays(rec);  // leaves Outputs nothing to run with
            SetError(rec, kPhaseError);
            return;
        }
        phase[j] = static_cast<int32_t>(v);
    }
}

void Outputs(BlockRecord* rec, int /*task*/) {
    auto* in = static_cast<InputArray*>(rec->ptrWork[0]);
    const auto* phase = static_cast<const int32_t*>(rec->ptrWork[1]);
    if (in == nullptr || phase == nullptr) return;  // start failed and said so
    if (const char* err = Check(rec, phase)) {
        SetError(rec, err);
        return;
    }
    const int32_t p = rec->inputCount;
    const int32_t l = ParamInt(rec, 0);
    const int32_t u = ParamInt(rec, 1);
    for (int32_t j = 0; j < p; ++j) in[j] = rec->inputPorts[j].signals;

    double* y = rec->outputPorts[0].signal;
    double held = 0.0;  // restarts at every call
    for (int32_t i = 0; i < l; ++i) {
        int32_t j = 0;
        for (int32_t r = 0; r < u; ++r) {
            if (j < p && r == phase[j]) {
                held = *in[j][i];
                ++j;
            }
            *y++ = held;
        }
    }
}

void Terminate(BlockRecord* rec) { FreeArrays(rec); }

}  // namespace

void RegisterUpsampleHold(BlockRecord* rec) {
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = InitSampleTimes;
    rec->methods.InitConditions = InitConditions;
    rec->methods.Outputs = Outputs;
    rec->methods.Terminate = Terminate;
}

}  // namespace qv
