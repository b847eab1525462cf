// Peak detector and call pulse: a rise of the short-term energy by more than
// the ratio threshold against 441 samples earlier sets the flip-flop where the
// recogniser agrees, a fall by as much (or the start-up hold-off) resets it;
// Pulse Extend stretches each call pulse by 10000 samples.
#include "block/Methods.h"
#include "model/ModelAssembly.h"
#include "model/SignalChain.h"

namespace qv::chain {

void PeakDetectorFirstHalf(int task) {
    const ModelConstants& c = Constants();
    const ModelSignals& s = Signals();

    // Neither block reads a signal of this group, so both run first and the
    // element-wise steps go in one pass; each element sees the same
    // operations as step by step.
    CallOutputs(ModelBlock(blk::kPeakDelay), task);
    CallOutputs(ModelBlock(blk::kHoldOffCounter), task);
    const double* __restrict delayed = BlockOutput(blk::kPeakDelay);
    const double* __restrict count = BlockOutput(blk::kHoldOffCounter);
    const double* __restrict energy = s.shortTermEnergy;
    double* __restrict past = s.pastEnergy;
    double* __restrict drop = s.dropFlag;
    double* __restrict holdOff = s.holdOff;
    double* __restrict reset = s.flipFlopReset;
    double* __restrict rise = s.riseFlag;
    const double floor = *c.pastFloor;
    const double ratio = *c.energyRatio;
    const double holdOffThreshold = *c.holdOffThreshold;
    for (int i = 0; i < kFrameSize; ++i) {
        const double p = delayed[i] + floor;
        past[i] = p;
        // Formed as a reciprocal and a product, as the diagram does.
        const double d = Flag(ratio < (1.0 / energy[i]) * p);
        drop[i] = d;
        const double h = Flag(holdOffThreshold < count[i]);
        holdOff[i] = h;
        reset[i] = Flag(Active(d) || Active(h));
        rise[i] = Flag(ratio < energy[i] / p);
    }
}

void PeakDetectorSecondHalf(int task) {
    const ModelSignals& s = Signals();
    {
        const double* __restrict rise = s.riseFlag;
        const double* __restrict recognised = s.recognised;
        double* __restrict set = s.flipFlopSet;
        for (int i = 0; i < kFrameSize; ++i) set[i] = Flag(Active(rise[i]) && Active(recognised[i]));
    }
    CallOutputs(ModelBlock(blk::kFlipFlop), task);
    CallOutputs(ModelBlock(blk::kPulseExtend), task);
    const double* __restrict count = BlockOutput(blk::kPulseExtend);
    double* __restrict extended = s.extendedPulse;
    const double threshold = *Constants().pulseThreshold;
    for (int i = 0; i < kFrameSize; ++i) extended[i] = Flag(threshold < count[i]);
}

void PeakDetectorFirstUpdate(int task) {
    CallUpdate(ModelBlock(blk::kPeakDelay), task);
    CallUpdate(ModelBlock(blk::kHoldOffCounter), task);
}

void PeakDetectorSecondUpdate(int task) {
    CallUpdate(ModelBlock(blk::kFlipFlop), task);
    CallUpdate(ModelBlock(blk::kPulseExtend), task);
}

}  // namespace qv::chain
