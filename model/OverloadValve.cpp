// Overload Check Valve and clip feed: every rising edge of the extended pulse
// is stamped with the sample clock, and a pulse passes only while the 24th
// edge before the latest lies more than the overload window back. The pulses
// that pass gate the clip writer, which sees the recording 15000 samples late.
#include "block/Methods.h"
#include "model/ModelAssembly.h"
#include "model/SignalChain.h"

namespace qv::chain {

void ClockOutputs(int task) {
    const ModelSignals& s = Signals();
    *s.overloadWindow = *Constants().overloadWindow;
    CallOutputs(ModelBlock(blk::kDigitalClock), task);
    const double* count = BlockOutput(blk::kDigitalClock);
    const double gain = *Constants().clockGain;
    for (int i = 0; i < kFrameSize; ++i) s.clockSeconds[i] = gain * count[i];
}

void ClockUpdate(int task) { CallUpdate(ModelBlock(blk::kDigitalClock), task); }

void ValveOutputs(int task) {
    const ModelSignals& s = Signals();
    CallOutputs(ModelBlock(blk::kEdgeDelay), task);
    const double* previous = BlockOutput(blk::kEdgeDelay);
    for (int i = 0; i < kFrameSize; ++i) {
        s.triggerEdge[i] = Flag(Active(s.extendedPulse[i]) && !Active(previous[i]));
    }
    CallOutputs(ModelBlock(blk::kShiftRegister), task);
    const double* edgeTime = BlockOutput(blk::kShiftRegister);
    for (int i = 0; i < kFrameSize; ++i) s.elapsedTime[i] = s.clockSeconds[i] - edgeTime[i];
    const double window = *s.overloadWindow;
    for (int i = 0; i < kFrameSize; ++i) s.valveOpen[i] = Flag(window < s.elapsedTime[i]);
    for (int i = 0; i < kFrameSize; ++i) {
        s.clipGate[i] = Flag(Active(s.extendedPulse[i]) && Active(s.valveOpen[i]));
    }
}

void ValveUpdate(int task) { CallUpdate(ModelBlock(blk::kEdgeDelay), task); }

void ClipFeedOutputs(int task) {
    CallOutputs(ModelBlock(blk::kAudioDelay), task);
    CallOutputs(ModelBlock(blk::kAudioFifo), task);
    CallOutputs(ModelBlock(blk::kGateFifo), task);
    CallOutputs(ModelBlock(blk::kClipAndSave), task);
}

void ClipFeedUpdate(int task) {
    CallUpdate(ModelBlock(blk::kAudioDelay), task);
    CallUpdate(ModelBlock(blk::kAudioFifo), task);
    CallUpdate(ModelBlock(blk::kGateFifo), task);
    CallUpdate(ModelBlock(blk::kClipAndSave), task);
}

}  // namespace qv::chain
