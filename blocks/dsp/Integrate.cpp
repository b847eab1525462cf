#include "blocks/dsp/Integrate.h"

#include <algorithm>

#include "block/Declare.h"
#include "block/InputView.h"
#include "block/Methods.h"
#include "block/Params.h"
#include "blocks/dsp/SampleRing.h"

namespace qv {

namespace {

constexpr int kParamCount = 6;
constexpr const char* kPositionError = "Integrate: buffer position out of range";

struct Shape {
    int32_t n = 0;  // samples per frame
    int32_t d = 0;  // window in samples
    int32_t c = 0;  // channels
    bool normalise = false;
    bool channelMajor = false;
    int64_t frame = 0;  // n x c
    int64_t state = 0;  // (d + 1) x c: committed sums, then the ring
};

bool ReadShape(const BlockRecord* rec, Shape& s) {
    if (!ring::HasParams(rec, kParamCount)) return false;
    s.n = ParamInt(rec, 0);
    s.d = ParamInt(rec, 2);
    s.normalise = ParamInt(rec, 3) != 0;
    s.c = ParamInt(rec, 4);
    s.channelMajor = ParamInt(rec, 5) != 0;
    if (s.n < 1 || s.c < 1 || s.d < 1) return false;
    s.frame = ring::CountOf(s.n, s.c);
    s.state = ring::CountOf(static_cast<int64_t>(s.d) + 1, s.c);
    return s.frame >= 0 && s.state >= 0;
}

// Null when the record can run with its parameters, else the reason.
const char* Check(const BlockRecord* rec, Shape& s) {
    if (!ReadShape(rec, s)) return "Integrate: parameters out of range (N >= 1, D >= 1, C >= 1 needed)";
    if (!ring::InputIs(rec, 0, s.frame) || !ring::OutputIs(rec, 0, s.frame))
        return "Integrate: port widths do not match N x C";
    if (!ring::Holds(rec->discState, rec->discStateCount, s.state) ||
        !ring::Holds(rec->realWork, rec->realWorkCount, s.c) || !ring::Holds(rec->intWork, rec->intWorkCount, 1))
        return "Integrate: state does not match (D + 1) x C";
    return nullptr;
}

void InitSizes(BlockRecord* rec) {
    Shape s;
    const bool ok = ReadShape(rec, s);
    DeclareSizes(rec, {.params = kParamCount,
                       .discStates = ok ? ring::DeclaredCount(s.state) : 0,
                       .intWork = 1,
                       .realWork = ok ? s.c : 0});
    ring::DeclareInputs(rec, 1, ok ? s.frame : -1, 1);
    ring::DeclareOutputs(rec, 1, ok ? s.frame : -1);
}

void InitConditions(BlockRecord* rec) {
    Shape s;
    if (Refused(rec, Check(rec, s))) return;
    const double s0 = ParamValue(rec, 1);
    std::fill_n(rec->discState, s.c, s0);
    std::fill_n(rec->discState + s.c, s.state - s.c, 0.0);
    std::fill_n(rec->realWork, s.c, s0);
    rec->intWork[0] = 0;
}

template <class In>
void Run(const Shape& s, int32_t idx, const double* committed, const double* rows, const In& u, double* y,
         double* work) {
    const ring::FrameLayout f = ring::FrameLayout::Of(s.n, s.c, s.channelMajor);
    const int32_t m = std::min(s.n, s.d);
    const double scale = s.normalise ? 1.0 / static_cast<double>(s.d) : 1.0;
    if (s.c == 1) {
        // One channel: element i is sample i, the ring rows in two runs.
        double sum = committed[0];
        ring::ForEachRow(idx, s.d, m, [&](int64_t row, int32_t i) {
            sum = (u[i] + sum) - rows[row];
            y[i] = sum * scale;
        });
        for (int32_t i = m; i < s.n; ++i) {
            sum = (u[i] + sum) - u[i - s.d];
            y[i] = sum * scale;
        }
        work[0] = sum;
        return;
    }
    // Channels never interact, so each runs through the frame on its own with
    // its sum in a local. The sum is carried, never recomputed from the ring:
    // S = (u + S) - oldest, in this order.
    for (int32_t c = 0; c < s.c; ++c) {
        double sum = committed[c];
        ring::ForEachRow(idx, s.d, m, [&](int64_t row, int32_t i) {
            const int64_t e = f.At(i, c);
            sum = (u[e] + sum) - rows[row * s.c + c];
            y[e] = sum * scale;
        });
        for (int32_t i = m; i < s.n; ++i) {
            const int64_t e = f.At(i, c);
            sum = (u[e] + sum) - u[f.At(i - s.d, c)];
            y[e] = sum * scale;
        }
        work[c] = sum;
    }
}

void Outputs(BlockRecord* rec, int /*task*/) {
    Shape s;
    if (Check(rec, s) != nullptr) return;  // refused at InitConditions
    const int32_t* at = ring::Position(rec, s.d, kPositionError);  // D >= 1 here
    if (at == nullptr) return;
    const int32_t idx = *at;
    const double* committed = rec->discState;
    const double* rows = rec->discState + s.c;
    double* y = rec->outputPorts[0].signal;
    WithInput(rec->inputPorts[0], [&](const auto& u) { Run(s, idx, committed, rows, u, y, rec->realWork); });
}

void Update(BlockRecord* rec, int /*task*/) {
    Shape s;
    if (Check(rec, s) != nullptr) return;
    int32_t* idx = ring::Position(rec, s.d, kPositionError);
    if (idx == nullptr) return;
    std::copy_n(rec->realWork, s.c, rec->discState);
    const ring::FrameLayout f = ring::FrameLayout::Of(s.n, s.c, s.channelMajor);
    *idx = ring::Store(rec->discState + s.c, s.d, s.c, *idx, rec->inputPorts[0], s.n, f);
}

}  // namespace

void RegisterIntegrate(BlockRecord* rec) {
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = DeclareInheritedSampleTime;
    rec->methods.InitConditions = InitConditions;
    rec->methods.Outputs = Outputs;
    rec->methods.Update = Update;
    rec->methods.Terminate = EmptyMethod;
}

}  // namespace qv
