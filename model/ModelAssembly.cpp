/*
 * Builds the detector model in static storage and hands out its root record, its named signals,
 * its constants and its own state. RegisterModel turns the fixed rows and the two decimation
 * stages into one instance table, then carves outputs, signals, work slices, parameters and input
 * pointers out of fixed-size stores with cursors. Output buffers come first because signals alias
 * them and input pointers are aimed at them; records follow, and the constants go in behind the
 * block parameters. InitModelSampleTimes has to run after RegisterModel, which zeroes the period
 * arrays it fills. The accessors at the end return views of this one shared model.
 */
#include "model/ModelAssembly.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "block/InputView.h"
#include "block/Methods.h"
#include "blocks/dsp/Counter.h"
#include "blocks/dsp/Deinterleave.h"
#include "blocks/dsp/Delay.h"
#include "blocks/dsp/Downsample.h"
#include "blocks/dsp/Fifo.h"
#include "blocks/dsp/GatedShiftRegister.h"
#include "blocks/dsp/Integrate.h"
#include "blocks/dsp/PulseLimitedFlipFlop.h"
#include "blocks/dsp/RealFft.h"
#include "blocks/dsp/RealIfft.h"
#include "blocks/dsp/UpsampleHold.h"
#include "blocks/dsp/ZeroPad.h"
#include "blocks/io/ClipAndSave.h"
#include "blocks/io/FileExist.h"
#include "blocks/io/FromWaveFile.h"
#include "blocks/io/ToLogFile.h"
#include "model/FilterDesign.h"

