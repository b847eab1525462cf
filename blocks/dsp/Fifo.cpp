/*
 * Builds each output frame from the older rows held in a ring followed by the whole current input
 * frame, so successive outputs overlap when the output is longer than the input. InitConditions
 * validates the sizes, keeps them and clears the ring. Outputs and the partial FifoOutputsFrom
 * share one path that leaves the ring alone; Update then stores the input, and must run after them
 * in a step.
 */
#include "blocks/dsp/Fifo.h"

#include <algorithm>

#include "block/Declare.h"
#include "block/InputView.h"
#include "block/Methods.h"
#include "block/Params.h"
#include "blocks/dsp/SampleRing.h"

namespace qv {

namespace {

enum Param { kInFrameSize, kOutFrameSize, kNumChannels, kChannelMajor, kParamCount };
constexpr const char* kPositionError = "FIFO: oldest row out of range";

struct Shape {
    int32_t in = 0;    // input rows per step
    int32_t out = 0;   // output rows per step
    int32_t c = 0;     // channels per row
    int32_t h = 0;     // history rows, out - in
    bool channelMajor = false;
    int64_t inWidth = 0;
    int64_t outWidth = 0;
    int64_t history = 0;  // h x c
};

bool ReadShape(const BlockRecord* rec, Shape& s) {
    if (!ring::HasParams(rec, kParamCount)) return false;
    s.in = ParamInt(rec, kInFrameSize);
    s.out = ParamInt(rec, kOutFrameSize);
    s.c = ParamInt(rec, kNumChannels);
    s.channelMajor = ParamInt(rec, kChannelMajor) != 0;
    // An output shorter than the input is refused, since h would be negative. Equal sizes are
    // valid and give no history at all.
    if (s.in < 1 || s.c < 1 || s.out < s.in) return false;
    s.h = s.out - s.in;
    s.inWidth = ring::CountOf(s.in, s.c);
    s.outWidth = ring::CountOf(s.out, s.c);
    s.history = ring::CountOf(s.h, s.c);
    return s.inWidth >= 0 && s.outWidth >= 0 && s.history >= 0;
}

// Null when the record can run with its parameters, else the reason.
const char* Check(const BlockRecord* rec, Shape& s) {
    if (!ReadShape(rec, s))
        return "FIFO: frame sizes out of range (inFrameSize >= 1, outFrameSize >= inFrameSize, numChannels >= 1 "
               "needed)";
    if (!ring::InputIs(rec, 0, s.inWidth) || !ring::OutputIs(rec, 0, s.outWidth))
        return "FIFO: port widths do not match the frame sizes";
    if (!ring::Holds(rec->discState, rec->discStateCount, s.history) ||
        !ring::Holds(rec->intWork, rec->intWorkCount, 1))
        return "FIFO: state does not match the frame sizes";
    return nullptr;
}

void InitSizes(BlockRecord* rec) {
    Shape s;
    const bool ok = ReadShape(rec, s);
    DeclareSizes(rec, {.params = kParamCount, .discStates = ok ? ring::DeclaredCount(s.history) : 0, .intWork = 1});
    // Feedthrough is unconditional because the current frame always forms the last rows of the
    // output.
    ring::DeclareInputs(rec, 1, ok ? s.inWidth : -1, 1);
    ring::DeclareOutputs(rec, 1, ok ? s.outWidth : -1);
}

void InitConditions(BlockRecord* rec) {
    DropSettings(rec);
    Shape s;
    if (Refused(rec, Check(rec, s))) return;
    KeepSettings(rec, s);
    // The history starts as zeros. With in = 2 and out = 5 on one channel, inputs a0 a1 and then
    // b0 b1 give 0 0 0 a0 a1 and then 0 a0 a1 b0 b1.
    std::fill_n(rec->discState, s.history, 0.0);
    rec->intWork[0] = 0;
}

// Output rows from.. (0 <= from <= out) of the frame.
template <class In>
void Emit(const Shape& s, int32_t oldest, const double* rows, const In& u, double* y, int32_t from) {
    if (s.c == 1) {
        // One channel: the history in its two straight runs, then the frame.
        if (from < s.h) {
            // Both oldest and from are below h here, so one subtraction is enough to wrap. With h
            // = 5, oldest = 3 and from = 1, start is 4: row 4 goes to y[1], then rows 0 to 2 go to
            // y[2] to y[4].
            const int32_t start = oldest + from < s.h ? oldest + from : oldest + from - s.h;
            const int32_t first = std::min(s.h - from, s.h - start);
            std::copy_n(rows + start, first, y + from);
            std::copy_n(rows, s.h - from - first, y + from + first);
        }
        double* at = y + s.h;
        // k counts input rows, so a start inside the current frame skips the first from - h of
        // them: from = 7 and h = 5 begin at u[2], written to y[7].
        for (int32_t k = std::max(from - s.h, 0); k < s.in; ++k) at[k] = u[k];
        return;
    }
    const ring::FrameLayout fin = ring::FrameLayout::Of(s.in, s.c, s.channelMajor);
    const ring::FrameLayout fout = ring::FrameLayout::Of(s.out, s.c, s.channelMajor);
    for (int32_t c = 0; c < s.c; ++c) {
        // The history, oldest row first, then the current frame.
        ring::ForEachRow(oldest, s.h, s.h, [&](int64_t row, int32_t i) {
            // The walk still begins at the oldest row, so i stays the output row number and
            // skipped rows are merely not written.
            if (i >= from) y[fout.At(i, c)] = rows[row * s.c + c];
        });
        // Input and output frames differ in length, so with channel-contiguous data a channel
        // starts at different offsets in each; that is why there are two layouts.
        for (int32_t k = std::max(from - s.h, 0); k < s.in; ++k)
            y[fout.At(static_cast<int64_t>(s.h) + k, c)] = u[fin.At(k, c)];
    }
}

void EmitFrom(BlockRecord* rec, int32_t from) {
    Shape s;
    if (!KeptSettings(rec, s)) return;  // refused at InitConditions
    const int32_t* at = ring::Position(rec, s.h, kPositionError);
    if (at == nullptr) return;
    const int32_t oldest = s.h > 0 ? *at : 0;
    double* y = rec->outputPorts[0].signal;
    // A negative start means the full frame, and one at or past the end writes nothing.
    from = std::clamp(from, 0, s.out);
    WithInput(rec->inputPorts[0], [&](const auto& u) { Emit(s, oldest, rec->discState, u, y, from); });
}

void Outputs(BlockRecord* rec, int /*task*/) { EmitFrom(rec, 0); }

// Reads the input port again and stores from the complete frame, so rows left out by a partial
// output still enter the history. The port must therefore hold the same frame as it did for
// Outputs.
void Update(BlockRecord* rec, int /*task*/) {
    Shape s;
    if (!KeptSettings(rec, s)) return;
    int32_t* oldest = ring::Position(rec, s.h, kPositionError);
    if (oldest == nullptr) return;
    // With h <= in only the newest h rows are kept and the ring restarts at
    // row 0; otherwise the new frame overwrites the oldest rows.
    const ring::FrameLayout fin = ring::FrameLayout::Of(s.in, s.c, s.channelMajor);
    *oldest = ring::Store(rec->discState, s.h, s.c, *oldest, rec->inputPorts[0], s.in, fin);
}

}  // namespace

BlockSpec FifoBlock(const FifoParams& p) {
    BlockSpec b{RegisterFifo};
    b.params[kInFrameSize] = NumberParam(p.inFrameSize);
    b.params[kOutFrameSize] = NumberParam(p.outFrameSize);
    b.params[kNumChannels] = NumberParam(p.numChannels);
    b.params[kChannelMajor] = FlagParam(p.channelMajor);
    return b;
}

// Stands in for Outputs in a step; Update is still needed afterwards to advance the ring.
void FifoOutputsFrom(BlockRecord* rec, int32_t firstRow) { EmitFrom(rec, firstRow); }

void RegisterFifo(BlockRecord* rec) {
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = DeclareInheritedSampleTime;
    rec->methods.InitConditions = InitConditions;
    rec->methods.Outputs = Outputs;
    rec->methods.Update = Update;
    rec->methods.Terminate = EmptyMethod;
}

}  // namespace qv
