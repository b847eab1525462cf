// The model step: the fixed order in which the model starts, computes and
// commits its blocks and inline blocks, rate by rate. Every block reads
// signals an earlier entry of the same operation wrote, so the order here is
// the model's, not a matter of taste.
#include <algorithm>

#include "block/Methods.h"
#include "model/DetectorModel.h"
#include "model/SignalChain.h"
#include "platform/HostHooks.h"

namespace qv {

namespace {

using chain::RateDue;

BlockRecord* B(int n) { return ModelBlock(n); }

void InitConditionsOf(int first, int last) {
    for (int n = first; n <= last; ++n) CallInitConditions(B(n));
}

// One branch of Select Channel, with its enable state in the mode vector: the
// state follows the enable signal at frame-rate hits and is kept otherwise; a
// disabled branch is not run and its output keeps its last value.
template <typename Run>
void EnabledBranch(int mode, double enable, bool frameRateDue, Run run) {
    int32_t& m = OwnState().modes[mode];
    const int32_t s = frameRateDue ? (enable > 0.0 ? 1 : 0) : m;
    if (s == 1) {
        if (m == 0) m = 1;
        if (frameRateDue) run();
    } else if (m == 1) {
        m = 0;
    }
}

constexpr int kDeinterleaveBranch = 0;
constexpr int kPassThroughBranch = 1;

}  // namespace

void ModelStart() {
    const ModelSignals& s = Signals();
    const ModelConstants& c = Constants();

    for (int n : {blk::kDigitalClock, blk::kDetectorFifo, blk::kDetectorFft, blk::kDetectorIfft,
                  blk::kEnergyDelay, blk::kEnergyIntegrate, blk::kPeakDelay, blk::kHoldOffCounter}) {
        CallInitConditions(B(n));
    }
    chain::RecognizerStartTail(kNarrowBand);
    InitConditionsOf(blk::kEnvelopeIntegrate, blk::kNarrowIntegrate);
    chain::RecognizerStartTail(kWideBand);
    InitConditionsOf(blk::kWideZeroPad, blk::kShiftRegister);
    chain::LevelBufferStart();
    chain::ResetHeldCallCount();
    chain::ForgetFusedResults();
    for (int n : {blk::kAudioDelay, blk::kAudioFifo, blk::kGateFifo, blk::kClipAndSave, blk::kToLogFile}) {
        CallInitConditions(B(n));
    }
    *s.overloadWindow = *c.overloadWindow;
    CallStart(B(blk::kFromWaveFile));

    // The other constants of the inline blocks are read where they are kept,
    // in the parameter store.
    *s.channelSelector = *c.channelSelector;
    OwnState().modes[kDeinterleaveBranch] = 0;
    OwnState().modes[kPassThroughBranch] = 0;
}

void ModelOutputs(int task) {
    const ModelSignals& s = Signals();

    if (RateDue(kFrameRate)) {
        chain::ClockOutputs(task);
        CallOutputs(B(blk::kFromWaveFile), task);
        *s.channelSelector = *Constants().channelSelector;
        *s.deinterleaveEnable = chain::Flag(*s.channelSelector == 0.0);
    }

    // Select Channel: both branches write channelFrame.
    EnabledBranch(kDeinterleaveBranch, *s.deinterleaveEnable, RateDue(kFrameRate),
                  [&] { CallOutputs(B(blk::kDeinterleave), task); });
    EnabledBranch(kPassThroughBranch, *s.channelSelector, RateDue(kFrameRate), [&] {
        const double* frame = BlockOutput(blk::kFromWaveFile);
        std::copy(frame, frame + kFrameSize, s.channelFrame);
    });

    if (RateDue(kFrameRate)) {
        chain::BandPassOutputs(task);
        chain::ShortTermEnergyOutputs(task);
        chain::PeakDetectorFirstHalf(task);
        chain::RecognizerOutputs(task);
        chain::PeakDetectorSecondHalf(task);
        chain::ValveOutputs(task);
        chain::FrameEnergySum();
    }
    // The hourly read takes the buffer before this frame's sum goes in.
    if (RateDue(kHourlyRate)) chain::LevelBufferRead();
    if (RateDue(kFrameRate)) chain::LevelBufferWrite();
    if (RateDue(kHourlyRate)) chain::HourlyLevel();
    if (RateDue(kFrameRate)) chain::ClipFeedOutputs(task);
    if (RateDue(kStopFileRate)) CallOutputs(B(blk::kFileExist), task);
    if (RateDue(kHourlyRate)) CallOutputs(B(blk::kToLogFile), task);
}

void ModelUpdate(int task) {
    if (RateDue(kFrameRate)) chain::ClockUpdate(task);
    if (RateDue(kFrameRate)) {
        chain::DetectorUpdate(task);
        chain::PeakDetectorFirstUpdate(task);
        chain::RecognizerUpdate(task);
        chain::PeakDetectorSecondUpdate(task);
        chain::ValveUpdate(task);
    }
    if (RateDue(kFrameRate)) chain::ClipFeedUpdate(task);
    if (RateDue(kHourlyRate)) CallUpdate(B(blk::kToLogFile), task);

    if (RateDue(kStopFileRate) && *BlockOutput(blk::kFileExist) != 0.0) {
        ModelRoot()->modelInfo->stopRequested = 1;
    }
    // A host that wants only what is written about its recording ends the
    // run once nothing more can be.
    if (RateDue(kFrameRate) && host::EndWhenSettled() && !chain::LevelLineAhead() && chain::SettledInSilence()) {
        ModelRoot()->modelInfo->stopRequested = 1;
    }
}

void ModelTerminate() {
    CallTerminate(B(blk::kDigitalClock));
    CallTerminate(B(blk::kFromWaveFile));
    CallTerminate(B(blk::kDeinterleave));
    for (int n = blk::kDetectorFifo; n < kBlockCount; ++n) CallTerminate(B(n));
}

}  // namespace qv
