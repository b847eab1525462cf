// Overload Check Valve and clip feed: every rising edge of the extended pulse
// is stamped with the sample clock, and a pulse passes only while the 24th
// edge before the latest lies more than the overload window back. The pulses
// that pass gate the clip writer, which sees the recording 15000 samples late.
#include "block/Methods.h"
#include "blocks/dsp/Fifo.h"
#include "model/ChainKernels.h"
#include "model/ModelAssembly.h"
#include "model/SignalChain.h"
#include "platform/HostHooks.h"

namespace qv::chain {

void ClockOutputs(int task) {
    const ModelSignals& s = Signals();
    *s.overloadWindow = *Constants().overloadWindow;
    CallOutputs(ModelBlock(blk::kDigitalClock), task);
    Scale(*Constants().clockGain, BlockOutput(blk::kDigitalClock), s.clockSeconds, kFrameSize);
}

void ClockUpdate(int task) { CallUpdate(ModelBlock(blk::kDigitalClock), task); }

void ValveOutputs(int task) {
    const ModelSignals& s = Signals();
    CallOutputs(ModelBlock(blk::kEdgeDelay), task);
    RisingEdges(s.extendedPulse, BlockOutput(blk::kEdgeDelay), s.triggerEdge, kFrameSize);
    CallOutputs(ModelBlock(blk::kShiftRegister), task);
    Valve({.seconds = s.clockSeconds,
           .edgeTime = BlockOutput(blk::kShiftRegister),
           .pulse = s.extendedPulse,
           .elapsed = s.elapsedTime,
           .open = s.valveOpen,
           .gate = s.clipGate,
           .window = *s.overloadWindow},
          kFrameSize);
}

namespace {

// A pulse under way across frames, as the held-call count follows it.
struct HeldPulse {
    bool inPulse = false;
    bool passed = false;
};
HeldPulse g_held;

// Counts the pulses that end without the gate ever open during them: calls
// the valve kept from the clip writer. Only an embedding host asks; the
// stores are read, never written.
void CountHeldCalls(const ModelSignals& s) {
    int64_t held = 0;
    for (int i = 0; i < kFrameSize; ++i) {
        const bool pulse = Active(s.extendedPulse[i]);
        if (pulse && !g_held.inPulse) g_held = {true, false};
        if (pulse && Active(s.clipGate[i])) g_held.passed = true;
        if (!pulse && g_held.inPulse) {
            if (!g_held.passed) ++held;
            g_held = {};
        }
    }
    if (held > 0) host::ReportHeldCalls(held);
}

}  // namespace

void ResetHeldCallCount() { g_held = {}; }

void ValveUpdate(int task) {
    if (host::HeldCallsObserved()) CountHeldCalls(Signals());
    CallUpdate(ModelBlock(blk::kEdgeDelay), task);
}

namespace {
bool g_windowsAlwaysWritten = false;
}

void SetClipWindowsAlwaysWritten(bool on) { g_windowsAlwaysWritten = on; }

void ClipFeedOutputs(int task) {
    CallOutputs(ModelBlock(blk::kAudioDelay), task);
    BlockRecord* gateFifo = ModelBlock(blk::kGateFifo);
    // Nearly every step has no gate set near the new rows; the 0.5 MB of
    // window copies would then go unread.
    const int32_t width = gateFifo->outputCount > 0 ? gateFifo->outputPorts[0].width : 0;
    const int32_t checked = width - kFrameSize - 1;
    if (!g_windowsAlwaysWritten && checked >= 0) {
        FifoOutputsFrom(gateFifo, checked);
        const double* rows = BlockOutput(blk::kGateFifo) + checked;
        if (AnyActive(rows, width - checked)) {
            CallOutputs(gateFifo, task);
            // A run still open at the last row is written in a later step.
            if (AnyFallingEdge(rows, width - checked)) CallOutputs(ModelBlock(blk::kAudioFifo), task);
        }
        CallOutputs(ModelBlock(blk::kClipAndSave), task);
        return;
    }
    CallOutputs(ModelBlock(blk::kAudioFifo), task);
    CallOutputs(gateFifo, task);
    CallOutputs(ModelBlock(blk::kClipAndSave), task);
}

void ClipFeedUpdate(int task) {
    CallUpdate(ModelBlock(blk::kAudioDelay), task);
    CallUpdate(ModelBlock(blk::kAudioFifo), task);
    CallUpdate(ModelBlock(blk::kGateFifo), task);
    CallUpdate(ModelBlock(blk::kClipAndSave), task);
}

}  // namespace qv::chain
