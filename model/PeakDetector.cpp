// Peak detector and call pulse: a rise of the short-term energy by more than
// the ratio threshold against 441 samples earlier sets the flip-flop where the
// recogniser agrees, a fall by as much (or the start-up hold-off) resets it;
// Pulse Extend stretches each call pulse by 10000 samples.
#include "block/Methods.h"
#include "model/ChainKernels.h"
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
    PeakFirst({.delayed = BlockOutput(blk::kPeakDelay),
               .count = BlockOutput(blk::kHoldOffCounter),
               .energy = s.shortTermEnergy,
               .past = s.pastEnergy,
               .drop = s.dropFlag,
               .holdOff = s.holdOff,
               .reset = s.flipFlopReset,
               .rise = s.riseFlag,
               .floor = *c.pastFloor,
               .ratio = *c.energyRatio,
               .holdOffThreshold = *c.holdOffThreshold},
              kFrameSize);
}

void PeakDetectorSecondHalf(int task) {
    const ModelSignals& s = Signals();
    FlagBoth(s.riseFlag, s.recognised, s.flipFlopSet, kFrameSize);
    CallOutputs(ModelBlock(blk::kFlipFlop), task);
    CallOutputs(ModelBlock(blk::kPulseExtend), task);
    FlagAbove(*Constants().pulseThreshold, BlockOutput(blk::kPulseExtend), s.extendedPulse, kFrameSize);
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
