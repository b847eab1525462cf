/*
 * Delays each channel by a fixed number of samples, taking the start of an output frame from a
 * ring of past rows and the remainder from the current input. InitConditions checks the record,
 * keeps the resulting Shape and zeroes the ring; Outputs and Update do nothing unless that Shape
 * was kept. Outputs only reads the ring and Update then stores the new frame in it, so Update has
 * to come second in a step.
 */
#include "blocks/dsp/Delay.h"

#include <algorithm>

#include "block/Declare.h"
#include "block/InputView.h"
#include "block/Methods.h"
#include "block/Params.h"
#include "blocks/dsp/SampleRing.h"

namespace qv {

namespace {

enum Param { kFrame, kDelay, kChannels, kLayout, kParamCount };
constexpr const char* kPositionError = "Delay: buffer position out of range";

// Filled by ReadShape and kept at start, so Outputs and Update work with the sizes that were
// checked and do not read the parameters again.
struct Shape {
    int32_t n = 0;  // samples per frame
    int32_t d = 0;  // delay in samples
    int32_t c = 0;  // channels
    bool channelMajor = false;
    int64_t frame = 0;   // n x c
    int64_t buffer = 0;  // d x c
};

bool ReadShape(const BlockRecord* rec, Shape& s) {
    if (!ring::HasParams(rec, kParamCount)) return false;
    s.n = ParamInt(rec, kFrame);
    s.d = ParamInt(rec, kDelay);
    s.c = ParamInt(rec, kChannels);
    s.channelMajor = ParamInt(rec, kLayout) != 0;
    if (s.n < 1 || s.c < 1 || s.d < 0) return false;
    // A negative count from CountOf makes the whole shape invalid.
    s.frame = ring::CountOf(s.n, s.c);
    s.buffer = ring::CountOf(s.d, s.c);
    return s.frame >= 0 && s.buffer >= 0;
}

// Null when the record can run with its parameters, else the reason.
const char* Check(const BlockRecord* rec, Shape& s) {
    if (!ReadShape(rec, s)) return "Delay: parameters out of range (N >= 1, D >= 0, C >= 1 needed)";
    if (!ring::InputIs(rec, 0, s.frame) || !ring::OutputIs(rec, 0, s.frame))
        return "Delay: port widths do not match N x C";
    if (!ring::Holds(rec->discState, rec->discStateCount, s.buffer) ||
        !ring::Holds(rec->intWork, rec->intWorkCount, 1))
        return "Delay: state does not match D x C";
    return nullptr;
}

void InitSizes(BlockRecord* rec) {
    Shape s;
    const bool ok = ReadShape(rec, s);
    DeclareSizes(rec, {.params = kParamCount, .discStates = ok ? ring::DeclaredCount(s.buffer) : 0, .intWork = 1});
    // The input feeds through only when a frame is longer than the delay: with n = 4 and d = 3,
    // y[3] is u[0], while with d >= n every output sample comes from the ring.
    ring::DeclareInputs(rec, 1, ok ? s.frame : -1, ok && s.d < s.n ? 1 : 0);
    ring::DeclareOutputs(rec, 1, ok ? s.frame : -1);
}

void InitConditions(BlockRecord* rec) {
    // Dropped before the check, so that a refused restart leaves no earlier Shape for Outputs and
    // Update to run with.
    DropSettings(rec);
    Shape s;
    if (Refused(rec, Check(rec, s))) return;
    KeepSettings(rec, s);
    std::fill_n(rec->discState, s.buffer, 0.0);
    rec->intWork[0] = 0;
}

template <class In>
void Emit(const Shape& s, int32_t idx, const double* rows, const In& u, double* y) {
    const int32_t m = std::min(s.n, s.d);
    if (s.c == 1) {
        // One channel: the first m samples from the ring in straight runs.
        const int32_t first = std::min(m, s.d - idx);
        // The first run stops at the ring's end and the second resumes at row 0: d = 5, idx = 3
        // and m = 4 give rows 3 and 4, then rows 0 and 1.
        std::copy_n(rows + idx, first, y);
        std::copy_n(rows, m - first, y + first);
        for (int32_t i = m; i < s.n; ++i) y[i] = u[i - s.d];
        return;
    }
    const ring::FrameLayout f = ring::FrameLayout::Of(s.n, s.c, s.channelMajor);
    for (int32_t c = 0; c < s.c; ++c) {
        // The first m samples come from the buffer, the rest from this frame.
        ring::ForEachRow(idx, s.d, m, [&](int64_t row, int32_t i) { y[f.At(i, c)] = rows[row * s.c + c]; });
        for (int32_t i = m; i < s.n; ++i) y[f.At(i, c)] = u[f.At(i - s.d, c)];
    }
}

void Outputs(BlockRecord* rec, int /*task*/) {
    Shape s;
    if (!KeptSettings(rec, s)) return;  // refused at InitConditions
    const int32_t* at = ring::Position(rec, s.d, kPositionError);
    if (at == nullptr) return;
    // With no delay there are no rows, so the stored position is not used.
    const int32_t idx = s.d > 0 ? *at : 0;
    double* y = rec->outputPorts[0].signal;
    WithInput(rec->inputPorts[0], [&](const auto& u) { Emit(s, idx, rec->discState, u, y); });
}

// Puts the input frame into the ring, over rows that Outputs must have read by now, and saves the
// position Store returns as the start of the next read.
void Update(BlockRecord* rec, int /*task*/) {
    Shape s;
    if (!KeptSettings(rec, s)) return;
    int32_t* idx = ring::Position(rec, s.d, kPositionError);
    if (idx == nullptr) return;
    const ring::FrameLayout f = ring::FrameLayout::Of(s.n, s.c, s.channelMajor);
    *idx = ring::Store(rec->discState, s.d, s.c, *idx, rec->inputPorts[0], s.n, f);
}

}  // namespace

bool DelayPending(BlockRecord* rec, std::vector<double>& out) {
    Shape s;
    // The position is tested only when there is a ring; a zero delay succeeds with an empty
    // vector. On failure out keeps its contents.
    if (!KeptSettings(rec, s) || s.c != 1 || (s.d > 0 && !ring::ValidRow(*rec->intWork, s.d))) return false;
    out.resize(static_cast<size_t>(s.d));
    // As Emit reads it.
    ring::ForEachRow(s.d > 0 ? *rec->intWork : 0, s.d, s.d,
                     [&](int64_t row, int32_t i) { out[static_cast<size_t>(i)] = rec->discState[row]; });
    return true;
}

BlockSpec DelayBlock(const DelayParams& p) {
    BlockSpec b{RegisterDelay};
    b.params[kFrame] = NumberParam(p.frame);
    b.params[kDelay] = NumberParam(p.delay);
    b.params[kChannels] = NumberParam(p.channels);
    b.params[kLayout] = FlagParam(p.channelMajor);
    return b;
}

void RegisterDelay(BlockRecord* rec) {
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = DeclareInheritedSampleTime;
    rec->methods.InitConditions = InitConditions;
    rec->methods.Outputs = Outputs;
    rec->methods.Update = Update;
    rec->methods.Terminate = EmptyMethod;
}

}  // namespace qv