namespace qv {

namespace {

// Three blocks reach this limit: the flip-flop, the shift register and Clip & Save read two inputs
// each. A third input needs a larger value here first, since the port arrays are sized by it.
constexpr int kMaxInputs = 2;
// Set by the two Downsample blocks, which have one output per polyphase branch.
constexpr int kMaxOutputs = 8;
// Counts the terminating zero, so the longest path is 159 characters; ComposePath aborts on a
// longer one.
constexpr int kPathCapacity = 160;
// Sum of all input widths: one element pointer per input double.
constexpr int32_t kInputPtrCapacity = 315009;

// ---------------------------------------------------------------------------
// The instance table.

struct InputDef {
    // kNone is the default and ends a row's input list, so inputs must be filled from the front
    // without gaps.
    enum Kind : uint8_t { kNone, kBlock, kSignal, kBranchProduct };
    Kind kind = kNone;
    int width = 0;
    int a = 0;  // kBlock: producer; kBranchProduct: stage
    int b = 0;  // kBlock: producer's port; kBranchProduct: branch
    double* ModelSignals::*signal = nullptr;
};

constexpr InputDef FromBlock(int n, int width, int port = 0) {
    return {InputDef::kBlock, width, n, port, nullptr};
}
// Takes a member pointer instead of an address because the table is made before BuildSignals has
// placed the signals; InputBase looks the address up later.
constexpr InputDef FromSignal(double* ModelSignals::*s, int width) {
    return {InputDef::kSignal, width, 0, 0, s};
}
// The IFFT of a branch reads the branch's spectrum product: the real parts of
// all bins, then the imaginary parts.
constexpr InputDef FromBranchProduct(int stage, int r, int width) {
    // Reuses the two integers as stage and branch, which InputBase turns into an index pair of
    // branchProduct.
    return {InputDef::kBranchProduct, width, stage, r, nullptr};
}

// One row of the model, from which BuildRecord makes one BlockRecord. The rate defaults to the
// frame rate; just the stop-file check and the log file rows name another.
struct InstanceDef {
    const char* path = nullptr;  // below the root; its last element is the record name
    BlockSpec block;
    std::array<InputDef, kMaxInputs> inputs{};
    std::array<int, kMaxOutputs> outputs{};  // widths; 0 ends the list
    int rate = kFrameRate;
};

// Carries its own table position, so the rows can be listed in any order and InstanceTable still
// puts them where the blk numbers expect them.
struct NumberedRow {
    int n;
    InstanceDef def;
};

// Short form of the frame length, 8192 samples, for the rows below. The recogniser's frame follows
// from it: 8192 / 8 / 8 = 128.
constexpr int kN = kFrameSize;
// The recogniser's frame after both decimation stages.
constexpr int kEnvelopeFrame = kN / kDecimationFactor / kDecimationFactor;
// One-based phases for both Downsample blocks, eight entries to match their eight outputs, which
// feed branches 0 to 7.
constexpr double kPhases[8] = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr double kFirstPhase[1] = {1};
// Taken from the same table that BuildRecord uses for the record's period, so the counters and the
// executive agree on the frame time.
constexpr double kFramePeriod = kRatePeriods[kFrameRate];
constexpr double kSampleRate = facts::kSampleRate;
// Clip & Save sees 4 frames; the clip feed is this late behind the recording.
constexpr int kClipWindow = static_cast<int>(facts::kClipWindowFrames) * kN;
// 15000 samples at 22050 Hz put the clip feed about 0.68 s behind the recording.
constexpr int kClipFeedDelay = static_cast<int>(facts::kClipDelay);

using S = ModelSignals;

// n outputs of the same width.
template <int n>
constexpr std::array<int, kMaxOutputs> Repeated(int width) {
    // The remaining widths stay 0, which OutputCountOf takes as the end of the list; with n = 8
    // the array is full and its length ends it instead.
    static_assert(n <= kMaxOutputs);
    std::array<int, kMaxOutputs> w{};
    for (int j = 0; j < n; ++j) w[j] = width;
    return w;
}

// Macros because adjacent string literals join at compile time. Each path is then one literal with
// static lifetime, which matters since InstanceDef keeps just the pointer.
#define DETECTOR "Detect, Clip & Save/Detector/"
#define RECOGNIZER DETECTOR "Dicksissel Recognizer/"
#define VALVE "Detect, Clip & Save/Overload Check Valve/"

// Every instance outside the two decimation stages, in table order.
std::vector<NumberedRow> FixedRows() {
    using namespace blk;
    // The record's period does not come from this value: BuildRecord writes the period of the
    // row's rate over whatever registration left there.
    const TransformParams inherited{.samplePeriod = -1};
    return {
        {kDeinterleave,
         {"Detect, Clip & Save/Select Channel/Deinterleave/Deinterleave/S-Function",
          DeinterleaveBlock({.channels = 1, .frame = kN}), {FromBlock(kFromWaveFile, kN)}, {kN}}},
        {kDigitalClock,
         {VALVE "Digital Clock/Counter/S-Function",
          CounterBlock({.frame = kN, .initialCount = 463050, .channels = 1, .channelMajor = true,
                        .samplePeriod = kFramePeriod}),
          {}, {kN}}},
        {kFromWaveFile,
         {"From Wave File/S-Function",
          FromWaveFileBlock({.sampleRate = kSampleRate, .frameSize = kN, .numChannels = 1, .channelMajor = true,
                             .fileName = facts::kRecordingPath}),
          {}, {kN}}},
        {kDetectorFifo,
         {DETECTOR "FIR Filter/FIFO/S-Function",
          FifoBlock({.inFrameSize = kN, .outFrameSize = kDetectorFftLength, .numChannels = 1}),
          {FromSignal(&S::channelFrame, kN)}, {kDetectorFftLength}}},
        {kDetectorFft,
         {DETECTOR "FIR Filter/Real FFT/FFT(u)", RealFftBlock(inherited),
          {FromBlock(kDetectorFifo, kDetectorFftLength)}, {2 * kDetectorFftLength}}},
        {kDetectorIfft,
         {DETECTOR "FIR Filter/Real IFFT/IFFT", RealIfftBlock(inherited),
          {FromSignal(&S::detectorProduct, 2 * kDetectorFftLength)}, {2 * kDetectorFftLength}}},
        {kEnergyDelay,
         {DETECTOR "Delay1/S-Function",
          DelayBlock({.frame = kN, .delay = 10000, .channels = 1, .channelMajor = true}),
          {FromSignal(&S::bandPower, kN)}, {kN}}},
        {kEnergyIntegrate,
         {DETECTOR "Integrate/S-Function",
          IntegrateBlock({.frame = kN, .window = 1103, .normalise = true, .channels = 1}),
          {FromBlock(kEnergyDelay, kN)}, {kN}}},
        {kPeakDelay,
         {DETECTOR "Peak detector/Delay/S-Function", DelayBlock({.frame = kN, .delay = 441, .channels = 1}),
          {FromSignal(&S::shortTermEnergy, kN)}, {kN}}},
        {kHoldOffCounter,
         {DETECTOR "Peak detector/Counter/S-Function",
          CounterBlock({.frame = kN, .countDown = true, .limited = true, .limit = 0, .initialCount = 9830.4,
                        .channels = 1, .channelMajor = true, .samplePeriod = kFramePeriod}),
          {}, {kN}}},
        {kEnvelopeIntegrate,
         {RECOGNIZER "Integrate/S-Function",
          IntegrateBlock({.frame = kN, .window = 100, .normalise = true, .channels = 1}),
          {FromSignal(&S::bandPower, kN)}, {kN}}},
        {kDownsample1,
         {RECOGNIZER "Downsample by 10/S-Function",
          DownsampleBlock({.length = kN, .factor = kDecimationFactor, .phases = kPhases}),
          {FromBlock(kEnvelopeIntegrate, kN)}, Repeated<kBranchCount>(kN / kDecimationFactor)}},
        // kStage1Branches..: the first-stage branches (kStages[0]).
        {kDownsample2,
         {RECOGNIZER "Downsample by 8/S-Function",
          DownsampleBlock({.length = kN / kDecimationFactor, .factor = kDecimationFactor, .phases = kPhases}),
          {FromSignal(&S::stage1Sum, kN / kDecimationFactor)}, Repeated<kBranchCount>(kEnvelopeFrame)}},
        // kStage2Branches..: the second-stage branches (kStages[1]).
        {kNarrowZeroPad,
         {RECOGNIZER "FIR Filter2/Zero Pad/Zero Pad", ZeroPadBlock({.length = kBandFftLength, .cut = true}),
          {FromSignal(&S::stage2Sum, kEnvelopeFrame)}, {kBandFftLength}}},
        {kNarrowFft,
         {RECOGNIZER "FIR Filter2/Real FFT/FFT(u)", RealFftBlock(inherited),
          {FromBlock(kNarrowZeroPad, kBandFftLength)}, {2 * kBandFftLength}}},
        {kNarrowIfft,
         {RECOGNIZER "FIR Filter2/Real IFFT/IFFT", RealIfftBlock(inherited),
          {FromSignal(&S::narrowProduct, 2 * kBandFftLength)}, {2 * kBandFftLength}}},
        {kNarrowIntegrate,
         {RECOGNIZER "Integrate1/S-Function",
          IntegrateBlock({.frame = kEnvelopeFrame, .window = 310, .normalise = true, .channels = 1}),
          {FromSignal(&S::narrowBandPower, kEnvelopeFrame)}, {kEnvelopeFrame}}},
        {kWideZeroPad,
         {RECOGNIZER "FIR Filter3/Zero Pad/Zero Pad", ZeroPadBlock({.length = kBandFftLength, .cut = true}),
          {FromSignal(&S::stage2Sum, kEnvelopeFrame)}, {kBandFftLength}}},
        {kWideFft,
         {RECOGNIZER "FIR Filter3/Real FFT/FFT(u)", RealFftBlock(inherited),
          {FromBlock(kWideZeroPad, kBandFftLength)}, {2 * kBandFftLength}}},
        {kWideIfft,
         {RECOGNIZER "FIR Filter3/Real IFFT/IFFT", RealIfftBlock(inherited),
          {FromSignal(&S::wideProduct, 2 * kBandFftLength)}, {2 * kBandFftLength}}},
        {kWideIntegrate,
         {RECOGNIZER "Integrate2/S-Function",
          IntegrateBlock({.frame = kEnvelopeFrame, .window = 310, .normalise = true, .channels = 1}),
          {FromSignal(&S::wideBandPower, kEnvelopeFrame)}, {kEnvelopeFrame}}},
        {kUpsampleHold,
         {RECOGNIZER "Upsample & Hold/S-Function",
          UpsampleHoldBlock({.length = kEnvelopeFrame, .factor = kN / kEnvelopeFrame, .phases = kFirstPhase}),
          {FromSignal(&S::recognitionFlags, kEnvelopeFrame)}, {kN}}},
        {kFlipFlop,
         {DETECTOR "Peak detector/Pulse Limited Flip Flop/S-Function1",
          PulseLimitedFlipFlopBlock({.frame = kN, .minWidth = 2205, .maxWidth = 8820, .channels = 1}),
          {FromSignal(&S::flipFlopReset, kN), FromSignal(&S::flipFlopSet, kN)}, {kN}}},
        {kPulseExtend,
         {"Detect, Clip & Save/Pulse Extend/Counter3/S-Function",
          CounterBlock({.frame = kN, .hasLoad = true, .countDown = true, .loadValue = 10001, .limited = true,
                        .limit = 0, .initialCount = 0, .channels = 1, .samplePeriod = -1}),
          {FromBlock(kFlipFlop, kN)}, {kN}}},
        {kEdgeDelay,
         {VALVE "Edge Detect/Delay/S-Function",
          DelayBlock({.frame = kN, .delay = 1, .channels = 1, .channelMajor = true}),
          {FromSignal(&S::extendedPulse, kN)}, {kN}}},
        {kShiftRegister,
         {VALVE "Gated Shift Register/S-Function",
          GatedShiftRegisterBlock({.frame = kN, .stages = 25, .channels = 1, .channelMajor = true}),
          {FromSignal(&S::clockSeconds, kN), FromSignal(&S::triggerEdge, kN)}, {kN}}},
        {kAudioDelay,
         {"Detect, Clip & Save/Delay/S-Function", DelayBlock({.frame = kN, .delay = kClipFeedDelay, .channels = 1}),
          {FromBlock(kFromWaveFile, kN)}, {kN}}},
        {kAudioFifo,
         {"Detect, Clip & Save/Clip & Save/FIFO/S-Function",
          FifoBlock({.inFrameSize = kN, .outFrameSize = kClipWindow, .numChannels = 1}),
          {FromBlock(kAudioDelay, kN)}, {kClipWindow}}},
        {kGateFifo,
         {"Detect, Clip & Save/Clip & Save/FIFO1/S-Function",
          FifoBlock({.inFrameSize = kN, .outFrameSize = kClipWindow, .numChannels = 1}),
          {FromSignal(&S::clipGate, kN)}, {kClipWindow}}},
        {kClipAndSave,
         {"Detect, Clip & Save/Clip & Save/S-Function",
          ClipAndSaveBlock({.inFrameSize = kN, .windowSize = kClipWindow, .numChannels = 1, .clipPrefix = "Zera",
                            .clipDirectory = facts::kClipDirectory, .clipFormat = 1, .stampMode = 3,
                            .sampleRate = kSampleRate}),
          {FromBlock(kAudioFifo, kClipWindow), FromBlock(kGateFifo, kClipWindow)}, {}}},
        {kFileExist,
         {"File Exist/S-Function",
          FileExistBlock({.fileName = facts::kStopFile, .samplePeriod = kRatePeriods[kStopFileRate]}), {}, {1},
          kStopFileRate}},
        {kToLogFile,
         {DETECTOR "To Log File/S-Function",
          ToLogFileBlock({.inputWidth = 1, .utc = true, .fileName = facts::kLogFile}),
          {FromSignal(&S::hourlyLevelDb, 1)}, {}, kHourlyRate}},
    };
}

// The two polyphase decimation stages: eight branches of FIFO, FFT(u), IFFT
// each, fed by the outputs of the stage's Downsample block.
struct StageDef {
    // Number of the block whose output r feeds branch r.
    int downsample;
    // Must end in a slash, because the branch name is appended directly.
    const char* prefix;  // path of the stage below the root
    // 1024 for the first stage and 128 for the second. The transforms run on twice that, 2048 and
    // 256 points, and those must stay equal to kStage1FftLength and kStage2FftLength, at which the
    // branch responses are computed.
    int inLength;        // samples per branch and step
};

// The index here is the stage number used throughout: in the branch numbering, branchProduct,
// branchResponse and g_branchPaths.
const StageDef kStages[2] = {
    {blk::kDownsample1, RECOGNIZER "Downsample by 10/", kN / kDecimationFactor},
    {blk::kDownsample2, RECOGNIZER "Downsample by 8/", kEnvelopeFrame},
};

#undef DETECTOR
#undef RECOGNIZER
#undef VALVE

// Indexed by branch number, the first without a suffix. FIR Filter2 and FIR Filter3 also occur
// directly below the recogniser; the stage prefix keeps the full paths distinct.
const char* const kBranchNames[kBranchCount] = {"FIR Filter",  "FIR Filter1", "FIR Filter2", "FIR Filter3",
                                                "FIR Filter4", "FIR Filter5", "FIR Filter6", "FIR Filter7"};

// ---------------------------------------------------------------------------
// Storage, static for the whole run.

double g_signals[kSignalStoreSize];
// This store and the work stores below are shared by the model and its blocks. The model's own
// slices come first, then one slice per block in table order.
double g_discState[kDiscStateStoreSize];
double g_realWork[kRealWorkStoreSize];
int32_t g_intWork[kIntWorkStoreSize];
void* g_ptrWork[kPtrWorkStoreSize];
int32_t g_modes[kModeVectorSize];
// Holds the blocks' parameter matrices first and the constants of the inline blocks after them.
double g_params[kParamStoreSize];
// The table fills this store exactly: the single-instance rows read 250497 doubles, the
// first-stage branches 8 * 7168 = 57344 and the second-stage branches 8 * 896 = 7168, together
// 315009. Widening any input therefore needs a larger capacity, or Take aborts at startup.
const double* g_inputPtrs[kInputPtrCapacity];

// One run record shared by the root and all blocks, so a change of the step state is seen by every
// one of them at once.
ModelInfo g_info;
BlockRecord g_root;
BlockRecord g_blocks[kBlockCount];
BlockRecord* g_children[kBlockCount];
// The three root arrays are zeroed by RegisterModel; periods and offsets get their values in
// InitModelSampleTimes.
double g_rootPeriods[kRateCount];
double g_rootOffsets[kRateCount];
int32_t g_rootRateIndex[kRateCount];
double g_rateTime[kRateCount];
// Reached through g_info.sampleHit; RateDue reads it to decide whether a rate runs in the current
// step.
int32_t g_sampleHit[kRateCount];

// One entry per block, since each block runs at a single rate. The records point into these
// arrays.
double g_blockPeriods[kBlockCount];
double g_blockOffsets[kBlockCount];
int32_t g_blockRateIndex[kBlockCount];
// Filled for level 2 records; a level 1 record is bound through inputPtrs and outputBuf instead.
InputPort g_inPorts[kBlockCount][kMaxInputs];
OutputPort g_outPorts[kBlockCount][kMaxOutputs];
// Start of each block output within g_signals, null for ports a row does not declare. Signals,
// input bindings and records are all derived from this table, so it has to be complete before any
// of them.
double* g_outBufs[kBlockCount][kMaxOutputs];
ParamMatrix g_paramViews[kBlockCount][kMaxParams];
// The records' path and name both point into this buffer, so it must live as long as they do.
char g_paths[kBlockCount][kPathCapacity];
// Indexed by stage, branch and then FIFO, FFT, IFFT. Static because the table rows keep pointers
// to these composed texts after the loop that writes them.
char g_branchPaths[2][8][3][kPathCapacity];

// Holds pointers into g_params, not values, which is why RegisterModel may restore a saved copy
// only when the values lie at the same offset.
ModelConstants g_constants;
ModelSignals g_sig;
ModelOwnState g_own;
// Besides reporting, the signal count bounds how much of g_signals the next registration clears,
// so it must survive until then.
StoreUsage g_usage;

// Fixed words that are not computed from the table: editing the model leaves them unchanged.
constexpr uint32_t kChecksum[4] = {0x51564E35u, 0x2D444554u, 0x45435430u, 0x52303031u};

// A store handed out front to back. Running past its end is a fault of the
// table or of a block's declared sizes, never of input data: stop at once
// rather than let two records share memory.
template <typename T>
struct Cursor {
    T* base;
    int32_t size;
    // Names the store in the message printed before an abort.
    const char* what;
    int32_t used = 0;

