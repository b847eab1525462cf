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

    CallOutputs(ModelBlock(blk::kPeakDelay), task);
    const double* delayed = BlockOutput(blk::kPeakDelay);
    const double floor = *c.pastFloor;
    const double ratio = *c.energyRatio;
    for (int i = 0; i < kFrameSize; ++i) s.pastEnergy[i] = delayed[i] + floor;
    // Formed as a reciprocal and a product, as the diagram does.
    for (int i = 0; i < kFrameSize; ++i) {
        s.dropFlag[i] = Flag(ratio < (1.0 / s.shortTermEnergy[i]) * s.pastEnergy[i]);
    }

    CallOutputs(ModelBlock(blk::kHoldOffCounter), task);
    const double* count = BlockOutput(blk::kHoldOffCounter);
    const double holdOffThreshold = *c.holdOffThreshold;
    for (int i = 0; i < kFrameSize; ++i) s.holdOff[i] = Flag(holdOffThreshold < count[i]);
    for (int i = 0; i < kFrameSize; ++i) {
        s.flipFlopReset[i] = Flag(Active(s.dropFlag[i]) || Active(s.holdOff[i]));
    }
    for (int i = 0; i < kFrameSize; ++i) {
        s.riseFlag[i] = Flag(ratio < s.shortTermEnergy[i] / s.pastEnergy[i]);
    }
}

void PeakDetectorSecondHalf(int task) {
    const ModelSignals& s = Signals();
    for (int i = 0; i < kFrameSize; ++i) {
        s.flipFlopSet[i] = Flag(Active(s.riseFlag[i]) && Active(s.recognised[i]));
    }
    CallOutputs(ModelBlock(blk::kFlipFlop), task);
    CallOutputs(ModelBlock(blk::kPulseExtend), task);
    const double* count = BlockOutput(blk::kPulseExtend);
    const double threshold = *Constants().pulseThreshold;
    for (int i = 0; i < kFrameSize; ++i) s.extendedPulse[i] = Flag(threshold < count[i]);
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
