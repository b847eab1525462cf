/*
 * Counts up or down per channel through frames of N samples by C channels, with optional step,
 * reset and load inputs and an optional limit. InitConditions checks the parameters and ports once
 * and keeps the derived Shape, which Outputs and Update fetch again instead of reading the
 * parameters anew. Outputs copies the committed counts from discState to realWork and lets one of
 * 128 specialised kernels advance them there while writing the output. Update then commits
 * realWork to discState, so running Outputs again before Update starts from the same counts.
 */
#include "blocks/dsp/Counter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "block/Declare.h"
#include "block/Methods.h"
#include "block/Params.h"
#include "blocks/dsp/SampleRing.h"

namespace qv {

namespace {

// Slots of the record's parameter array. CounterBlock writes by these indices and the methods
// above it read by them, so a renumbering has to reach both through this enum, with kParamCount
// one past the last slot.
enum Param {
    kFrame = 0,
    kHasStep = 1,
    kHasReset = 2,
    kHasLoad = 3,
    kCountDown = 4,
    kLoadValue = 5,
    kLimited = 6,
    kLimit = 7,
    kInitialCount = 8,
    kChannels = 9,
    kLayout = 10,
    kSamplePeriod = 11,
    kParamCount = 12,
};

struct Shape {
    int32_t n = 0;  // samples per frame
    int32_t c = 0;  // channels
    bool hasStep = false;
    bool hasReset = false;
    bool hasLoad = false;
    int32_t inputs = 0;  // ports present: step, reset, load in this order
    int64_t frame = 0;   // n x c
    bool down = false;
    bool limited = false;
    // Picks the index of sample i in channel c: c * N + i when set, i * C + c otherwise. With N =
    // 4 and C = 2, sample 2 of channel 1 is element 6 or element 5.
    bool channelMajor = false;
    double loadValue = 0.0;
    double threshold = 0.0;  // the limit, widened a little toward the count
};

// On false, s is only partly filled: without the parameters it keeps its defaults, while a bad N
// or C still leaves the flags and the port count set.
bool ReadShape(const BlockRecord* rec, Shape& s) {
    if (!ring::HasParams(rec, kParamCount)) return false;
    s.n = ParamInt(rec, kFrame);
    s.c = ParamInt(rec, kChannels);
    s.hasStep = ParamFlagNanOff(rec, kHasStep);
    s.hasReset = ParamFlagNanOff(rec, kHasReset);
    s.hasLoad = ParamFlagNanOff(rec, kHasLoad);
    s.inputs = int32_t{s.hasStep} + int32_t{s.hasReset} + int32_t{s.hasLoad};
    if (s.n < 1 || s.c < 1) return false;
    s.frame = ring::CountOf(s.n, s.c);
    s.down = ParamFlagNanOff(rec, kCountDown);
    s.limited = ParamFlagNanOff(rec, kLimited);
    s.channelMajor = ParamInt(rec, kLayout) != 0;
    s.loadValue = ParamValue(rec, kLoadValue);
    // The margin absorbs rounding in accumulated steps. For a limit of 10 counting up the
    // threshold is about 9.999999999989, so a sum that lands just under 10 already stops. Counting
    // down to 0 it is 1e-12.
    const double limit = ParamValue(rec, kLimit);
    // Multiply first, then add or subtract, each rounded to double.
    s.threshold = s.down ? limit * 1.000000000001 + 1e-12 : limit * 0.999999999999 - 1e-12;
    return s.frame >= 0;
}

// Null when the record can run with its parameters, else the reason.
const char* Check(const BlockRecord* rec, Shape& s) {
    if (!ReadShape(rec, s)) return "Counter: parameters out of range (N >= 1, C >= 1 needed)";
    // Absent inputs take up no port, and each present one has the full frame size, so p needs no
    // mapping back to its role here.
    for (int32_t p = 0; p < s.inputs; ++p) {
        if (!ring::InputIs(rec, p, s.frame)) return "Counter: input ports do not match the parameters";
    }
    if (!ring::OutputIs(rec, 0, s.frame)) return "Counter: output port does not match N x C";
    if (!ring::Holds(rec->discState, rec->discStateCount, s.c) ||
        !ring::Holds(rec->realWork, rec->realWorkCount, s.c))
        return "Counter: state does not match C";
    return nullptr;
}

// Nonzero and not NaN.
inline bool Active(double v) { return v > 0.0 || v < 0.0; }

// What a kernel needs for one frame. Pointers of absent inputs stay null, and a kernel touches
// them only behind the matching switch.
struct Frame {
    const double* const* step;
    const double* const* reset;
    const double* const* load;
    // The same inputs read directly, when every present port is contiguous.
    const double* stepBase;
    const double* resetBase;
    const double* loadBase;
    double* y;
    double* counts;  // working counts, one per channel
    int32_t n;
    int32_t c;
    double loadValue;
    double threshold;
};

// One frame for one combination of the switches, so that the sample loop
// carries no parameter tests. Channels never interact; each runs through the
// frame with its count in a local.
template <bool kDirect>
inline double Read(const double* const* p, const double* base, int64_t e) {
    // The direct form does one load from a flat array; the other follows a separate pointer for
    // each element.
    if constexpr (kDirect) return base[e];
    return *p[e];
}

template <bool kStep, bool kReset, bool kLoad, bool kDown, bool kLimit, bool kChannelMajor, bool kDirect>
void CountFrame(const Frame& a) {
    for (int32_t c = 0; c < a.c; ++c) {
        double w = a.counts[c];
        // The range test has to come before the cast: it also turns away NaN and infinities, whose
        // conversion to int64_t is undefined. Those counts take the general loop.
        if constexpr (!kStep && !kReset && !kLoad && !kLimit) {
            // A free-running clock: from a whole number below 2^52, every
            // step of 1 is exact, so sample i holds w +- (i + 1) as it is.
            if (std::fabs(w) < 4503599627370496.0 && w == static_cast<double>(static_cast<int64_t>(w))) {
                // Starting at w = 5 with N = 3, counting up writes 6, 7, 8 and leaves 8. No sample
                // depends on the one before it. N is below 2^31, so the results stay below 2^53,
                // where whole numbers are exact.
                for (int32_t i = 0; i < a.n; ++i) {
                    const int64_t e =
                        kChannelMajor ? static_cast<int64_t>(c) * a.n + i : static_cast<int64_t>(i) * a.c + c;
                    const double k = static_cast<double>(i + 1);
                    a.y[e] = kDown ? w - k : w + k;
                }
                a.counts[c] = kDown ? w - static_cast<double>(a.n) : w + static_cast<double>(a.n);
                continue;
            }
        }
        for (int32_t i = 0; i < a.n; ++i) {
            if constexpr (!kStep && kLimit) {
                // Written as a negated comparison so that a NaN count parks too, matching the
                // general step below, which also leaves NaN unchanged.
                if (kDown ? !(w > a.threshold) : !(w < a.threshold)) {
                    // Parked at the limit, as a hold-off or a pulse counter
                    // mostly is: only a reset or a load moves it.
                    for (; i < a.n; ++i) {
                        const int64_t e =
                            kChannelMajor ? static_cast<int64_t>(c) * a.n + i : static_cast<int64_t>(i) * a.c + c;
                        if (kReset && Active(Read<kDirect>(a.reset, a.resetBase, e))) break;
                        if (kLoad && Active(Read<kDirect>(a.load, a.loadBase, e))) break;
                        a.y[e] = w;
                    }
                    // Reaching the end means the whole rest of the frame held w. Otherwise i is
                    // the sample with the active reset or load, and the code below handles that
                    // same sample.
                    if (i == a.n) break;
                }
            }
            const int64_t e = kChannelMajor ? static_cast<int64_t>(c) * a.n + i : static_cast<int64_t>(i) * a.c + c;
            // Reset wins over load, and either replaces the step for that sample. Both ignore the
            // limit, and reset goes to 0, not to the initial count.
            if (kReset && Active(Read<kDirect>(a.reset, a.resetBase, e))) {
                w = 0.0;
            } else if (kLoad && Active(Read<kDirect>(a.load, a.loadBase, e))) {
                w = a.loadValue;
            } else {
                const double s = kStep ? Read<kDirect>(a.step, a.stepBase, e) : 1.0;
                if constexpr (kDown) {
                    if (!kLimit || w > a.threshold) w = w - s;
                } else {
                    // The limit decides whether to add; it does not clamp the sum. With limit 10
                    // and steps of 4 from 0, the count runs 4, 8, 12 and then holds 12.
                    if (!kLimit || w < a.threshold) w = w + s;
                }
            }
            a.y[e] = w;
        }
        a.counts[c] = w;
    }
}

using CountFn = void (*)(const Frame&);

// Index bits: step, reset, load, down, limit, channel-major, direct.
template <int K>
constexpr CountFn KernelAt() {
    // The bit values have to agree with those Outputs combines into k, and their order with
    // CountFrame's template parameters.
    return &CountFrame<(K & 1) != 0, (K & 2) != 0, (K & 4) != 0, (K & 8) != 0, (K & 16) != 0, (K & 32) != 0,
                       (K & 64) != 0>;
}

template <int... K>
constexpr std::array<CountFn, sizeof...(K)> MakeKernels(std::integer_sequence<int, K...>) {
    return {KernelAt<K>()...};
}

// Seven switches give 2^7 = 128 entries, built at compile time, so choosing a kernel is one array
// lookup per frame.
constexpr auto kKernels = MakeKernels(std::make_integer_sequence<int, 128>{});

void InitSizes(BlockRecord* rec) {
    Shape s;
    const bool ok = ReadShape(rec, s);
    DeclareSizes(rec, {.params = kParamCount, .discStates = ok ? s.c : 0, .realWork = ok ? s.c : 0});
    // The port count is declared even when N or C is out of range, since ReadShape sets it before
    // that test; only the width then becomes -1.
    ring::DeclareInputs(rec, s.inputs, ok ? s.frame : -1, 1);
    ring::DeclareOutputs(rec, 1, ok ? s.frame : -1);
}

void InitSampleTimes(BlockRecord* rec) {
    DeclareSampleTime(rec, ring::HasParams(rec, kParamCount) ? ParamValue(rec, kSamplePeriod) : -1.0, 0.0);
}

void InitConditions(BlockRecord* rec) {
    // Earlier settings go first, so a record refused on the next lines does not carry on with
    // those of a previous start.
    DropSettings(rec);
    Shape s;
    if (Refused(rec, Check(rec, s))) return;
    KeepSettings(rec, s);
    const double initial = ParamValue(rec, kInitialCount);
    std::fill_n(rec->discState, s.c, initial);
    // The working counts are seeded as well, so an Update that comes before any Outputs commits
    // the initial count.
    std::fill_n(rec->realWork, s.c, initial);
}

void Outputs(BlockRecord* rec, int /*task*/) {
    Shape s;
    if (!KeptSettings(rec, s)) return;  // refused at InitConditions

    Frame a{};
    int32_t port = 0;
    bool direct = true;
    const auto take = [&](const double* const*& p, const double*& base) {
        const InputPort& in = rec->inputPorts[port++];
        p = in.signals;
        base = in.contiguous;
        // A single input without a contiguous array sends all of them through the element
        // pointers, because kDirect is one switch for the whole kernel. With no inputs it stays
        // true.
        direct = direct && base != nullptr;
    };
    // These calls have to keep the order step, reset, load, as each takes the next port. With only
    // reset and load present, reset is port 0 and load port 1.
    if (s.hasStep) take(a.step, a.stepBase);
    if (s.hasReset) take(a.reset, a.resetBase);
    if (s.hasLoad) take(a.load, a.loadBase);
    a.y = rec->outputPorts[0].signal;
    a.counts = rec->realWork;
    a.n = s.n;
    a.c = s.c;
    a.loadValue = s.loadValue;
    a.threshold = s.threshold;

    std::copy_n(rec->discState, s.c, rec->realWork);
    // For example, a step input with a limit and contiguous data gives 1 + 16 + 64 = 81.
    const int k = (s.hasStep ? 1 : 0) | (s.hasReset ? 2 : 0) | (s.hasLoad ? 4 : 0) | (s.down ? 8 : 0) |
                  (s.limited ? 16 : 0) | (s.channelMajor ? 32 : 0) | (direct ? 64 : 0);
    kKernels[static_cast<size_t>(k)](a);
}

void Update(BlockRecord* rec, int /*task*/) {
    Shape s;
    if (!KeptSettings(rec, s)) return;
    std::copy_n(rec->realWork, s.c, rec->discState);
}

}  // namespace

// The layout is stored as a flag, and ReadShape takes any nonzero integer in that slot as
// channel-major.
BlockSpec CounterBlock(const CounterParams& p) {
    BlockSpec b{RegisterCounter};
    b.params[kFrame] = NumberParam(p.frame);
    b.params[kHasStep] = FlagParam(p.hasStep);
    b.params[kHasReset] = FlagParam(p.hasReset);
    b.params[kHasLoad] = FlagParam(p.hasLoad);
    b.params[kCountDown] = FlagParam(p.countDown);
    b.params[kLoadValue] = NumberParam(p.loadValue);
    b.params[kLimited] = FlagParam(p.limited);
    b.params[kLimit] = NumberParam(p.limit);
    b.params[kInitialCount] = NumberParam(p.initialCount);
    b.params[kChannels] = NumberParam(p.channels);
    b.params[kLayout] = FlagParam(p.channelMajor);
    b.params[kSamplePeriod] = NumberParam(p.samplePeriod);
    return b;
}

void RegisterCounter(BlockRecord* rec) {
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = InitSampleTimes;
    rec->methods.InitConditions = InitConditions;
    rec->methods.Outputs = Outputs;
    rec->methods.Update = Update;
    rec->methods.Terminate = EmptyMethod;
}

}  // namespace qv
