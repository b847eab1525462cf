// Model assembly: builds the root record and the 80 block records of the
// detector once, binds them to the model-wide stores, and declares the
// model's sizes and rates. The model step (model/) reads the named signals,
// constants and model-owned state through the views declared here.
#pragma once

#include <cstdint>

#include "block/BlockRecord.h"
#include "model/DetectorFacts.h"

namespace qv {

inline constexpr int kBlockCount = 80;
inline constexpr int kRateCount = 3;
inline constexpr int kFrameSize = static_cast<int>(facts::kFrameSize);

// Rate periods in seconds: the frame rate, the stop-file rate (every third
// step) and the hourly rate (every 9690th step). Stored decimals, not
// quotients.
inline constexpr double kRatePeriods[kRateCount] = {0.3715192743764172, 1.114557823129252,
                                                    3600.021768707483};
inline constexpr int kFrameRate = 0;
inline constexpr int kStopFileRate = 1;
inline constexpr int kHourlyRate = 2;

// Sizes of the model-wide stores. The state and work stores are filled
// exactly by the blocks' declared slices and the model's own storage; the
// signal and parameter stores keep the diagram's sizes and have room to spare
// (ModelStoreUsage tells how much is used).
inline constexpr int32_t kSignalStoreSize = 816740;
inline constexpr int32_t kDiscStateStoreSize = 94260;
inline constexpr int32_t kRealWorkStoreSize = 19388;
inline constexpr int32_t kIntWorkStoreSize = 44;
inline constexpr int32_t kPtrWorkStoreSize = 13;
inline constexpr int32_t kModeVectorSize = 2;
inline constexpr int32_t kParamStoreSize = 72498;

// The level buffer of the hourly rate: two hourly frames of 9690 values.
inline constexpr int32_t kHourlyFrame = static_cast<int32_t>(facts::kHourlySteps);
inline constexpr int32_t kLevelBufferLength = 2 * kHourlyFrame;

// Band filters of the recogniser: the tail carried from one step to the next.
inline constexpr int kOverlapTailLength = 200;
inline constexpr int kNarrowBand = 0;
inline constexpr int kWideBand = 1;

// Block numbers: position in the instance table and in childRecords.
namespace blk {
inline constexpr int kDeinterleave = 0;
inline constexpr int kDigitalClock = 1;
inline constexpr int kFromWaveFile = 2;
inline constexpr int kDetectorFifo = 3;
inline constexpr int kDetectorFft = 4;
inline constexpr int kDetectorIfft = 5;
inline constexpr int kEnergyDelay = 6;
inline constexpr int kEnergyIntegrate = 7;
inline constexpr int kPeakDelay = 8;
inline constexpr int kHoldOffCounter = 9;
inline constexpr int kEnvelopeIntegrate = 10;
inline constexpr int kDownsample1 = 11;
inline constexpr int kStage1Branches = 12;
inline constexpr int kDownsample2 = 36;
inline constexpr int kStage2Branches = 37;
inline constexpr int kNarrowZeroPad = 61;
inline constexpr int kNarrowFft = 62;
inline constexpr int kNarrowIfft = 63;
inline constexpr int kNarrowIntegrate = 64;
inline constexpr int kWideZeroPad = 65;
inline constexpr int kWideFft = 66;
inline constexpr int kWideIfft = 67;
inline constexpr int kWideIntegrate = 68;
inline constexpr int kUpsampleHold = 69;
inline constexpr int kFlipFlop = 70;
inline constexpr int kPulseExtend = 71;
inline constexpr int kEdgeDelay = 72;
inline constexpr int kShiftRegister = 73;
inline constexpr int kAudioDelay = 74;
inline constexpr int kAudioFifo = 75;
inline constexpr int kGateFifo = 76;
inline constexpr int kClipAndSave = 77;
inline constexpr int kFileExist = 78;
inline constexpr int kToLogFile = 79;

// Each decimation stage (0: "Downsample by 10", 1: "Downsample by 8") has
// eight branches of three records: FIFO, FFT(u), IFFT.
constexpr int BranchFifo(int stage, int r) {
    return (stage == 0 ? kStage1Branches : kStage2Branches) + 3 * r;
}
constexpr int BranchFft(int stage, int r) { return BranchFifo(stage, r) + 1; }
constexpr int BranchIfft(int stage, int r) { return BranchFifo(stage, r) + 2; }
}  // namespace blk

// Constants of the inline blocks and the frequency-response tables, all in
// the parameter store.
struct ModelConstants {
    const double* overloadWindow = nullptr;     // 20.0
    const double* clockGain = nullptr;          // seconds per sample
    const double* channelSelector = nullptr;    // 0.0
    const double* detectorResponse = nullptr;   // 2 x 16384
    const double* shortTermFloor = nullptr;     // 2^-52
    const double* pastFloor = nullptr;          // 2^-52
    const double* energyRatio = nullptr;        // 2.2
    const double* holdOffThreshold = nullptr;   // 0.0
    const double* overlapInit[2] = {};          // 0.0, narrow and wide
    const double* branchResponse[2][8] = {};    // 2 x 2048 and 2 x 256 per branch
    const double* bandResponse[2] = {};         // 2 x 512, narrow and wide
    const double* recognitionThreshold = nullptr;  // 0.5
    const double* pulseThreshold = nullptr;     // 0.0
    const double* levelBufferSettings = nullptr;   // frame 9690, overlap 0, initial 0.0
    const double* levelScale = nullptr;         // near 1 / (9690 x 8192)
    const double* decibelFactor = nullptr;      // 10.0
};

// Signals of the inline blocks, in the signal store (some are block outputs
// under the name the chain gives them).
struct ModelSignals {
    double* overloadWindow = nullptr;      // 1
    double* clockSeconds = nullptr;        // 8192
    double* channelSelector = nullptr;     // 1
    double* deinterleaveEnable = nullptr;  // 1
    double* channelFrame = nullptr;        // 8192, output of #0

