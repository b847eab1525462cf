#include "blocks/dsp/PulseLimitedFlipFlop.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "block/Declare.h"
#include "block/InputView.h"
#include "block/Methods.h"
#include "block/NonFinite.h"
#include "block/Params.h"

namespace qv {

namespace {

constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();

enum Param { kFrame, kInitial, kMinWidth, kMaxWidth, kChannels, kLayout, kParamCount };

// An infinite maximum means no maximum.
int32_t MaxWidth(const BlockRecord* rec) {
    const double v = ParamValue(rec, kMaxWidth);
    return (v == rtInf || v == rtMinusInf) ? 0 : RoundToInt(v);
}

void InitSizes(BlockRecord* rec) {
    const int64_t n = ParamInt(rec, kFrame);
    const int64_t c = ParamInt(rec, kChannels);
    DeclareSizes(rec, {.params = kParamCount, .discStates = FitCount(2 * c), .intWork = FitCount(c), .realWork = FitCount(c)});
    // Ports were bound before InitSizes: never declare more or wider ones.
    rec->inputCount = std::min(rec->inputCount, 2);
    for (int32_t p = 0; p < rec->inputCount; ++p) {
        rec->inputPorts[p].width = FitWidth(n * c, rec->inputPorts[p].width);
        rec->inputPorts[p].directFeedthrough = 1;
    }
    rec->outputCount = std::min(rec->outputCount, 1);
    if (rec->outputCount > 0) rec->outputPorts[0].width = FitWidth(n * c, rec->outputPorts[0].width);
}

// What the sample loop runs with, read once at start.
struct Settings {
    int32_t n = 0;     // samples per frame
    int32_t c = 0;     // channels
    int32_t minW = 0;  // minimum pulse width, 0: none
    int32_t maxW = 0;  // maximum pulse width, 0: none
    bool contiguous = false;
};

// Everything the sample loop relies on for staying inside its buffers.
const char* Check(const BlockRecord* rec, Settings& s) {
    const int32_t n = ParamInt(rec, kFrame);
    const int32_t c = ParamInt(rec, kChannels);
    s = Settings{n, c, ParamInt(rec, kMinWidth), MaxWidth(rec), ParamInt(rec, kLayout) != 0};
    if (n < 1) return "Pulse Limited Flip Flop frame length out of range";
    if (c < 1 || int64_t{2} * c > rec->discStateCount || c > rec->intWorkCount || c > rec->realWorkCount)
        return "Pulse Limited Flip Flop channel count out of range";
    const int64_t width = int64_t{n} * c;
    if (rec->inputCount < 2 || rec->outputCount < 1 || width > rec->inputPorts[0].width ||
        width > rec->inputPorts[1].width || width > rec->outputPorts[0].width)
        return "Pulse Limited Flip Flop frame does not fit its ports";
    return nullptr;
}

void InitConditions(BlockRecord* rec) {
    DropSettings(rec);
    Settings s;
    if (Refused(rec, Check(rec, s))) return;
    KeepSettings(rec, s);
    const double v = ParamFlagNanOff(rec, kInitial) ? 1.0 : 0.0;
    std::fill(rec->discState, rec->discState + int64_t{2} * s.c, v);
}

// A NaN is inactive.
inline bool Active(double v) { return v != 0.0 && !std::isnan(v); }

// One channel over one frame: element k = first + i * stride for sample i.
// The limits in force are compile-time choices, so the loop tests no
// parameter.
template <bool kMin, bool kMax, class In>
void RunChannel(const In& reset, const In& set, double* y, int64_t first, int64_t stride,
                int32_t n, int32_t minW, int32_t maxW, double& qIo, int32_t& countIo) {
    double q = qIo;
    int32_t count = countIo;
    // A limit of zero or less resets at every sample.
    const bool canSet = !(kMax && maxW <= 0);
    for (int32_t i = 0; i < n; ++i) {
        if (std::bit_cast<uint64_t>(q) == 0 && count == 0) {  // +0.0: -0.0 would be output as it is
            // Idle, as in nearly every sample: the output stays 0 and the
            // state idle until a set without a reset comes.
            for (; i < n; ++i) {
                const int64_t k = first + i * stride;
                if (canSet && Active(set[k]) && !Active(reset[k])) break;
                y[k] = 0.0;
            }
            if (i == n) break;
        }
        const int64_t k = first + i * stride;
        if (Active(reset[k]) || (kMax && count >= maxW))
            q = 0.0;
        else if (Active(set[k]))
            q = 1.0;

        if constexpr (!kMin && !kMax) {
            y[k] = q;
        } else if (q != 0.0 || (kMin && count != 0 && count < minW)) {
            y[k] = 1.0;
            // Saturates: past both limits the exact count no longer matters.
            count += count < kIntMax ? 1 : 0;
        } else {
            y[k] = 0.0;
            count = 0;
        }
    }
    qIo = q;
    countIo = count;
}

template <class In>
using Kernel = void (*)(const In&, const In&, double*, int64_t, int64_t, int32_t, int32_t, int32_t, double&,
                        int32_t&);

template <class In>
constexpr Kernel<In> kKernels[2][2] = {{RunChannel<false, false, In>, RunChannel<false, true, In>},
                                       {RunChannel<true, false, In>, RunChannel<true, true, In>}};

template <class In>
void RunFrame(BlockRecord* rec, const In& reset, const In& set, int32_t n, int32_t c, int32_t minW, int32_t maxW,
              bool contiguous) {
    const Kernel<In> run = kKernels<In>[minW != 0][maxW != 0];
    const int64_t stride = contiguous ? 1 : c;
    double* y = rec->outputPorts[0].signal;
    for (int32_t ch = 0; ch < c; ++ch) {
        double q = rec->discState[ch];
        int32_t count = RoundToInt(rec->discState[c + ch]);
        const int64_t first = contiguous ? int64_t{ch} * n : ch;
        run(reset, set, y, first, stride, n, minW, maxW, q, count);
        rec->realWork[ch] = q;
        rec->intWork[ch] = count;
    }
}

void Outputs(BlockRecord* rec, int /*task*/) {
    Settings s;
    if (!KeptSettings(rec, s)) return;  // refused at InitConditions
    // Plain copies, not a structured binding: not every compiler lets a
    // lambda capture a binding.
    const int32_t n = s.n, c = s.c, minW = s.minW, maxW = s.maxW;
    const bool contiguous = s.contiguous;

    const InputPort& reset = rec->inputPorts[0];
    const InputPort& set = rec->inputPorts[1];
    if (reset.contiguous != nullptr && set.contiguous != nullptr) {
        RunFrame(rec, DirectInput{reset.contiguous}, DirectInput{set.contiguous}, n, c, minW, maxW, contiguous);
    } else {
        RunFrame(rec, PointerInput{reset.signals}, PointerInput{set.signals}, n, c, minW, maxW, contiguous);
    }
}

void Update(BlockRecord* rec, int /*task*/) {
    Settings s;
    if (!KeptSettings(rec, s)) return;
    const int32_t c = s.c;
    for (int32_t ch = 0; ch < c; ++ch) {
        rec->discState[ch] = rec->realWork[ch];
        rec->discState[c + ch] = static_cast<double>(rec->intWork[ch]);
    }
}

}  // namespace

BlockSpec PulseLimitedFlipFlopBlock(const PulseLimitedFlipFlopParams& p) {
    BlockSpec b{RegisterPulseLimitedFlipFlop};
    b.params[kFrame] = NumberParam(p.frame);
    b.params[kInitial] = FlagParam(p.initialSet);
    b.params[kMinWidth] = NumberParam(p.minWidth);
    b.params[kMaxWidth] = NumberParam(p.maxWidth);
    b.params[kChannels] = NumberParam(p.channels);
    b.params[kLayout] = FlagParam(p.channelMajor);
    return b;
}

void RegisterPulseLimitedFlipFlop(BlockRecord* rec) {
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = DeclareInheritedSampleTime;
    rec->methods.InitConditions = InitConditions;
    rec->methods.Outputs = Outputs;
    rec->methods.Update = Update;
    rec->methods.Terminate = EmptyMethod;
}

}  // namespace qv