    // Returns the next n elements without clearing them; callers rely on the zero state set up at
    // the start of registration. A count of 0 gives null and uses nothing, so a block without work
    // of some type gets a null slice.
    T* Take(int32_t n) {
        if (n <= 0) return nullptr;
        // Compares with the room left instead of adding n to used, so a huge count cannot overflow
        // the sum. With size 10 and 8 used, 2 still fits and 3 aborts.
        if (n > size - used) {
            std::fprintf(stderr, "quelvarn5: %s store too small for the model\n", what);
            std::abort();
        }
        T* p = base + used;
        used += n;
        return p;
    }
};

// Joins up to three parts. It aborts instead of truncating, since a cut path would also give a
// wrong record name.
void ComposePath(char* out, const char* a, const char* b = "", const char* c = "") {
    const int n = std::snprintf(out, kPathCapacity, "%s%s%s", a, b, c);
    // snprintf returns the length the full text needs without its terminator, so a result of 160
    // already means the last character was lost.
    if (n < 0 || n >= kPathCapacity) {
        std::fprintf(stderr, "quelvarn5: block path too long\n");
        std::abort();
    }
}

// The full list of 80 instances: the fixed rows at their numbers, and one
// FIFO, FFT(u), IFFT triple per branch of each decimation stage.
std::array<InstanceDef, kBlockCount> InstanceTable() {
    // Value-initialised, so inputs and outputs a row leaves out read as kNone and 0, the end marks
    // the counting functions look for.
    std::array<InstanceDef, kBlockCount> t{};
    for (const NumberedRow& row : FixedRows()) t[row.n] = row.def;

    const TransformParams inherited{.samplePeriod = -1};
    for (int s = 0; s < 2; ++s) {
        const StageDef& st = kStages[s];
        const int len = st.inLength;
        for (int r = 0; r < kBranchCount; ++r) {
            // The three path buffers of this branch, written before the rows below take their
            // addresses.
            char(&p)[3][kPathCapacity] = g_branchPaths[s][r];
            ComposePath(p[0], st.prefix, kBranchNames[r], "/FIFO/S-Function");
            ComposePath(p[1], st.prefix, kBranchNames[r], "/Real FFT/FFT(u)");
            ComposePath(p[2], st.prefix, kBranchNames[r], "/Real IFFT/IFFT");
            // The FIFO holds the previous and the current samples.
            t[blk::BranchFifo(s, r)] = {p[0], FifoBlock({.inFrameSize = len, .outFrameSize = 2 * len, .numChannels = 1}),
                                        {FromBlock(st.downsample, len, r)}, {2 * len}};
            // Real samples in, all bins out as real parts and then imaginary parts: in the first
            // stage 2048 samples become 4096 doubles.
            t[blk::BranchFft(s, r)] = {p[1], RealFftBlock(inherited), {FromBlock(blk::BranchFifo(s, r), 2 * len)},
                                       {4 * len}};
            // Reads the branch's product signal and not the FFT output, because the multiplication
            // by the branch response sits between the two transforms.
            t[blk::BranchIfft(s, r)] = {p[2], RealIfftBlock(inherited), {FromBranchProduct(s, r, 4 * len)},
                                        {4 * len}};
        }
    }
    // Returned by value; the pointers in it lead to literals and static buffers, so they outlive
    // this function.
    return t;
}

// Counts up to the first kNone or the full array, so a parameter placed after a gap would not be
// seen. The two functions below treat inputs and outputs the same way.
int ParamCountOf(const InstanceDef& d) {
    int n = 0;
    while (n < kMaxParams && d.block.params[n].kind != ParamDef::kNone) ++n;
    return n;
}

int InputCountOf(const InstanceDef& d) {
    int n = 0;
    while (n < kMaxInputs && d.inputs[n].kind != InputDef::kNone) ++n;
    return n;
}

int OutputCountOf(const InstanceDef& d) {
    int n = 0;
    while (n < kMaxOutputs && d.outputs[n] != 0) ++n;
    return n;
}

// Appends one parameter matrix (rows, cols, values column by column).
const double* PutParam(Cursor<double>& store, const ParamDef& p) {
    // A plain number keeps this 1 by 1 shape; the lines below widen it for the other kinds.
    int rows = 1;
    int cols = 1;
    // Text becomes a row of character codes without a terminator: "Zera" is stored as 1, 4, 90,
    // 101, 114, 97.
    if (p.kind == ParamDef::kText) cols = static_cast<int>(std::strlen(p.text));
    if (p.kind == ParamDef::kRow) cols = p.count;
    if (p.kind == ParamDef::kColumn) rows = p.count;
    double* m = store.Take(2 + rows * cols);
    m[0] = rows;
    m[1] = cols;
    // Uses the external list if the parameter has one, otherwise the values held in the definition
    // itself. One dimension is always 1 here, so list order and column order are the same.
    const double* list = p.list != nullptr ? p.list : p.own;
    for (int k = 0; k < rows * cols; ++k) {
        switch (p.kind) {
            case ParamDef::kNumber: m[2 + k] = p.value; break;
            // The cast keeps bytes above 127 positive; a signed char would store them as negative
            // numbers.
            case ParamDef::kText: m[2 + k] = static_cast<unsigned char>(p.text[k]); break;
            default: m[2 + k] = list[k]; break;
        }
    }
    return m;
}

// A bare constant of an inline block.
const double* PutConstant(Cursor<double>& store, std::initializer_list<double> values) {
    // Unlike PutParam it writes no size header, so the reader has to know the length.
    double* p = store.Take(static_cast<int32_t>(values.size()));
    std::copy(values.begin(), values.end(), p);
    return p;
}

// Takes 2 * m doubles, real parts and then imaginary parts, the layout in which the chain
// multiplies spectra. The taps are not kept, so callers may reuse their array.
const double* PutResponse(Cursor<double>& store, const double* taps, int count, int m) {
    double* table = store.Take(2 * m);
    ResponseTable(taps, count, m, table);
    return table;
}

// Everything here must depend on fixed values alone and lie in the given store: RegisterModel
// saves the doubles and pointers produced and replays them later without calling this again.
void BuildConstants(Cursor<double>& store) {
    ModelConstants& c = g_constants;
    c.overloadWindow = PutConstant(store, {20.0});
    // This is 1 / 22050, the length of one sample in seconds: a count of 22050 scales to 1 s.
    c.clockGain = PutConstant(store, {4.53514739229025e-05});
    c.channelSelector = PutConstant(store, {0.0});

    double h[kDetectorTapCount];
    DetectorTaps(h);
    c.detectorResponse = PutResponse(store, h, kDetectorTapCount, kDetectorFftLength);

    // The double epsilon, 2^-52. ShortTermEnergyOutputs adds it to the energy, so an energy of 0
    // becomes a small positive number.
    c.shortTermFloor = PutConstant(store, {2.220446049250313e-16});
    c.pastFloor = PutConstant(store, {2.220446049250313e-16});
    c.energyRatio = PutConstant(store, {2.2});
    c.holdOffThreshold = PutConstant(store, {0.0});
    c.overlapInit[kNarrowBand] = PutConstant(store, {0.0});
    c.overlapInit[kWideBand] = PutConstant(store, {0.0});

    // Both stages use the same prototype and therefore the same branch taps; just the transform
    // length of their responses differs.
    double p[kPrototypeTapCount];
    DecimationPrototype(p);
    // Must equal twice the inLength of the matching kStages entry, or response and branch spectrum
    // would have different numbers of bins.
    const int fftLength[2] = {kStage1FftLength, kStage2FftLength};
    for (int s = 0; s < 2; ++s) {
        for (int r = 0; r < kBranchCount; ++r) {
            double b[kBranchTapCount];
            BranchTaps(p, r, b);
            c.branchResponse[s][r] = PutResponse(store, b, kBranchTapCount, fftLength[s]);
        }
    }

    // One array serves both bands, because PutResponse has transformed the narrow taps before the
    // wide ones overwrite them.
    double g[kBandTapCount];
    BandFilterTaps(kNarrowBandLow, kNarrowBandHigh, kEnvelopeRate, g);
    c.bandResponse[kNarrowBand] = PutResponse(store, g, kBandTapCount, kBandFftLength);
    BandFilterTaps(kWideBandLow, kWideBandHigh, kEnvelopeRate, g);
    c.bandResponse[kWideBand] = PutResponse(store, g, kBandTapCount, kBandFftLength);

    c.recognitionThreshold = PutConstant(store, {0.5});
    c.pulseThreshold = PutConstant(store, {0.0});
    // LevelBufferStart reads the third value and fills the second half of the level buffer with
    // it.
    c.levelBufferSettings = PutConstant(store, {kHourlyFrame, 0.0, 0.0});
    // This is 1 / (8192 * 9690) = 1 / 79380480. HourlyLevel multiplies the sum of 9690 frame sums,
    // each over 8192 samples, by it to get the mean per sample, so it has to change with either
    // length.
    c.levelScale = PutConstant(store, {1.259755546955624e-08});
    // Turns the base-10 logarithm of a power into decibels: a mean of 0.001 gives 10 * -3 = -30.
    c.decibelFactor = PutConstant(store, {10.0});
}

// Signals of the inline blocks; three of them are block outputs.
void BuildSignals(Cursor<double>& store) {
    ModelSignals& s = g_sig;
    s.overloadWindow = store.Take(1);
    s.clockSeconds = store.Take(kFrameSize);
    s.channelSelector = store.Take(1);
    s.deinterleaveEnable = store.Take(1);
    // An alias, not a copy: it needs g_outBufs filled beforehand, and whatever the block writes is
    // at once the signal's value.
    s.channelFrame = g_outBufs[blk::kDeinterleave][0];

    s.detectorProduct = store.Take(2 * kDetectorFftLength);
    s.bandPower = store.Take(kFrameSize);
    s.shortTermEnergy = store.Take(kFrameSize);
    s.frameEnergySum = store.Take(1);
    // Refilled as a whole by LevelBufferRead and summed by HourlyLevel.
    s.hourlyFrame = store.Take(kHourlyFrame);
    s.hourlyLevelDb = store.Take(1);

    s.pastEnergy = store.Take(kFrameSize);
    s.dropFlag = store.Take(kFrameSize);
    s.holdOff = store.Take(kFrameSize);
    s.flipFlopReset = store.Take(kFrameSize);
    s.riseFlag = store.Take(kFrameSize);

    for (int st = 0; st < 2; ++st) {
        for (int r = 0; r < kBranchCount; ++r) {
            const int fftLength = 2 * kStages[st].inLength;  // previous and current samples
            // Real and imaginary parts of every bin: 4096 doubles per first-stage branch and 512
            // per second-stage branch, the width the branch's IFFT row binds.
            s.branchProduct[st][r] = store.Take(2 * fftLength);
        }
    }
    s.stage1Sum = store.Take(kFrameSize / kDecimationFactor);
    s.stage2Sum = store.Take(kFrameSize / kDecimationFactor / kDecimationFactor);
    s.narrowProduct = store.Take(2 * kBandFftLength);
    s.wideProduct = store.Take(2 * kBandFftLength);
    s.narrowOverlap = store.Take(kOverlapTailLength);
    s.wideOverlap = store.Take(kOverlapTailLength);
    // The 128 here and in the next three lines is kEnvelopeFrame, the width at which the table
    // rows bind three of these signals; both must change together.
    s.narrowBandPower = store.Take(128);
    s.wideBandPower = store.Take(128);
    s.bandRatio = store.Take(128);
    s.recognitionFlags = store.Take(128);
    s.recognised = g_outBufs[blk::kUpsampleHold][0];

    s.flipFlopSet = store.Take(kFrameSize);
    s.callPulse = g_outBufs[blk::kFlipFlop][0];
    s.extendedPulse = store.Take(kFrameSize);

    s.triggerEdge = store.Take(kFrameSize);
    s.elapsedTime = store.Take(kFrameSize);
    s.valveOpen = store.Take(kFrameSize);
    s.clipGate = store.Take(kFrameSize);
}

// Start of the data an input reads. Valid once g_outBufs and g_sig are filled; an unused input
// gives null.
const double* InputBase(const InputDef& in) {
    switch (in.kind) {
        case InputDef::kBlock: return g_outBufs[in.a][in.b];
        case InputDef::kSignal: return g_sig.*(in.signal);
        case InputDef::kBranchProduct: return g_sig.branchProduct[in.a][in.b];
        default: return nullptr;
    }
}

// One pointer per input element, each at the double it reads.
const double* const* BindInput(Cursor<const double*>& ptrs, const InputDef& in) {
    // An input of width 0 takes no pointers and yields null, which is what a level 1 record
    // without input would get.
    const double** p = ptrs.Take(in.width);
    const double* base = InputBase(in);
    for (int i = 0; i < in.width; ++i) p[i] = base + i;
    return p;
}

// A single set is passed through all the records, so each slice starts where the previous one
// ended and no two overlap.
struct WorkCursors {
    Cursor<double> state{g_discState, kDiscStateStoreSize, "discrete-state"};
    Cursor<double> real{g_realWork, kRealWorkStoreSize, "real work"};
    Cursor<int32_t> ints{g_intWork, kIntWorkStoreSize, "integer work"};
    Cursor<void*> ptrs{g_ptrWork, kPtrWorkStoreSize, "pointer work"};
};

// Wires up one record in three steps: inputs, outputs, path and parameters first, then
// registration, then the work slices and the rate. Output buffers, signals and the root must be in
// place already.
void BuildRecord(int n, const InstanceDef& d, Cursor<const double*>& inputPtrs,
                 Cursor<double>& params, WorkCursors& work) {
    BlockRecord* rec = &g_blocks[n];
    rec->level = d.block.level;
    rec->samplePeriods = &g_blockPeriods[n];
    rec->sampleOffsets = &g_blockOffsets[n];
    rec->rateIndex = &g_blockRateIndex[n];
    rec->modelInfo = &g_info;

    const int inputs = InputCountOf(d);
    const int outputs = OutputCountOf(d);
    // Level 2 records have arrays of ports, with the counts giving the number of ports. The other
    // kind has one input vector and one output buffer, and its counts are widths.
    if (d.block.level == 2) {
        rec->inputCount = inputs;
        rec->inputPorts = g_inPorts[n];
        for (int i = 0; i < inputs; ++i) {
            g_inPorts[n][i].width = d.inputs[i].width;
            g_inPorts[n][i].signals = BindInput(inputPtrs, d.inputs[i]);
        }
        rec->outputCount = outputs;
        rec->outputPorts = g_outPorts[n];
        for (int j = 0; j < outputs; ++j) {
            g_outPorts[n][j].width = d.outputs[j];
            g_outPorts[n][j].signal = g_outBufs[n][j];
        }
    } else {
        rec->inputPtrs = BindInput(inputPtrs, d.inputs[0]);
        rec->outputBuf = g_outBufs[n][0];
    }

    ComposePath(g_paths[n], "quelvarn5/", d.path);
    rec->path = g_paths[n];
    // The prefix guarantees a slash, so strrchr finds one. The record name is the text after the
    // last one, such as "IFFT".
    rec->name = std::strrchr(g_paths[n], '/') + 1;
    rec->parent = &g_root;
    rec->root = g_root.root;

    const int paramCount = ParamCountOf(d);
    // Each view points at a matrix in the store, starting with its two size fields.
    for (int k = 0; k < paramCount; ++k) g_paramViews[n][k].raw = PutParam(params, d.block.params[k]);
    rec->paramCount = paramCount;
    rec->params = g_paramViews[n];

    // Stands between the bindings and the work slices because the slices below are sized by the
    // counts the block declares here.
    RegisterBlock(rec, d.block.reg);

    // Each slice exactly as long as the block declared.
    rec->discState = work.state.Take(rec->discStateCount);
    rec->realWork = work.real.Take(rec->realWorkCount);
    rec->intWork = work.ints.Take(rec->intWorkCount);
    rec->ptrWork = work.ptrs.Take(rec->ptrWorkCount);

    // The model decides the rate, whatever the block declared.
    rec->samplePeriods[0] = kRatePeriods[d.rate];
    rec->sampleOffsets[0] = 0.0;
    // Index into the model's rates, set together with the period above so that the two name the
    // same rate.
    rec->rateIndex[0] = d.rate;

    // Done after registration so that the widths of the table are the ones that remain in the
    // record.
    if (d.block.level == 1) {
        rec->inputCount = d.inputs[0].width;
        rec->outputCount = d.outputs[0];
    }
    // Bound element by element, which makes every input contiguous: blocks
    // may read them from their first element.
    FindContiguousInputs(rec);
}

}  // namespace

// Builds the complete model and returns its root. The records are static, so a second call
// rebuilds the same objects in place and pointers from the first call then refer to the new model.
// The order of the numbered steps matters, as each uses addresses set by the one before.
ModelRecord* RegisterModel() {
    // 1. Zero-filled root, run record, per-rate arrays and stores. The
    // stores start zero in a new process; only a model registered again
    // (tests, a host running several recordings) clears them, which spares
    // the first run touching some 10 MB it has not used yet.
    static bool used = false;
    // False for the first registration in the process and true for all later ones.
    const bool clearStores = used;
    used = true;
    g_info = ModelInfo{};
    g_root = BlockRecord{};
    std::fill(std::begin(g_rootPeriods), std::end(g_rootPeriods), 0.0);
    std::fill(std::begin(g_rootOffsets), std::end(g_rootOffsets), 0.0);
    std::fill(std::begin(g_rootRateIndex), std::end(g_rootRateIndex), 0);
    std::fill(std::begin(g_rateTime), std::end(g_rateTime), 0.0);
    std::fill(std::begin(g_sampleHit), std::end(g_sampleHit), 0);
    if (clearStores) {
        // Nothing is ever bound beyond what the last build used (the table
        // is the same every time), so the spare room is still zero; and every
        // input pointer used is bound anew below, so those are left as they are.
        std::fill(g_signals, g_signals + std::clamp(g_usage.signals, 0, kSignalStoreSize), 0.0);
        // These stores are cleared in full, so no block starts with state left from the previous
        // run.
        std::fill(std::begin(g_discState), std::end(g_discState), 0.0);
        std::fill(std::begin(g_realWork), std::end(g_realWork), 0.0);
        std::fill(std::begin(g_intWork), std::end(g_intWork), 0);
        std::fill(std::begin(g_ptrWork), std::end(g_ptrWork), nullptr);
        std::fill(std::begin(g_modes), std::end(g_modes), 0);
        std::fill(std::begin(g_params), std::end(g_params), 0.0);
    }

    g_root.name = "quelvarn5";
    g_root.path = "quelvarn5";
    g_root.root = &g_root;
    g_root.parent = nullptr;
    g_root.childCount = kBlockCount;
    g_root.childRecords = g_children;
    g_root.modelInfo = &g_info;
    g_root.samplePeriods = g_rootPeriods;
    g_root.sampleOffsets = g_rootOffsets;
    g_root.rateIndex = g_rootRateIndex;
    g_root.discState = g_discState;
    // The same store as discState, so a write through either pointer is seen through the other.
    g_root.stateBuf = g_discState;
    g_root.intWork = g_intWork;
    g_root.realWork = g_realWork;
    g_root.ptrWork = g_ptrWork;
    g_root.modeVector = g_modes;

    g_info.rateTime = g_rateTime;
    g_info.sampleHit = g_sampleHit;
    g_info.startTime = 0.0;
    g_info.finalTime = 0.0;
    // The base step is one frame; slower rates are counted in whole steps of it.
    g_info.stepSize = kRatePeriods[kFrameRate];
    g_info.logMaxRows = 0;
    g_info.logDecimation = 1;

    // 2. Zero-filled block records, listed in table order.
    for (int n = 0; n < kBlockCount; ++n) {
        // Replaces the whole record, so nothing a block set up in an earlier run stays behind.
        g_blocks[n] = BlockRecord{};
        g_children[n] = &g_blocks[n];
        g_blockPeriods[n] = 0.0;
        g_blockOffsets[n] = 0.0;
        g_blockRateIndex[n] = 0;
        for (InputPort& p : g_inPorts[n]) p = InputPort{};
        for (OutputPort& p : g_outPorts[n]) p = OutputPort{};
        for (ParamMatrix& p : g_paramViews[n]) p = ParamMatrix{};
        for (double*& b : g_outBufs[n]) b = nullptr;
    }

    const std::array<InstanceDef, kBlockCount> table = InstanceTable();

    // Signal store: every block output in table order, then the signals of the
    // inline blocks.
    Cursor<double> signals{g_signals, kSignalStoreSize, "signal"};
    // A separate pass over all blocks before any record is built, so a row may read a producer
    // that comes later in the table.
    for (int n = 0; n < kBlockCount; ++n) {
        for (int j = 0; j < OutputCountOf(table[n]); ++j) {
            g_outBufs[n][j] = signals.Take(table[n].outputs[j]);
        }
    }
    // Runs after the loop above because three of the signals alias outputs it has just placed.
    g_sig = ModelSignals{};
    BuildSignals(signals);

    // The model's own slices come first in their stores.
    WorkCursors work;
    g_own = ModelOwnState{};
    g_own.overlapTail[kNarrowBand] = work.state.Take(kOverlapTailLength);
    g_own.overlapTail[kWideBand] = work.state.Take(kOverlapTailLength);
    g_own.levelBuffer = work.real.Take(kLevelBufferLength);
    // Four integers and, below, two positions: exactly what LevelBufferStart writes.
    g_own.levelInts = work.ints.Take(4);
    g_own.levelPositions = work.ptrs.Take(2);
    // The mode vector has no cursor; the model takes all of it.
    g_own.modes = g_modes;

    // 3. The records, in table order.
    Cursor<double> params{g_params, kParamStoreSize, "parameter"};
    Cursor<const double*> inputPtrs{g_inputPtrs, kInputPtrCapacity, "input pointer"};
    for (int n = 0; n < kBlockCount; ++n) BuildRecord(n, table[n], inputPtrs, params, work);

    // The constants come out the same on every run, at the same place in
    // the store: a process that runs the model again and again (a scan's
    // worker) designs its filters and their tables once.
    struct Built {
        // No offset is negative, so the first comparison fails and the constants are built.
        int32_t from = -1;
        std::vector<double> values;
        ModelConstants constants;
    };
    thread_local Built built;
    // The saved constants are pointers into g_params, so they hold only if the block parameters
    // end at the same offset as when they were made. Otherwise the constants are built anew and
    // saved again.
    if (built.from == params.used) {
        double* at = params.Take(static_cast<int32_t>(built.values.size()));
        // Needed although the pointers are unchanged, because the clearing above has set the
        // values themselves to 0.
        std::copy(built.values.begin(), built.values.end(), at);
        g_constants = built.constants;
    } else {
        const int32_t from = params.used;
        g_constants = ModelConstants{};
        BuildConstants(params);
        built.from = from;
        // Saves the raw doubles of all constants in one run, from the end of the block parameters
        // to the last one taken.
        built.values.assign(g_params + from, g_params + params.used);
        built.constants = g_constants;
    }

    // Written last: the clearing at the top still needs the count of the previous build.
    g_usage.signals = signals.used;
    g_usage.discState = work.state.used;
    g_usage.realWork = work.real.used;
    g_usage.intWork = work.ints.used;
    g_usage.ptrWork = work.ptrs.used;
    g_usage.modes = kModeVectorSize;
    g_usage.params = params.used;
    return &g_root;
}

// Reports the full capacity of the stores, not the part in use, which ModelStoreUsage gives.
void InitModelSizes() {
    g_root.contStateCount = 0;
    g_root.discStateCount = kDiscStateStoreSize;
    g_root.outputCount = 0;
    g_root.inputCount = 0;
    g_root.directFeedthrough = 0;
    g_root.sampleTimeCount = kRateCount;
    g_root.intWorkCount = kIntWorkStoreSize;
    g_root.realWorkCount = kRealWorkStoreSize;
    g_root.ptrWorkCount = kPtrWorkStoreSize;
    g_root.modeCount = kModeVectorSize;
}

// Fills the arrays the root record already points to. A call before RegisterModel would be undone,
// since that sets them to 0.
void InitModelSampleTimes() {
    for (int k = 0; k < kRateCount; ++k) {
        g_rootPeriods[k] = kRatePeriods[k];
        g_rootOffsets[k] = 0.0;
    }
}

ModelRecord* ModelRoot() { return &g_root; }
// The index is not checked; n must lie in 0 to kBlockCount - 1.
BlockRecord* ModelBlock(int n) { return &g_blocks[n]; }
const ModelConstants& Constants() { return g_constants; }
const ModelSignals& Signals() { return g_sig; }
const ModelOwnState& OwnState() { return g_own; }
// Returns a copy, which a later registration does not change.
StoreUsage ModelStoreUsage() { return g_usage; }
const uint32_t* ModelChecksum() { return kChecksum; }

// Null for a port the block's row does not declare, and for any port before the first
// registration.
double* BlockOutput(int n, int port) { return g_outBufs[n][port]; }
const double* SignalStore() { return g_signals; }

}  // namespace qv
