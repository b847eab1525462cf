// Dicksissel Recognizer: the band-power envelope, decimated by 64 in two
// polyphase stages of eight FFT-filtered branches, is split into a narrow and
// a wide modulation band by overlap-add FFT filters; the call is recognised
// where the narrow band holds more than the threshold share of the wide
// band's energy over 0.9 s.
#include <algorithm>

#include "block/Methods.h"
#include "model/ModelAssembly.h"
#include "model/ChainKernels.h"
#include "model/FilterDesign.h"
#include "model/SignalChain.h"

namespace qv::chain {

namespace {

constexpr int kStageLength[2] = {kFrameSize / kDecimationFactor,
                                 kFrameSize / kDecimationFactor / kDecimationFactor};
// Of the 2 x len samples a branch filters, the newer half is the clean one.
void DecimationStage(int stage, double* sum, int task) {
    const int len = kStageLength[stage];
    const ModelSignals& s = Signals();
    for (int r = 0; r < kBranchCount; ++r) {
        CallOutputs(ModelBlock(blk::BranchFifo(stage, r)), task);
        CallOutputs(ModelBlock(blk::BranchFft(stage, r)), task);
        SpectrumProduct(BlockOutput(blk::BranchFft(stage, r)), Constants().branchResponse[stage][r],
                        s.branchProduct[stage][r], 2 * len);
        CallOutputs(ModelBlock(blk::BranchIfft(stage, r)), task);
    }
    const double* clean[kBranchCount];
    for (int r = 0; r < kBranchCount; ++r) clean[r] = BlockOutput(blk::BranchIfft(stage, r)) + len;
    // Branch by branch into the sum, in branch order for every sample.
    std::fill(sum, sum + len, 0.0);
    for (int r = 0; r < kBranchCount; ++r) AddInto(clean[r], sum, len);
}

struct BandFilter {
    int zeroPad, fft, ifft, integrate;
    double* ModelSignals::*product;
    double* ModelSignals::*overlap;
    double* ModelSignals::*power;
};

const BandFilter kBands[2] = {
    {blk::kNarrowZeroPad, blk::kNarrowFft, blk::kNarrowIfft, blk::kNarrowIntegrate,
     &ModelSignals::narrowProduct, &ModelSignals::narrowOverlap, &ModelSignals::narrowBandPower},
    {blk::kWideZeroPad, blk::kWideFft, blk::kWideIfft, blk::kWideIntegrate, &ModelSignals::wideProduct,
     &ModelSignals::wideOverlap, &ModelSignals::wideBandPower},
};

constexpr int kEnvelopeLength = kStageLength[1];  // 128 samples per step
// The 128 new samples padded to 512 and convolved with 201 taps give 328
// meaningful samples: 128 complete now, 200 carried into the next step.
constexpr int kCarriedFromSum = kOverlapTailLength - kEnvelopeLength;  // 72

void BandOutputs(int band, int task) {
    const BandFilter& f = kBands[band];
    const ModelSignals& s = Signals();
    CallOutputs(ModelBlock(f.zeroPad), task);
    CallOutputs(ModelBlock(f.fft), task);
    SpectrumProduct(BlockOutput(f.fft), Constants().bandResponse[band], s.*f.product, kBandFftLength);
    CallOutputs(ModelBlock(f.ifft), task);

    const double* y = BlockOutput(f.ifft);
    const double* tail = OwnState().overlapTail[band];
    double* z = s.*f.overlap;
    Sum(y, tail, z, kOverlapTailLength);
    Squares(z, s.*f.power, kEnvelopeLength);
    CallOutputs(ModelBlock(f.integrate), task);
}

void UpdateTail(int band) {
    const BandFilter& f = kBands[band];
    const double* z = Signals().*f.overlap;
    const double* y = BlockOutput(f.ifft);
    double* tail = OwnState().overlapTail[band];
    std::copy(z + kEnvelopeLength, z + kOverlapTailLength, tail);
    std::copy(y + kOverlapTailLength, y + kOverlapTailLength + kEnvelopeLength, tail + kCarriedFromSum);
}

}  // namespace

void RecognizerStartTail(int band) {
    double* tail = OwnState().overlapTail[band];
    std::fill(tail, tail + kOverlapTailLength, *Constants().overlapInit[band]);
}

void RecognizerOutputs(int task) {
    const ModelSignals& s = Signals();
    if (!TakeEnvelopeDone()) CallOutputs(ModelBlock(blk::kEnvelopeIntegrate), task);
    CallOutputs(ModelBlock(blk::kDownsample1), task);
    DecimationStage(0, s.stage1Sum, task);
    CallOutputs(ModelBlock(blk::kDownsample2), task);
    DecimationStage(1, s.stage2Sum, task);

    BandOutputs(kNarrowBand, task);
    BandOutputs(kWideBand, task);

    const double* narrow = BlockOutput(blk::kNarrowIntegrate);
    const double* wide = BlockOutput(blk::kWideIntegrate);
    Quotient(narrow, wide, s.bandRatio, kEnvelopeLength);
    FlagAbove(*Constants().recognitionThreshold, s.bandRatio, s.recognitionFlags, kEnvelopeLength);
    CallOutputs(ModelBlock(blk::kUpsampleHold), task);
}

void RecognizerUpdate(int task) {
    UpdateTail(kNarrowBand);
    CallUpdate(ModelBlock(blk::kEnvelopeIntegrate), task);
    for (int stage = 0; stage < 2; ++stage) {
        for (int r = 0; r < kBranchCount; ++r) CallUpdate(ModelBlock(blk::BranchFifo(stage, r)), task);
    }
    CallUpdate(ModelBlock(blk::kNarrowIntegrate), task);
    UpdateTail(kWideBand);
    CallUpdate(ModelBlock(blk::kWideIntegrate), task);
}

}  // namespace qv::chain
