// Band-pass detector and hourly level: the 100-tap band-pass by overlap-save
// (FIFO, FFT(u), product with the response, IFFT), the band power, its
// short-term energy, and the hourly mean level through the level buffer.
#include <algorithm>
#include <cmath>

#include "block/Methods.h"
#include "blocks/dsp/Integrate.h"
#include "model/ModelAssembly.h"
#include "block/NonFinite.h"
#include "model/ChainKernels.h"
#include "model/FilterDesign.h"
#include "model/SignalChain.h"
#include "platform/HostHooks.h"
#include "platform/RoundedMath.h"

namespace qv::chain {

bool RateDue(int k) {
    const ModelRecord* root = ModelRoot();
    const ModelInfo* info = root->modelInfo;
    return info->majorStep == 1 && info->sampleHit[root->rateIndex[k]] == 1;
}

void BandPassOutputs(int task) {
    const ModelSignals& s = Signals();
    CallOutputs(ModelBlock(blk::kDetectorFifo), task);
    CallOutputs(ModelBlock(blk::kDetectorFft), task);
    SpectrumProduct(BlockOutput(blk::kDetectorFft), Constants().detectorResponse, s.detectorProduct,
                    kDetectorFftLength);
    CallOutputs(ModelBlock(blk::kDetectorIfft), task);
    // The first half of the inverse transform is spoiled by the circular wrap.
    Squares(BlockOutput(blk::kDetectorIfft) + kFrameSize, s.bandPower, kFrameSize);
}

namespace {
bool g_envelopeDone = false;
// The frame's energy sum, added up in the same pass as the energy itself.
bool g_frameSumReady = false;
double g_frameSum = 0.0;
}

bool TakeEnvelopeDone() {
    const bool done = g_envelopeDone;
    g_envelopeDone = false;
    return done;
}

void ForgetFusedResults() {
    g_envelopeDone = false;
    g_frameSumReady = false;
}

void ShortTermEnergyOutputs(int task) {
    const ModelSignals& s = Signals();
    CallOutputs(ModelBlock(blk::kEnergyDelay), task);
    // The recogniser's envelope (#10) is another running sum over this frame,
    // of the band power itself, and nothing up to the recogniser touches it:
    // both sums in one pass.
    g_frameSumReady =
        IntegrateOutputsBoth(ModelBlock(blk::kEnergyIntegrate), ModelBlock(blk::kEnvelopeIntegrate), &g_frameSum);
    g_envelopeDone = true;
    AddConstant(BlockOutput(blk::kEnergyIntegrate), *Constants().shortTermFloor, s.shortTermEnergy, kFrameSize);
}

void FrameEnergySum() {
    if (g_frameSumReady) {
        g_frameSumReady = false;
        *Signals().frameEnergySum = g_frameSum;
        return;
    }
    const double* mean = BlockOutput(blk::kEnergyIntegrate);
    double sum = 0.0;
    for (int i = 0; i < kFrameSize; ++i) sum += mean[i];
    *Signals().frameEnergySum = sum;
}

void DetectorUpdate(int task) {
    CallUpdate(ModelBlock(blk::kDetectorFifo), task);
    CallUpdate(ModelBlock(blk::kEnergyDelay), task);
    CallUpdate(ModelBlock(blk::kEnergyIntegrate), task);
}

// The level buffer keeps two hourly frames: the hourly read takes the 9690
// frame sums written since the previous read, the write side adds one per
// frame. Its positions live in the pointer work store as element pointers.

namespace {

int32_t Position(int which) {
    const ModelOwnState& own = OwnState();
    const auto pos = static_cast<const double*>(own.levelPositions[which]) - own.levelBuffer;
    // Positions only ever come from this file; keep them inside the buffer.
    return (pos >= 0 && pos < kLevelBufferLength) ? static_cast<int32_t>(pos) : 0;
}

void SetPosition(int which, int32_t pos) {
    const ModelOwnState& own = OwnState();
    own.levelPositions[which] = own.levelBuffer + pos;
}

constexpr int kReadPosition = 0;
constexpr int kWritePosition = 1;

}  // namespace

void LevelBufferStart() {
    const ModelOwnState& own = OwnState();
    const double initial = Constants().levelBufferSettings[2];
    SetPosition(kReadPosition, kHourlyFrame);
    std::fill(own.levelBuffer + kHourlyFrame, own.levelBuffer + kLevelBufferLength, initial);
    SetPosition(kWritePosition, 0);
    own.levelInts[0] = 0;
    own.levelInts[1] = kLevelBufferLength;
    own.levelInts[2] = kHourlyFrame;
    own.levelInts[3] = 0;
}

void LevelBufferRead() {
    const double* buf = OwnState().levelBuffer;
    double* frame = Signals().hourlyFrame;
    const int32_t read = Position(kReadPosition);
    const int32_t first = std::min(kHourlyFrame, kLevelBufferLength - read);
    std::copy(buf + read, buf + read + first, frame);
    std::copy(buf, buf + (kHourlyFrame - first), frame + first);
    const int32_t next = read + kHourlyFrame;
    SetPosition(kReadPosition, next >= kLevelBufferLength ? next - kLevelBufferLength : next);
}

void LevelBufferWrite() {
    if (host::FrameLevelObserved()) host::ReportFrameLevel(*Signals().frameEnergySum);
    const int32_t write = Position(kWritePosition);
    OwnState().levelBuffer[write] = *Signals().frameEnergySum;
    SetPosition(kWritePosition, write + 1 == kLevelBufferLength ? 0 : write + 1);
}

void HourlyLevel() {
    const ModelConstants& c = Constants();
    const ModelSignals& s = Signals();
    double sum = 0.0;
    for (int k = 0; k < kHourlyFrame; ++k) sum += s.hourlyFrame[k];
    const double mean = *c.levelScale * sum;
    const double level = mean > 0.0 ? rounded::Log10(mean) : rtMinusInf;
    *s.hourlyLevelDb = *c.decibelFactor * level;
}

}  // namespace qv::chain
