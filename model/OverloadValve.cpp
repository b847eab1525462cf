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
    const double* __restrict count = BlockOutput(blk::kDigitalClock);
    double* __restrict seconds = s.clockSeconds;
    const double gain = *Constants().clockGain;
    for (int i = 0; i < kFrameSize; ++i) seconds[i] = gain * count[i];
}

void ClockUpdate(int task) { CallUpdate(ModelBlock(blk::kDigitalClock), task); }

void ValveOutputs(int task) {
    const ModelSignals& s = Signals();
    CallOutputs(ModelBlock(blk::kEdgeDelay), task);
    const double* __restrict pulse = s.extendedPulse;
    {
        const double* __restrict previous = BlockOutput(blk::kEdgeDelay);
        double* __restrict edge = s.triggerEdge;
        for (int i = 0; i < kFrameSize; ++i) edge[i] = Flag(Active(pulse[i]) && !Active(previous[i]));
    }
    CallOutputs(ModelBlock(blk::kShiftRegister), task);
    // The element-wise steps after the register in one pass.
    const double* __restrict edgeTime = BlockOutput(blk::kShiftRegister);
    const double* __restrict seconds = s.clockSeconds;
    double* __restrict elapsed = s.elapsedTime;
    double* __restrict open = s.valveOpen;
    double* __restrict gate = s.clipGate;
    const double window = *s.overloadWindow;
    for (int i = 0; i < kFrameSize; ++i) {
        const double e = seconds[i] - edgeTime[i];
        elapsed[i] = e;
        const double o = Flag(window < e);
        open[i] = o;
        gate[i] = Flag(Active(pulse[i]) && Active(o));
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
