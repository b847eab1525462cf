// Whether a run fed only silence from now on can still write anything about
// its recording. A host that wants only the clips, held calls and level lines
// of a recording asks after each step and ends the run there, instead of
// running on to a final time that leaves room for the slowest call to be
// written.
//
// Each test reads the state the next steps start from and follows it through
// the chain with zeros coming in:
//   - the band-pass FIFO all zero: every later band power is exactly 0;
//   - what the energy delay still holds then comes out, then zeros; the
//     integrator's own look-ahead gives every short-term energy still to
//     change, and after those the window holds only zeros, so the energy
//     keeps its last value for good;
//   - with those energies and what the peak detector's delay line holds, the
//     rise test (the same kernel) is false every time, so the flip-flop is
//     never set again;
//   - the flip-flop idle and the pulse counter parked at its limit: with no
//     set and no load, the pulse keeps this step's last value, which is off,
//     so the clip gate stays shut and no pulse starts or ends;
//   - Clip & Save writes a run once its end lies in the window; with the
//     newest gate row off, no run is open.
// A level line is written at the hourly rate whatever the signals do, so a
// run with an hourly step still ahead before its final time goes on.
#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "blocks/dsp/Delay.h"
#include "blocks/dsp/Integrate.h"
#include "blocks/io/FromWaveFile.h"
#include "model/ChainKernels.h"
#include "model/DetectorFacts.h"
#include "model/ModelAssembly.h"
#include "model/SignalChain.h"

namespace qv::chain {

namespace {

bool AllZero(const double* p, int64_t n) {
    if (p == nullptr || n < 0) return false;
    for (int64_t i = 0; i < n; ++i) {
        if (p[i] != 0.0) return false;  // a NaN is not zero either
    }
    return true;
}

// The block's whole state, which for a FIFO is its history.
bool HistoryZero(int n) {
    const BlockRecord* rec = ModelBlock(n);
    return rec->discStateCount > 0 && AllZero(rec->discState, rec->discStateCount);
}

// The rise test for every short-term energy still to come, each against the
// energy 441 samples before it.
bool RiseNeverAgain() {
    thread_local std::vector<double> input, mean, energy, line;
    BlockRecord* integrate = ModelBlock(blk::kEnergyIntegrate);
    if (!DelayPending(ModelBlock(blk::kEnergyDelay), input) || !DelayPending(ModelBlock(blk::kPeakDelay), line)) {
        return false;
    }
    // The delay's samples, then zeros until they have left the window too.
    const int64_t window = int64_t{integrate->discStateCount} - 1;
    if (window < 1 || input.empty()) return false;
    const int64_t n = static_cast<int64_t>(input.size()) + window;
    input.resize(static_cast<size_t>(n), 0.0);
    mean.resize(static_cast<size_t>(n));
    energy.resize(static_cast<size_t>(n));
    if (!IntegrateLookAhead(integrate, input.data(), n, mean.data())) return false;
    AddConstant(mean.data(), *Constants().shortTermFloor, energy.data(), static_cast<int>(n));
    const double last = energy.back();  // from here on, for good

    const ModelConstants& c = Constants();
    constexpr int kChunk = 256;
    double delayed[kChunk], now[kChunk], count[kChunk];
    double past[kChunk], drop[kChunk], holdOff[kChunk], reset[kChunk], rise[kChunk];
    std::fill(count, count + kChunk, 0.0);
    const int64_t held = static_cast<int64_t>(line.size());
    // Every sample until both the energy and the energy 441 back are `last`,
    // and that pair once more.
    const int64_t total = held + n + 1;
    auto energyAt = [&](int64_t t) { return t < n ? energy[static_cast<size_t>(t)] : last; };
    for (int64_t at = 0; at < total; at += kChunk) {
        const int m = static_cast<int>(std::min<int64_t>(kChunk, total - at));
        for (int i = 0; i < m; ++i) {
            const int64_t t = at + i;
            now[i] = energyAt(t);
            delayed[i] = t < held ? line[static_cast<size_t>(t)] : energyAt(t - held);
        }
        PeakFirst({.delayed = delayed,
                   .count = count,
                   .energy = now,
                   .past = past,
                   .drop = drop,
                   .holdOff = holdOff,
                   .reset = reset,
                   .rise = rise,
                   .floor = *c.pastFloor,
                   .ratio = *c.energyRatio,
                   .holdOffThreshold = *c.holdOffThreshold},
                  m);
        for (int i = 0; i < m; ++i) {
            if (Active(rise[i])) return false;
        }
    }
    return true;
}

}  // namespace

bool SettledInSilence() {
    const ModelSignals& s = Signals();
    constexpr int kLast = kFrameSize - 1;
    if (!FromWaveFileDone(ModelBlock(blk::kFromWaveFile))) return false;
    if (!HistoryZero(blk::kDetectorFifo)) return false;

    // Off now and unable to come on: the pulse, the gate, the open run.
    if (Active(s.extendedPulse[kLast]) || Active(s.clipGate[kLast])) return false;
    const BlockRecord* flipFlop = ModelBlock(blk::kFlipFlop);
    if (flipFlop->discStateCount != 2 || std::bit_cast<uint64_t>(flipFlop->discState[0]) != 0 ||
        flipFlop->discState[1] != 0.0) {
        return false;
    }
    const BlockRecord* counter = ModelBlock(blk::kPulseExtend);
    if (counter->discStateCount != 1 || counter->discState[0] > 0.0 || std::isnan(counter->discState[0])) return false;
    return RiseNeverAgain();
}

bool LevelLineAhead() {
    const ModelInfo* info = ModelRoot()->modelInfo;
    if (info->finalTime <= 0.0) return true;  // no end: the run goes on as long as it is let
    const double period = kRatePeriods[kFrameRate];
    const auto now = static_cast<int64_t>(std::llround(info->rateTime[0] / period));
    // One more than the executive can reach, to be on the safe side.
    const auto last = static_cast<int64_t>(std::ceil(info->finalTime / period)) + 1;
    const int64_t next = (now / facts::kHourlySteps + 1) * facts::kHourlySteps;
    return next <= last;
}

}  // namespace qv::chain
