#include "blocks/dsp/Downsample.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "block/Params.h"

namespace qv {

namespace {

constexpr const char* kCountError = "Downsample phase count does not match its outputs";
constexpr const char* kFactorError = "Downsample factor out of range";
constexpr const char* kFrameError = "Downsample frame does not fit its ports";
constexpr const char* kPhaseError = "Downsample phase out of range";

// Ports were bound by the model before InitSizes: a declared width never
// exceeds the bound one, so later checks against the width are checks
// against the real buffer.
int32_t Fit(int64_t want, int32_t bound) { return static_cast<int32_t>(std::clamp<int64_t>(want, 0, bound)); }

int32_t PhaseCount(const BlockRecord* rec) { return TruncToInt(rec->params[2].Cols()); }

void InitSizes(BlockRecord* rec) {
    rec->paramCountExpected = 3;
    rec->contStateCount = 0;
    rec->discStateCount = 0;
    const int32_t n = ParamInt(rec, 0);
    const int32_t d = ParamInt(rec, 1);

    rec->inputCount = std::min(rec->inputCount, 1);
    if (rec->inputCount > 0) {
        rec->inputPorts[0].width = Fit(n, rec->inputPorts[0].width);
        rec->inputPorts[0].directFeedthrough = 1;
    }
    const int32_t p = PhaseCount(rec);
    rec->outputCount = std::min(p, rec->outputCount);  // never more ports than bound
    if (p < 0) return;
    const int64_t m = d > 0 ? int64_t{n} / d : 0;
    for (int32_t j = 0; j < rec->outputCount; ++j)
        rec->outputPorts[j].width = Fit(m, rec->outputPorts[j].width);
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
    if (p < 0 || p != rec->outputCount || p > ParamCount(rec, 2)) return kCountError;
    const int32_t n = ParamInt(rec, 0);
    const int32_t d = ParamInt(rec, 1);
    if (d < 1) return kFactorError;
    if (n < 0 || rec->inputCount < 1 || n > rec->inputPorts[0].width) return kFrameError;
    const int32_t m = n / d;
    for (int32_t j = 0; j < p; ++j)
        if (rec->outputPorts[j].width < m) return kFrameError;
    if (phase != nullptr) {
        for (int32_t j = 0; j < p; ++j)
            if (phase[j] < 0 || phase[j] >= d) return kPhaseError;
    }
    return nullptr;
}

void FreeArrays(BlockRecord* rec) {
    delete[] static_cast<int32_t*>(rec->ptrWork[1]);
    rec->ptrWork[1] = nullptr;
    delete[] static_cast<double**>(rec->ptrWork[0]);
    rec->ptrWork[0] = nullptr;
}

void InitConditions(BlockRecord* rec) {
    if (const char* err = Check(rec, nullptr)) {
        SetError(rec, err);
        return;
    }
    const int32_t p = rec->outputCount;
    auto* buffers = new (std::nothrow) double*[static_cast<size_t>(p)];
    rec->ptrWork[0] = buffers;
    if (buffers == nullptr) {
        SetError(rec, "Out of memory");
        return;
    }
    auto* phase = new (std::nothrow) int32_t[static_cast<size_t>(p)];
    rec->ptrWork[1] = phase;
    if (phase == nullptr) {
        SetError(rec, "Out of memory");
        return;
    }
    const int32_t d = ParamInt(rec, 1);
    for (int32_t j = 0; j < p; ++j) {
        const int64_t v = int64_t{RoundToInt(ParamValue(rec, 2, j))} - 1;
        if (v < 0 || v >= d) {
            FreeArrays(rec);  // leaves Outputs nothing to run with
            SetError(rec, kPhaseError);
            return;
        }
        phase[j] = static_cast<int32_t>(v);
    }
}

void Outputs(BlockRecord* rec, int /*task*/) {
    auto** out = static_cast<double**>(rec->ptrWork[0]);
    const auto* phase = static_cast<const int32_t*>(rec->ptrWork[1]);
    if (out == nullptr || phase == nullptr) return;  // start failed and said so
    if (const char* err = Check(rec, phase)) {
        SetError(rec, err);
        return;
    }
    const int32_t p = rec->outputCount;
    const int32_t d = ParamInt(rec, 1);
    const int32_t m = ParamInt(rec, 0) / d;
    for (int32_t j = 0; j < p; ++j) out[j] = rec->outputPorts[j].signal;

    const double* const* x = rec->inputPorts[0].signals;
    for (int32_t j = 0; j < p; ++j) {
        double* y = out[j];
        const int32_t at = phase[j];
        for (int32_t i = 0; i < m; ++i) y[i] = *x[static_cast<int64_t>(i) * d + at];
    }
}

void Terminate(BlockRecord* rec) { FreeArrays(rec); }

}  // namespace

void RegisterDownsample(BlockRecord* rec) {
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = InitSampleTimes;
    rec->methods.InitConditions = InitConditions;
    rec->methods.Outputs = Outputs;
    rec->methods.Terminate = Terminate;
}

}  // namespace qv
