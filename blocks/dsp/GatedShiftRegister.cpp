#include "blocks/dsp/GatedShiftRegister.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "block/Declare.h"
#include "block/InputView.h"
#include "block/Methods.h"
#include "block/Params.h"

namespace qv {

namespace {

enum Param { kFrame, kStages, kChannels, kLayout, kParamCount };

void InitSizes(BlockRecord* rec) {
    const int64_t n = ParamInt(rec, kFrame);
    const int64_t l = ParamInt(rec, kStages);
    const int64_t c = ParamInt(rec, kChannels);
    DeclareSizes(rec, {.params = kParamCount, .discStates = FitCount(l * c), .intWork = 1});
    // Ports were bound before InitSizes: never declare more or wider ones.
    rec->inputCount = std::min(rec->inputCount, 2);
    if (rec->inputCount > 0) rec->inputPorts[0].width = FitWidth(n * c, rec->inputPorts[0].width);
    if (rec->inputCount > 1) rec->inputPorts[1].width = FitWidth(n, rec->inputPorts[1].width);
    for (int32_t p = 0; p < rec->inputCount; ++p) rec->inputPorts[p].directFeedthrough = 1;
    rec->outputCount = std::min(rec->outputCount, 1);
    if (rec->outputCount > 0) rec->outputPorts[0].width = FitWidth(n * c, rec->outputPorts[0].width);
}

// What the sample loop runs with, read once at start.
struct Settings {
    int32_t n = 0;  // samples per frame
    int32_t l = 0;  // stages
    int32_t c = 0;  // channels
    bool contiguous = false;
};

// Everything the sample loop relies on for staying inside its buffers.
const char* Check(const BlockRecord* rec, Settings& s) {
    const int32_t n = ParamInt(rec, kFrame);
    const int32_t l = ParamInt(rec, kStages);
    const int32_t c = ParamInt(rec, kChannels);
    s = Settings{n, l, c, ParamInt(rec, kLayout) != 0};
    if (n < 1) return "Gated Shift Register frame length out of range";
    if (c < 1) return "Gated Shift Register channel count out of range";
    if (l < 1 || int64_t{l} * c > rec->discStateCount || rec->intWorkCount < 1)
        return "Gated Shift Register length out of range";
    const int64_t width = int64_t{n} * c;
    if (rec->inputCount < 2 || rec->outputCount < 1 || width > rec->inputPorts[0].width ||
        n > rec->inputPorts[1].width || width > rec->outputPorts[0].width)
        return "Gated Shift Register frame does not fit its ports";
    return nullptr;
}

void InitConditions(BlockRecord* rec) {
    DropSettings(rec);
    Settings s;
    if (Refused(rec, Check(rec, s))) return;
    KeepSettings(rec, s);
    rec->intWork[0] = 0;
    std::fill(rec->discState, rec->discState + rec->discStateCount, 0.0);
}

// Shifts and outputs in one pass: the register has no Update, so a clock
// is visible in the output at its own sample.
void Outputs(BlockRecord* rec, int /*task*/) {
    Settings s;
    if (!KeptSettings(rec, s)) return;  // refused at InitConditions
    // Plain copies, not a structured binding: the loops below are lambdas,
    // and not every compiler lets a lambda capture a binding.
    const int32_t n = s.n, l = s.l, c = s.c;
    const bool contiguous = s.contiguous;
    // Element of sample i, channel ch: i * sampleStride + ch * channelStride.
    const int64_t sampleStride = contiguous ? 1 : c;
    const int64_t channelStride = contiguous ? n : 1;

    double* y = rec->outputPorts[0].signal;
    double* ring = rec->discState;
    int32_t p = rec->intWork[0];
    if (p < 0 || p >= l) p = 0;  // keeps the row inside the ring whatever the work vector holds

    const auto run = [&](const auto& u, const auto& gate) {
        if (c == 1) {
            // One channel: between clocks (nearly every sample) the output
            // holds the same row.
            for (int32_t i = 0; i < n;) {
                const double held = ring[p];
                for (; i < n; ++i) {
                    const double g = gate[i];
                    if (g != 0.0 && !std::isnan(g)) break;
                    y[i] = held;
                }
                if (i == n) break;
                ring[p] = u[i];
                p = p + 1 == l ? 0 : p + 1;
                y[i] = ring[p];
                ++i;
            }
            return;
        }
        for (int32_t i = 0; i < n; ++i) {
            const int64_t at = i * sampleStride;
            const double g = gate[i];
            if (g != 0.0 && !std::isnan(g)) {
                // The row that held the output takes the new sample; the
                // output moves on to the oldest row.
                double* row = ring + int64_t{p} * c;
                for (int32_t ch = 0; ch < c; ++ch) row[ch] = u[at + ch * channelStride];
                p = p + 1 == l ? 0 : p + 1;
            }
            const double* out = ring + int64_t{p} * c;
            for (int32_t ch = 0; ch < c; ++ch) y[at + ch * channelStride] = out[ch];
        }
    };
    const InputPort& in = rec->inputPorts[0];
    const InputPort& gate = rec->inputPorts[1];
    if (in.contiguous != nullptr && gate.contiguous != nullptr)
        run(DirectInput{in.contiguous}, DirectInput{gate.contiguous});
    else
        run(PointerInput{in.signals}, PointerInput{gate.signals});
    rec->intWork[0] = p;
}

}  // namespace

BlockSpec GatedShiftRegisterBlock(const GatedShiftRegisterParams& p) {
    BlockSpec b{RegisterGatedShiftRegister};
    b.params[kFrame] = NumberParam(p.frame);
    b.params[kStages] = NumberParam(p.stages);
    b.params[kChannels] = NumberParam(p.channels);
    b.params[kLayout] = FlagParam(p.channelMajor);
    return b;
}

void RegisterGatedShiftRegister(BlockRecord* rec) {
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = DeclareInheritedSampleTime;
    rec->methods.InitConditions = InitConditions;
    rec->methods.Outputs = Outputs;
    rec->methods.Terminate = EmptyMethod;
}

}  // namespace qv
