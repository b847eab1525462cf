#include "blocks/dsp/Integrate.h"

#include <algorithm>

#include "block/Declare.h"
#include "block/InputView.h"
#include "block/Methods.h"
#include "block/Params.h"
#include "blocks/dsp/SampleRing.h"

namespace qv {

namespace {

enum Param { kFrame, kInitialSum, kWindow, kNormalise, kChannels, kLayout, kParamCount };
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
    s.n = ParamInt(rec, kFrame);
    s.d = ParamInt(rec, kWindow);
    s.normalise = ParamInt(rec, kNormalise) != 0;
    s.c = ParamInt(rec, kChannels);
    s.channelMajor = ParamInt(rec, kLayout) != 0;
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
    DropSettings(rec);
    Shape s;
    if (Refused(rec, Check(rec, s))) return;
    KeepSettings(rec, s);
    const double s0 = ParamValue(rec, kInitialSum);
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
    if (!KeptSettings(rec, s)) return;  // refused at InitConditions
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
    if (!KeptSettings(rec, s)) return;
    int32_t* idx = ring::Position(rec, s.d, kPositionError);
    if (idx == nullptr) return;
    std::copy_n(rec->realWork, s.c, rec->discState);
    const ring::FrameLayout f = ring::FrameLayout::Of(s.n, s.c, s.channelMajor);
    *idx = ring::Store(rec->discState + s.c, s.d, s.c, *idx, rec->inputPorts[0], s.n, f);
}

// Windows up to this long take part in the joint pass; their rows are laid
// out in order in a scratch buffer on the stack.
constexpr int32_t kJointWindow = 2048;

struct Chain {
    const double* u;
    double* y;
    double* work;
    double sum;
    double scale;
    int32_t d;
    int32_t m;  // rows taken from the ring: min(n, d)
    double rows[kJointWindow];
};

bool Overlap(const double* p, int64_t n, const double* q, int64_t k) { return p < q + k && q < p + n; }

// Sets up chain k for record rec; false when it does not fit.
bool Prepare(BlockRecord* rec, Chain& k, Shape& s) {
    if (!KeptSettings(rec, s) || s.c != 1 || s.d > kJointWindow) return false;
    if (rec->inputPorts[0].contiguous == nullptr || !ring::ValidRow(*rec->intWork, s.d)) return false;
    k.u = rec->inputPorts[0].contiguous;
    k.y = rec->outputPorts[0].signal;
    k.work = rec->realWork;
    k.sum = rec->discState[0];
    k.scale = s.normalise ? 1.0 / static_cast<double>(s.d) : 1.0;
    k.d = s.d;
    k.m = std::min(s.n, s.d);
    const double* ringRows = rec->discState + 1;
    ring::ForEachRow(*rec->intWork, s.d, k.m, [&](int64_t row, int32_t i) { k.rows[i] = ringRows[row]; });
    return true;
}

}  // namespace

BlockSpec IntegrateBlock(const IntegrateParams& p) {
    BlockSpec b{RegisterIntegrate};
    b.params[kFrame] = NumberParam(p.frame);
    b.params[kInitialSum] = NumberParam(p.initialSum);
    b.params[kWindow] = NumberParam(p.window);
    b.params[kNormalise] = FlagParam(p.normalise);
    b.params[kChannels] = NumberParam(p.channels);
    b.params[kLayout] = FlagParam(p.channelMajor);
    return b;
}

bool IntegrateOutputsBoth(BlockRecord* a, BlockRecord* b, double* firstSum) {
    Chain ka, kb;
    Shape sa, sb;
    if (!Prepare(a, ka, sa) || !Prepare(b, kb, sb) || sa.n != sb.n || Overlap(ka.y, sa.n, kb.u, sb.n) ||
        Overlap(kb.y, sb.n, ka.u, sa.n) || Overlap(ka.y, sa.n, kb.y, sb.n)) {
        Outputs(a, 0);
        Outputs(b, 0);
        return false;
    }
    const int32_t n = sa.n;
    double outputTotal = 0.0;
    // Pieces in which each chain takes the value leaving its window from
    // one place: its ring rows (i < m) or its input d samples back.
    const int32_t cuts[3] = {std::min(ka.m, kb.m), std::max(ka.m, kb.m), n};
    int32_t lo = 0;
    for (int32_t hi : cuts) {
        const double* oldA = lo < ka.m ? ka.rows : ka.u;
        const double* oldB = lo < kb.m ? kb.rows : kb.u;
        const int32_t backA = lo < ka.m ? 0 : ka.d;
        const int32_t backB = lo < kb.m ? 0 : kb.d;
        double sumA = ka.sum, sumB = kb.sum, total = outputTotal;
        for (int32_t i = lo; i < hi; ++i) {
            sumA = (ka.u[i] + sumA) - oldA[i - backA];
            const double ya = sumA * ka.scale;
            ka.y[i] = ya;
            total += ya;
            sumB = (kb.u[i] + sumB) - oldB[i - backB];
            kb.y[i] = sumB * kb.scale;
        }
        ka.sum = sumA;
        kb.sum = sumB;
        outputTotal = total;
        lo = std::max(lo, hi);
    }
    ka.work[0] = ka.sum;
    kb.work[0] = kb.sum;
    if (firstSum != nullptr) *firstSum = outputTotal;
    return true;
}

bool IntegrateLookAhead(BlockRecord* rec, const double* u, int64_t n, double* y) {
    Shape s;
    if (!KeptSettings(rec, s) || s.c != 1 || !ring::ValidRow(*rec->intWork, s.d)) return false;
    const double scale = s.normalise ? 1.0 / static_cast<double>(s.d) : 1.0;
    // The ring from its position holds the last d inputs, oldest first.
    const double* rows = rec->discState + 1;
    const int64_t idx = *rec->intWork;
    double sum = rec->discState[0];
    for (int64_t t = 0; t < n; ++t) {
        const double old = t < s.d ? rows[(idx + t) % s.d] : u[t - s.d];
        sum = (u[t] + sum) - old;
        y[t] = sum * scale;
    }
    return true;
}

void RegisterIntegrate(BlockRecord* rec) {
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = DeclareInheritedSampleTime;
    rec->methods.InitConditions = InitConditions;
    rec->methods.Outputs = Outputs;
    rec->methods.Update = Update;
    rec->methods.Terminate = EmptyMethod;
}

}  // namespace qv