    double* detectorProduct = nullptr;  // 2 x 16384
    double* bandPower = nullptr;        // 8192
    double* shortTermEnergy = nullptr;  // 8192
    double* frameEnergySum = nullptr;   // 1
    double* hourlyFrame = nullptr;      // 9690
    double* hourlyLevelDb = nullptr;    // 1

    double* pastEnergy = nullptr;     // 8192
    double* dropFlag = nullptr;       // 8192
    double* holdOff = nullptr;        // 8192
    double* flipFlopReset = nullptr;  // 8192
    double* riseFlag = nullptr;       // 8192

    double* branchProduct[2][8] = {};  // 2 x 2048 / 2 x 256
    double* stage1Sum = nullptr;       // 1024
    double* stage2Sum = nullptr;       // 128
    double* narrowProduct = nullptr;   // 2 x 512
    double* wideProduct = nullptr;     // 2 x 512
    double* narrowOverlap = nullptr;   // 200
    double* wideOverlap = nullptr;     // 200
    double* narrowBandPower = nullptr;  // 128
    double* wideBandPower = nullptr;    // 128
    double* bandRatio = nullptr;        // 128
    double* recognitionFlags = nullptr;  // 128
    double* recognised = nullptr;        // 8192, output of #69

    double* flipFlopSet = nullptr;    // 8192
    double* callPulse = nullptr;      // 8192, output of #70
    double* extendedPulse = nullptr;  // 8192

    double* triggerEdge = nullptr;  // 8192
    double* elapsedTime = nullptr;  // 8192
    double* valveOpen = nullptr;    // 8192
    double* clipGate = nullptr;     // 8192
};

// Storage the model code keeps for itself in the state and work stores.
struct ModelOwnState {
    double* overlapTail[2] = {};        // 200 each, discrete-state store
    double* levelBuffer = nullptr;      // 19380, real work store
    int32_t* levelInts = nullptr;       // 4, integer work store; never read
    void** levelPositions = nullptr;    // [0] read, [1] write, pointer work store
    int32_t* modes = nullptr;           // 2: Deinterleave branch, pass-through branch
};

// How much of each store the built model uses.
struct StoreUsage {
    int32_t signals = 0;
    int32_t discState = 0;
    int32_t realWork = 0;
    int32_t intWork = 0;
    int32_t ptrWork = 0;
    int32_t modes = 0;
    int32_t params = 0;
};

// Builds the model from scratch (every store zero-filled first) and returns
// the root. May be called again; the previous build is discarded.
ModelRecord* RegisterModel();
void InitModelSizes();
void InitModelSampleTimes();

ModelRecord* ModelRoot();
BlockRecord* ModelBlock(int n);
const ModelConstants& Constants();
const ModelSignals& Signals();
const ModelOwnState& OwnState();
StoreUsage ModelStoreUsage();
const uint32_t* ModelChecksum();  // four words

// The whole signal store, kSignalStoreSize doubles.
const double* SignalStore();

// Output port `port` of block n (level 2), or the output buffer (level 1).
double* BlockOutput(int n, int port = 0);

}  // namespace qv
