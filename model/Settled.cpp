// Whether a run fed only silence from now on can still write anything about
// its recording. A host that wants only the clips, held calls and level lines
// of a recording asks after each step and ends the run there, instead of
// running on to a final time that leaves room for the slowest call to be
// written.
//
// Each test reads the state the next steps start from and follows it through
// the chain with zeros coming in:
//   - the band-pass FIFO all zero: every later band power is exactly 0;
//   - the energy delay and the integrator's window all zero: every later sum
//     is the one committed now, so every later short-term energy is this
//     step's last value, E;
//   - the peak detector's delay line then holds the only other values the
//     rise test will ever see besides E; the rise test itself (the same
//     kernel) is false for all of them, so the flip-flop is never set again;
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

// The block's whole state, which for a FIFO or a delay is its history.
bool HistoryZero(int n) {
    const BlockRecord* rec = ModelBlock(n);
    return rec->discStateCount > 0 && AllZero(rec->discState, rec->discStateCount);
}

// The rise test for every delayed energy still to come, against energy e.
bool RiseNeverAgain(double e) {
    const BlockRecord* delay = ModelBlock(blk::kPeakDelay);
    const ModelConstants& c = Constants();
    constexpr int kChunk = 64;
    double delayed[kChunk], energy[kChunk], count[kChunk];
    double past[kChunk], drop[kChunk], holdOff[kChunk], reset[kChunk], rise[kChunk];
    std::fill(energy, energy + kChunk, e);
    std::fill(count, count + kChunk, 0.0);
    // The values in the line, then e itself once they have passed.
    const int64_t total = int64_t{delay->discStateCount} + 1;
    for (int64_t at = 0; at < total; at += kChunk) {
        const int n = static_cast<int>(std::min<int64_t>(kChunk, total - at));
        for (int i = 0; i < n; ++i) {
            const int64_t k = at + i;
            delayed[i] = k < delay->discStateCount ? delay->discState[k] : e;
        }
        PeakFirst({.delayed = delayed,
                   .count = count,
                   .energy = energy,
                   .past = past,
                   .drop = drop,
                   .holdOff = holdOff,
                   .reset = reset,
                   .rise = rise,
                   .floor = *c.pastFloor,
                   .ratio = *c.energyRatio,
                   .holdOffThreshold = *c.holdOffThreshold},
                  n);
        for (int i = 0; i < n; ++i) {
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
    if (!HistoryZero(blk::kDetectorFifo) || !HistoryZero(blk::kEnergyDelay)) return false;
    // The integrator's state: its committed sum, then its window.
    const BlockRecord* integrate = ModelBlock(blk::kEnergyIntegrate);
    if (integrate->discStateCount < 2 || !AllZero(integrate->discState + 1, integrate->discStateCount - 1)) return false;

    // Off now and unable to come on: the pulse, the gate, the open run.
    if (Active(s.extendedPulse[kLast]) || Active(s.clipGate[kLast])) return false;
    const BlockRecord* flipFlop = ModelBlock(blk::kFlipFlop);
    if (flipFlop->discStateCount != 2 || std::bit_cast<uint64_t>(flipFlop->discState[0]) != 0 ||
        flipFlop->discState[1] != 0.0) {
        return false;
    }
    const BlockRecord* counter = ModelBlock(blk::kPulseExtend);
    if (counter->discStateCount != 1 || counter->discState[0] > 0.0 || std::isnan(counter->discState[0])) return false;
    return RiseNeverAgain(s.shortTermEnergy[kLast]);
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
