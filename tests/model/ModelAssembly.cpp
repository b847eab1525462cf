/*
 * Checks the assembled model as data: the root record, the 80 block records, their parameters,
 * wiring and rates, and the stores they share. The fixture registers the model and fills in sizes
 * and sample times before each test, which then reads the result through ModelBlock, Signals,
 * OwnState and Constants. ExpectedPaths and ExpectedWiring give the lists to compare with; a
 * block's position in the first is its block number. The store tests gather address ranges and
 * show that these do not overlap and add up to the reported usage.
 */
#include "model/ModelAssembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "block/Methods.h"
#include "block/NonFinite.h"
#include "block/Params.h"
#include "exec/SampleTimeEngine.h"

namespace qv {
namespace {

// The records and stores live outside the fixture, and RegisterModel rebuilds them in place from
// zero. What one test writes there is therefore gone when the next one starts.
class ModelAssemblyTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitNonFinite();
        root = RegisterModel();
        InitModelSizes();
        InitModelSampleTimes();
    }
    ModelRecord* root = nullptr;
};

std::vector<double> ParamValues(const BlockRecord* rec, int i) {
    const ParamMatrix& p = rec->params[i];
    // Rows and columns are stored as doubles, so the element count is their product converted to
    // an integer. A 1 by 1 parameter gives a vector of one value.
    const auto n = static_cast<size_t>(p.Rows() * p.Cols());
    return std::vector<double>(p.Values(), p.Values() + n);
}

std::string ParamString(const BlockRecord* rec, int i) {
    ParamTextBuf buf;
    // The result becomes a std::string before buf goes out of scope, so the caller holds text that
    // does not depend on the local buffer.
    return ReadParamText(rec, i, buf);
}

// Indexed by stage. These are names to compare as text and do not set the decimation factor: the
// stage called "Downsample by 10" also reduces by 8, as the 1024 values of stage1Sum for a frame
// of 8192 show.
const char* const kStagePrefix[2] = {
    "quelvarn5/Detect, Clip & Save/Detector/Dicksissel Recognizer/Downsample by 10/",
    "quelvarn5/Detect, Clip & Save/Detector/Dicksissel Recognizer/Downsample by 8/"};
const char* const kBranchName[8] = {"FIR Filter",  "FIR Filter1", "FIR Filter2", "FIR Filter3",
                                    "FIR Filter4", "FIR Filter5", "FIR Filter6", "FIR Filter7"};

// Paths of the instance table, in table order.
std::vector<std::string> ExpectedPaths() {
    const std::string d = "quelvarn5/Detect, Clip & Save/";
    const std::string rec = d + "Detector/Dicksissel Recognizer/";
    // These twelve are blocks 0 to 11. Stage 0 branches follow as 12 to 35, the second Downsample
    // is 36, stage 1 branches are 37 to 60, and the closing list is 61 to 79. Inserting a path
    // shifts the number of each block after it, including the literal numbers used in the tests
    // below.
    std::vector<std::string> p = {
        d + "Select Channel/Deinterleave/Deinterleave/S-Function",
        d + "Overload Check Valve/Digital Clock/Counter/S-Function",
        "quelvarn5/From Wave File/S-Function",
        d + "Detector/FIR Filter/FIFO/S-Function",
        d + "Detector/FIR Filter/Real FFT/FFT(u)",
        d + "Detector/FIR Filter/Real IFFT/IFFT",
        d + "Detector/Delay1/S-Function",
        d + "Detector/Integrate/S-Function",
        d + "Detector/Peak detector/Delay/S-Function",
        d + "Detector/Peak detector/Counter/S-Function",
        rec + "Integrate/S-Function",
        rec + "Downsample by 10/S-Function",
    };
    // Adds three blocks per branch in the order FIFO, FFT, IFFT. Branch 2 of stage 0 thus starts
    // at 12 + 3 * 2 = 18, with its FFT at 19.
    auto branches = [&](int stage) {
        for (const char* b : kBranchName) {
            p.push_back(std::string(kStagePrefix[stage]) + b + "/FIFO/S-Function");
            p.push_back(std::string(kStagePrefix[stage]) + b + "/Real FFT/FFT(u)");
            p.push_back(std::string(kStagePrefix[stage]) + b + "/Real IFFT/IFFT");
        }
    };
    branches(0);
    p.push_back(rec + "Downsample by 8/S-Function");
    branches(1);
    for (const std::string& s : {
             rec + "FIR Filter2/Zero Pad/Zero Pad",
             rec + "FIR Filter2/Real FFT/FFT(u)",
             rec + "FIR Filter2/Real IFFT/IFFT",
             rec + "Integrate1/S-Function",
             rec + "FIR Filter3/Zero Pad/Zero Pad",
             rec + "FIR Filter3/Real FFT/FFT(u)",
             rec + "FIR Filter3/Real IFFT/IFFT",
             rec + "Integrate2/S-Function",
             rec + "Upsample & Hold/S-Function",
             d + "Detector/Peak detector/Pulse Limited Flip Flop/S-Function1",
             d + "Pulse Extend/Counter3/S-Function",
             d + "Overload Check Valve/Edge Detect/Delay/S-Function",
             d + "Overload Check Valve/Gated Shift Register/S-Function",
             d + "Delay/S-Function",
             d + "Clip & Save/FIFO/S-Function",
             d + "Clip & Save/FIFO1/S-Function",
             d + "Clip & Save/S-Function",
             std::string("quelvarn5/File Exist/S-Function"),
             d + "Detector/To Log File/S-Function",
         }) {
        p.push_back(s);
    }
    return p;
}

// Tells the levels apart by block name rather than by the level field, so that the field itself
// can be tested against the answer.
bool IsLevel1(int n) {
    const std::string name = ModelBlock(n)->name;
    return name == "FFT(u)" || name == "IFFT" || name == "Zero Pad";
}

TEST_F(ModelAssemblyTest, RootRecordAndModelInfo) {
    EXPECT_STREQ(root->name, "quelvarn5");
    EXPECT_STREQ(root->path, "quelvarn5");
    EXPECT_EQ(root->root, root);
    EXPECT_EQ(root->parent, nullptr);
    EXPECT_EQ(root->errorStatus, nullptr);
    ASSERT_EQ(root->childCount, 80);
    for (int n = 0; n < kBlockCount; ++n) EXPECT_EQ(root->childRecords[n], ModelBlock(n));

    const ModelInfo* info = root->modelInfo;
    EXPECT_EQ(info->startTime, 0.0);
    EXPECT_EQ(info->finalTime, 0.0);
    // One step is one frame: 8192 samples at 22050 per second last 0.37152 s. The other two
    // periods below are 3 and 9690 times this.
    EXPECT_EQ(info->stepSize, 0.3715192743764172);
    EXPECT_EQ(info->logMaxRows, 0);
    EXPECT_EQ(info->logDecimation, 1);
    EXPECT_STREQ(info->logTimeName, "");
    EXPECT_STREQ(info->logStateName, "");
    EXPECT_STREQ(info->logOutputNames, "");
    EXPECT_STREQ(info->logFinalStateName, "");
    EXPECT_EQ(info->stopRequested, 0);
    // Registration leaves the hits at 0. They become 1 for step 0 when InitSampleTimeEngine runs,
    // which the fixture does not do.
    for (int k = 0; k < kRateCount; ++k) {
        EXPECT_EQ(info->rateTime[k], 0.0);
        EXPECT_EQ(info->sampleHit[k], 0);
    }

    // InitModelSizes and InitModelSampleTimes.
    EXPECT_EQ(root->contStateCount, 0);
    // The root's totals cover the blocks plus the model's own storage. The discrete states include
    // two overlap tails of 200, the integers 4 of the model's own, the pointers 2, and both modes
    // belong to the model, as StateAndWorkSlicesFillTheStores shows.
    EXPECT_EQ(root->discStateCount, 94260);
    EXPECT_EQ(root->outputCount, 0);
    EXPECT_EQ(root->inputCount, 0);
    EXPECT_EQ(root->sampleTimeCount, 3);
    EXPECT_EQ(root->intWorkCount, 44);
    EXPECT_EQ(root->realWorkCount, 19388);
    EXPECT_EQ(root->ptrWorkCount, 13);
    EXPECT_EQ(root->modeCount, 2);
    const double periods[3] = {0.3715192743764172, 1.114557823129252, 3600.021768707483};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(root->samplePeriods[k], periods[k]);
        EXPECT_EQ(root->sampleOffsets[k], 0.0);
    }
    EXPECT_EQ(root->discState, root->stateBuf);
    EXPECT_NE(root->modeVector, nullptr);
}

TEST_F(ModelAssemblyTest, PathsNamesAndLevels) {
    const std::vector<std::string> paths = ExpectedPaths();
    ASSERT_EQ(paths.size(), 80u);
    for (int n = 0; n < kBlockCount; ++n) {
        SCOPED_TRACE(n);
        const BlockRecord* rec = ModelBlock(n);
        EXPECT_EQ(rec->path, paths[n]);
        // The name must be the part of the path after the last slash.
        EXPECT_EQ(std::string(rec->name), paths[n].substr(paths[n].rfind('/') + 1));
        EXPECT_EQ(rec->parent, root);
        EXPECT_EQ(rec->root, root);
        EXPECT_EQ(rec->modelInfo, root->modelInfo);
        EXPECT_EQ(rec->level, IsLevel1(n) ? 1 : 2);
    }
    EXPECT_STREQ(ModelBlock(70)->name, "S-Function1");
    // FFT occurs 19 times: once in the detector, 16 times in the branches and twice in the band
    // filters. IFFT does likewise, and with 2 Zero Pads and block 70 taken away, 39 of the 80
    // remain.
    int level2Named = 0;
    for (int n = 0; n < kBlockCount; ++n) {
        if (!IsLevel1(n) && std::strcmp(ModelBlock(n)->name, "S-Function") == 0) ++level2Named;
    }
    EXPECT_EQ(level2Named, 80 - 19 - 19 - 2 - 1);  // all level-2 records but #70
}

TEST_F(ModelAssemblyTest, RatesAreImposedAfterRegistration) {
    for (int n = 0; n < kBlockCount; ++n) {
        SCOPED_TRACE(n);
        const BlockRecord* rec = ModelBlock(n);
        // Block 78 checks for a file every 1.11 s and block 79 writes the log about once an hour.
        // The remaining blocks run at the base step.
        const int rate = n == 78 ? 1 : n == 79 ? 2 : 0;
        EXPECT_EQ(rec->sampleTimeCount, 1);
        EXPECT_EQ(rec->samplePeriods[0], kRatePeriods[rate]);
        EXPECT_EQ(rec->sampleOffsets[0], 0.0);
        EXPECT_EQ(rec->rateIndex[0], rate);
    }
}

// The executive's engine turns the declared periods into the schedule: rate 1
// every third step, rate 2 every 9690th, all due at step 0.
TEST_F(ModelAssemblyTest, SampleTimeEngineAcceptsTheRates) {
    ASSERT_EQ(InitSampleTimeEngine(root), nullptr);
    const int32_t* hit = root->modelInfo->sampleHit;
    // Covers two full periods of the slowest rate, both ends included. As 9690 is 3 * 3230, the
    // slow rate falls due together with rate 1, at steps 0, 9690 and 19380.
    for (int64_t k = 0; k <= 9690 * 2; ++k) {
        ASSERT_EQ(hit[0], 1);
        ASSERT_EQ(hit[1], k % 3 == 0 ? 1 : 0) << k;
        ASSERT_EQ(hit[2], k % 9690 == 0 ? 1 : 0) << k;
        // The hits are read before the clock moves on, so they belong to step k. NextBaseHitTime
        // comes before UpdateSampleHits, which then sets the hits for step k + 1 in the array hit
        // points to.
        NextBaseHitTime();
        UpdateSampleHits(root);
    }
}

// The parameter count and shape every type expects, and a record that reads
// them without refusal: a table row whose parameters do not fit its type or
// its wiring is refused here, not in the first step.
TEST_F(ModelAssemblyTest, EveryBlockCarriesTheParametersItsTypeExpects) {
    const double* first = ModelBlock(0)->params[0].raw;
    std::vector<std::pair<const double*, const double*>> spans;
    for (int n = 0; n < kBlockCount; ++n) {
        SCOPED_TRACE(::testing::Message() << "#" << n << " " << ModelBlock(n)->path);
        const BlockRecord* rec = ModelBlock(n);
        ASSERT_EQ(rec->paramCount, rec->paramCountExpected);
        for (int i = 0; i < rec->paramCount; ++i) {
            const ParamMatrix& p = rec->params[i];
            EXPECT_GE(p.Rows(), 1.0) << "parameter " << i;
            EXPECT_GE(p.Cols(), 1.0) << "parameter " << i;
            // The span runs from raw, where the parameter's storage begins, to the end of its
            // values. Starting it at Values() instead would break the back-to-back check below,
            // which needs each raw to equal the previous end.
            spans.emplace_back(p.raw, p.Values() + static_cast<size_t>(p.Rows() * p.Cols()));
        }
    }
    // Laid out in table order, back to back, from the start of the store.
    ASSERT_EQ(spans.front().first, first);
    for (size_t k = 1; k < spans.size(); ++k) ASSERT_EQ(spans[k].first, spans[k - 1].second) << k;

    // The phases are a row with one phase per port, the Zero Pad length a
    // column of length and cut.
    for (int n : {blk::kDownsample1, blk::kDownsample2}) {
        EXPECT_EQ(ModelBlock(n)->params[2].Rows(), 1.0);
        EXPECT_EQ(ModelBlock(n)->params[2].Cols(), ModelBlock(n)->outputCount);
    }
    EXPECT_EQ(ModelBlock(blk::kUpsampleHold)->params[2].Cols(), ModelBlock(blk::kUpsampleHold)->inputCount);
    for (int n : {blk::kNarrowZeroPad, blk::kWideZeroPad}) {
        EXPECT_EQ(ModelBlock(n)->params[0].Rows(), 2.0);
        EXPECT_EQ(ModelBlock(n)->params[0].Cols(), 1.0);
    }
}

TEST_F(ModelAssemblyTest, EveryComputingBlockAcceptsItsRecordAtStart) {
    // These four take a file or folder path as a parameter, so they are left out and the test does
    // not depend on the disk of the machine it runs on.
    const int files[] = {blk::kFromWaveFile, blk::kClipAndSave, blk::kFileExist, blk::kToLogFile};
    for (int n = 0; n < kBlockCount; ++n) {
        if (std::find(std::begin(files), std::end(files), n) != std::end(files)) continue;
        SCOPED_TRACE(::testing::Message() << "#" << n << " " << ModelBlock(n)->path);
        // A block that refuses its record reports it in the root's errorStatus, not in a return
        // value. The assertion stops at the first refusal, so the trace names the block that
        // caused it. CallTerminate closes each block before the next one starts.
        CallInitConditions(ModelBlock(n));
        ASSERT_EQ(root->errorStatus, nullptr);
        CallTerminate(ModelBlock(n));
    }
}

TEST_F(ModelAssemblyTest, TextParametersDecodeExactly) {
    const BlockRecord* wave = ModelBlock(blk::kFromWaveFile);
    ASSERT_EQ(wave->paramCount, 5);
    EXPECT_EQ(ParamValues(wave, 0), std::vector<double>{22050});
    EXPECT_EQ(ParamValues(wave, 1), std::vector<double>{8192});
    EXPECT_EQ(ParamString(wave, 4), "c:\\My Recordings\\Soundfile.wav");
    // Text is a single row with one column per character and no terminator counted. The path above
    // has 30 characters, each doubled backslash in the literal being one.
    EXPECT_EQ(wave->params[4].Rows(), 1.0);
    EXPECT_EQ(wave->params[4].Cols(), 30.0);

    const BlockRecord* clip = ModelBlock(blk::kClipAndSave);
    ASSERT_EQ(clip->paramCount, 9);
    EXPECT_EQ(ParamString(clip, 4), "Zera");
    EXPECT_EQ(ParamString(clip, 5), "c:\\temp\\Calls");
    EXPECT_EQ(clip->params[5].Cols(), 13.0);
    EXPECT_EQ(ParamValues(clip, 6), std::vector<double>{1});
    EXPECT_EQ(ParamValues(clip, 7), std::vector<double>{3});
    EXPECT_EQ(ParamValues(clip, 8), std::vector<double>{22050});

    const BlockRecord* stop = ModelBlock(blk::kFileExist);
    ASSERT_EQ(stop->paramCount, 2);
    EXPECT_EQ(ParamString(stop, 0), "c:\\stop.txt");
    // The second parameter equals the block's own sample period, three base steps.
    EXPECT_EQ(ParamValues(stop, 1), std::vector<double>{1.114557823129252});

    const BlockRecord* log = ModelBlock(blk::kToLogFile);
    ASSERT_EQ(log->paramCount, 3);
    EXPECT_EQ(ParamValues(log, 0), std::vector<double>{1});
    EXPECT_EQ(ParamValues(log, 1), std::vector<double>{1});
    EXPECT_EQ(ParamString(log, 2), "c:\\Temp\\Calls\\LogZera.txt");
    EXPECT_EQ(log->params[2].Cols(), 25.0);
}

TEST_F(ModelAssemblyTest, Level1WidthsReplaceTheDeclaredMinusOne) {
    // Spectra are stored as real parts followed by imaginary parts, so an FFT puts out twice its
    // input width. In blocks 61 to 63, 128 values are padded to 512, become 1024 numbers for 512
    // bins, and stay 1024 wide through the IFFT.
    const std::vector<std::pair<int, std::pair<int, int>>> widths = {
        {4, {16384, 32768}}, {5, {32768, 32768}}, {61, {128, 512}},  {62, {512, 1024}},
        {63, {1024, 1024}},  {65, {128, 512}},    {66, {512, 1024}}, {67, {1024, 1024}},
    };
    for (const auto& [n, w] : widths) {
        EXPECT_EQ(ModelBlock(n)->inputCount, w.first) << n;
        EXPECT_EQ(ModelBlock(n)->outputCount, w.second) << n;
    }
    for (int r = 0; r < 8; ++r) {
        // The two stages keep the same ratios at different lengths: 2048 in and 4096 out for stage
        // 0, 256 in and 512 out for stage 1.
        EXPECT_EQ(ModelBlock(blk::BranchFft(0, r))->inputCount, 2048);
        EXPECT_EQ(ModelBlock(blk::BranchFft(0, r))->outputCount, 4096);
        EXPECT_EQ(ModelBlock(blk::BranchIfft(0, r))->inputCount, 4096);
        EXPECT_EQ(ModelBlock(blk::BranchIfft(0, r))->outputCount, 4096);
        EXPECT_EQ(ModelBlock(blk::BranchFft(1, r))->inputCount, 256);
        EXPECT_EQ(ModelBlock(blk::BranchFft(1, r))->outputCount, 512);
        EXPECT_EQ(ModelBlock(blk::BranchIfft(1, r))->inputCount, 512);
        EXPECT_EQ(ModelBlock(blk::BranchIfft(1, r))->outputCount, 512);
    }
    for (int n = 0; n < kBlockCount; ++n) {
        if (!IsLevel1(n)) continue;
        EXPECT_NE(ModelBlock(n)->inputPtrs, nullptr) << n;
        EXPECT_NE(ModelBlock(n)->outputBuf, nullptr) << n;
        EXPECT_EQ(ModelBlock(n)->stateBuf, nullptr) << n;
    }
}

// What every input element must be bound to: the producer's buffer, element
// by element.
struct Wiring {
    int n;
    int port;
    // Element i of the port must point at source + i, for i below width. The entries are written
    // as plain braces, so the order of these fields matters.
    const double* source;
    int width;
};

// An input fed by a block output is as wide as that output.
Wiring FromOutput(int n, int port, int producer, int producerPort = 0) {
    const BlockRecord* p = ModelBlock(producer);
    // A level-1 record has one output, with its width in outputCount, so producerPort selects a
    // width just for level-2 producers, where outputCount is the number of ports.
    const int width = p->level == 1 ? p->outputCount : p->outputPorts[producerPort].width;
    return {n, port, BlockOutput(producer, producerPort), width};
}

std::vector<Wiring> ExpectedWiring() {
    using namespace blk;
    const ModelSignals& s = Signals();
    constexpr int kN = kFrameSize;
    // Two decimations by 8 leave 8192 / 64 = 128 values per frame.
    constexpr int kEnvelope = kFrameSize / 64;
    // Entries from FromOutput are fed directly by another block. The others read a signal from
    // ModelSignals, such as the product that lies between an FFT and its IFFT; that product has
    // the width of the FFT's output.
    std::vector<Wiring> w = {
        FromOutput(kDeinterleave, 0, kFromWaveFile),
        {kDetectorFifo, 0, s.channelFrame, kN},
        FromOutput(kDetectorFft, 0, kDetectorFifo),
        {kDetectorIfft, 0, s.detectorProduct, ModelBlock(kDetectorFft)->outputCount},
        {kEnergyDelay, 0, s.bandPower, kN},
        FromOutput(kEnergyIntegrate, 0, kEnergyDelay),
        {kPeakDelay, 0, s.shortTermEnergy, kN},
        {kEnvelopeIntegrate, 0, s.bandPower, kN},
        FromOutput(kDownsample1, 0, kEnvelopeIntegrate),
        {kDownsample2, 0, s.stage1Sum, kN / 8},
        {kNarrowZeroPad, 0, s.stage2Sum, kEnvelope},
        FromOutput(kNarrowFft, 0, kNarrowZeroPad),
        {kNarrowIfft, 0, s.narrowProduct, ModelBlock(kNarrowFft)->outputCount},
        {kNarrowIntegrate, 0, s.narrowBandPower, kEnvelope},
        {kWideZeroPad, 0, s.stage2Sum, kEnvelope},
        FromOutput(kWideFft, 0, kWideZeroPad),
        {kWideIfft, 0, s.wideProduct, ModelBlock(kWideFft)->outputCount},
        {kWideIntegrate, 0, s.wideBandPower, kEnvelope},
        {kUpsampleHold, 0, s.recognitionFlags, kEnvelope},
        {kFlipFlop, 0, s.flipFlopReset, kN},
        {kFlipFlop, 1, s.flipFlopSet, kN},
        FromOutput(kPulseExtend, 0, kFlipFlop),
        {kEdgeDelay, 0, s.extendedPulse, kN},
        {kShiftRegister, 0, s.clockSeconds, kN},
        {kShiftRegister, 1, s.triggerEdge, kN},
        FromOutput(kAudioDelay, 0, kFromWaveFile),
        FromOutput(kAudioFifo, 0, kAudioDelay),
        {kGateFifo, 0, s.clipGate, kN},
        FromOutput(kClipAndSave, 0, kAudioFifo),
        FromOutput(kClipAndSave, 1, kGateFifo),
        {kToLogFile, 0, s.hourlyLevelDb, 1},
    };
    const int downsample[2] = {kDownsample1, kDownsample2};
    for (int st = 0; st < 2; ++st) {
        for (int r = 0; r < 8; ++r) {
            // Port r of the stage's Downsample feeds branch r. From there the path is FIFO, FFT,
            // product, IFFT, and the product is the one link that is not a block output.
            w.push_back(FromOutput(BranchFifo(st, r), 0, downsample[st], r));
            w.push_back(FromOutput(BranchFft(st, r), 0, BranchFifo(st, r)));
            w.push_back({BranchIfft(st, r), 0, s.branchProduct[st][r], ModelBlock(BranchFft(st, r))->outputCount});
        }
    }
    return w;
}

TEST_F(ModelAssemblyTest, InputsAreBoundElementByElementToTheirProducers) {
    const std::vector<Wiring> wiring = ExpectedWiring();
    int boundInputs = 0;
    for (const Wiring& w : wiring) {
        SCOPED_TRACE(::testing::Message() << "#" << w.n << " input " << w.port);
        const BlockRecord* rec = ModelBlock(w.n);
        ASSERT_NE(w.source, nullptr);
        const double* const* ptrs = nullptr;
        // inputCount means the number of elements on a level-1 record and the number of ports on a
        // level-2 record, so the width is checked in a different field for each.
        if (rec->level == 1) {
            ASSERT_EQ(rec->inputCount, w.width);
            ptrs = rec->inputPtrs;
        } else {
            ASSERT_LT(w.port, rec->inputCount);
            ASSERT_EQ(rec->inputPorts[w.port].width, w.width);
            ptrs = rec->inputPorts[w.port].signals;
        }
        for (int i = 0; i < w.width; ++i) ASSERT_EQ(ptrs[i], w.source + i) << "element " << i;
        ++boundInputs;
    }
    // An IFFT reads the real parts of its product, then the imaginary parts.
    const double* const* ifft = ModelBlock(blk::kDetectorIfft)->inputPtrs;
    EXPECT_EQ(ifft[0], Signals().detectorProduct);
    EXPECT_EQ(ifft[16384], Signals().detectorProduct + 16384);

    // Every level-2 input port of the model is in the list above.
    int ports = 0;
    // Both counts come to 79. Four of the 80 blocks have no input, and of the 76 others the flip
    // flop, the shift register and Clip & Save have a second port.
    for (int n = 0; n < kBlockCount; ++n) ports += ModelBlock(n)->level == 1 ? 1 : ModelBlock(n)->inputCount;
    EXPECT_EQ(boundInputs, ports);
    for (int n : {blk::kDigitalClock, blk::kFromWaveFile, blk::kHoldOffCounter, blk::kFileExist})
        EXPECT_EQ(ModelBlock(n)->inputCount, 0) << n;
}

// Each output port is the buffer the model gave it, of its full width; the
// widths that agree with their consumers are checked with the wiring above.
TEST_F(ModelAssemblyTest, OutputPortsAreTheirBuffers) {
    int ports = 0;
    for (int n = 0; n < kBlockCount; ++n) {
        SCOPED_TRACE(::testing::Message() << "#" << n << " " << ModelBlock(n)->path);
        const BlockRecord* rec = ModelBlock(n);
        if (rec->level == 1) {
            EXPECT_EQ(rec->outputBuf, BlockOutput(n));
            EXPECT_GT(rec->outputCount, 0);
            ++ports;
            continue;
        }
        for (int j = 0; j < rec->outputCount; ++j) {
            EXPECT_EQ(rec->outputPorts[j].signal, BlockOutput(n, j));
            EXPECT_GT(rec->outputPorts[j].width, 0);
        }
        ports += rec->outputCount;
    }
    // One per block but the two sinks, eight per Downsample.
    EXPECT_EQ(ports, kBlockCount - 2 + 2 * 7);
    for (int n : {blk::kClipAndSave, blk::kToLogFile}) EXPECT_EQ(ModelBlock(n)->outputCount, 0) << n;
    EXPECT_EQ(ModelBlock(blk::kFileExist)->outputPorts[0].width, 1);
    // These three signals are other names for block outputs. They have no storage of their own,
    // which is why the list in SignalsDoNotOverlap leaves them out: they would count twice.
    EXPECT_EQ(Signals().channelFrame, BlockOutput(blk::kDeinterleave));
    EXPECT_EQ(Signals().recognised, BlockOutput(blk::kUpsampleHold));
    EXPECT_EQ(Signals().callPulse, BlockOutput(blk::kFlipFlop));
}

// Every output buffer and every signal of the inline blocks lies in the
// signal store, and no two overlap.
TEST_F(ModelAssemblyTest, SignalsDoNotOverlap) {
    std::vector<std::pair<const double*, int>> spans;
    for (int n = 0; n < kBlockCount; ++n) {
        const BlockRecord* rec = ModelBlock(n);
        if (rec->level == 1) {
            spans.emplace_back(rec->outputBuf, rec->outputCount);
        } else {
            for (int j = 0; j < rec->outputCount; ++j) {
                spans.emplace_back(rec->outputPorts[j].signal, rec->outputPorts[j].width);
            }
        }
    }
    const ModelSignals& s = Signals();
    const std::vector<std::pair<const double*, int>> inline_ = {
        {s.overloadWindow, 1},     {s.clockSeconds, 8192},   {s.channelSelector, 1},
        {s.deinterleaveEnable, 1}, {s.detectorProduct, 32768}, {s.bandPower, 8192},
        {s.shortTermEnergy, 8192}, {s.frameEnergySum, 1},    {s.hourlyFrame, 9690},
        {s.hourlyLevelDb, 1},      {s.pastEnergy, 8192},     {s.dropFlag, 8192},
        {s.holdOff, 8192},         {s.flipFlopReset, 8192},  {s.riseFlag, 8192},
        {s.stage1Sum, 1024},       {s.stage2Sum, 128},       {s.narrowProduct, 1024},
        {s.wideProduct, 1024},     {s.narrowOverlap, 200},   {s.wideOverlap, 200},
        {s.narrowBandPower, 128},  {s.wideBandPower, 128},   {s.bandRatio, 128},
        {s.recognitionFlags, 128}, {s.flipFlopSet, 8192},    {s.extendedPulse, 8192},
        {s.triggerEdge, 8192},     {s.elapsedTime, 8192},    {s.valveOpen, 8192},
        {s.clipGate, 8192},
    };
    spans.insert(spans.end(), inline_.begin(), inline_.end());
    for (int st = 0; st < 2; ++st) {
        for (int r = 0; r < 8; ++r) spans.emplace_back(s.branchProduct[st][r], st == 0 ? 4096 : 512);
    }
    // Pairs sort by address first, so comparing neighbours is enough: if each span ends at or
    // before the next begins, no two overlap.
    std::sort(spans.begin(), spans.end());
    int64_t total = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        ASSERT_NE(spans[i].first, nullptr);
        total += spans[i].second;
        if (i > 0) {
            ASSERT_LE(spans[i - 1].first + spans[i - 1].second, spans[i].first);
        }
    }
    const StoreUsage u = ModelStoreUsage();
    // Equality means that the spans account for the whole of the reported usage. A new signal
    // therefore has to be added to the list above, or this sum falls short.
    EXPECT_EQ(total, u.signals);
    EXPECT_LE(u.signals, kSignalStoreSize);
}

// The slices of the state and work stores: each as long as its block
// declared, none overlapping, and together with the model's own storage
// filling the stores exactly.
TEST_F(ModelAssemblyTest, StateAndWorkSlicesFillTheStores) {
    struct Span {
        uintptr_t begin;
        uintptr_t end;
    };
    // Walks the slices in address order with at as the next expected byte. A gap, an overlap or a
    // wrong length makes some slice begin elsewhere, and the final check catches a store that is
    // not filled to its end.
    auto check = [](std::vector<Span> spans, uintptr_t base, size_t bytes) {
        std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
        uintptr_t at = base;
        for (const Span& s : spans) {
            ASSERT_EQ(s.begin, at);  // contiguous, no gap, no overlap
            at = s.end;
        }
        EXPECT_EQ(at, base + bytes);
    };
    const ModelOwnState& own = OwnState();
    std::vector<Span> state, real, ints, ptrs;
    // A count of zero must come with a null pointer, so a block that declares no work storage
    // cannot hold an address inside another block's slice.
    auto add = [](std::vector<Span>& v, const void* p, int32_t count, size_t elem) {
        if (count > 0) {
            ASSERT_NE(p, nullptr);
            const auto b = reinterpret_cast<uintptr_t>(p);
            v.push_back({b, b + static_cast<uintptr_t>(count) * elem});
        } else {
            EXPECT_EQ(p, nullptr);
        }
    };
    // The model's own storage comes from the same stores as the blocks' slices. Without these
    // entries the walk would meet gaps.
    add(state, own.overlapTail[0], 200, sizeof(double));
    add(state, own.overlapTail[1], 200, sizeof(double));
    add(real, own.levelBuffer, kLevelBufferLength, sizeof(double));
    add(ints, own.levelInts, 4, sizeof(int32_t));
    add(ptrs, own.levelPositions, 2, sizeof(void*));
    for (int n = 0; n < kBlockCount; ++n) {
        SCOPED_TRACE(n);
        const BlockRecord* rec = ModelBlock(n);
        add(state, rec->discState, rec->discStateCount, sizeof(double));
        add(real, rec->realWork, rec->realWorkCount, sizeof(double));
        add(ints, rec->intWork, rec->intWorkCount, sizeof(int32_t));
        add(ptrs, rec->ptrWork, rec->ptrWorkCount, sizeof(void*));
        // No block has modes, so the root's mode vector is exactly the model's own, as checked
        // below.
        EXPECT_EQ(rec->modeCount, 0);
        EXPECT_EQ(rec->contStateCount, 0);
    }
    check(state, reinterpret_cast<uintptr_t>(root->discState), 94260 * sizeof(double));
    check(real, reinterpret_cast<uintptr_t>(root->realWork), 19388 * sizeof(double));
    check(ints, reinterpret_cast<uintptr_t>(root->intWork), 44 * sizeof(int32_t));
    check(ptrs, reinterpret_cast<uintptr_t>(root->ptrWork), 13 * sizeof(void*));
    EXPECT_EQ(own.modes, root->modeVector);

    const StoreUsage u = ModelStoreUsage();
    EXPECT_EQ(u.discState, 94260);
    EXPECT_EQ(u.realWork, 19388);
    EXPECT_EQ(u.intWork, 44);
    EXPECT_EQ(u.ptrWork, 13);
    EXPECT_EQ(u.modes, 2);
    EXPECT_LE(u.params, kParamStoreSize);
}

// The constants follow the block parameters in the parameter store, and the
// few that derive from the model's sizes agree with them.
TEST_F(ModelAssemblyTest, InlineConstantsFollowTheBlockParameters) {
    const ModelConstants& c = Constants();
    const BlockRecord* last = ModelBlock(kBlockCount - 1);
    const ParamMatrix& lastParam = last->params[last->paramCount - 1];
    // The end of the last block parameter is where the first constant starts. Further down, one
    // past decibelFactor must be the end of the used store, which makes it the last constant.
    EXPECT_EQ(c.overloadWindow, lastParam.Values() + static_cast<size_t>(lastParam.Rows() * lastParam.Cols()));
    const double* store = ModelBlock(0)->params[0].raw;
    EXPECT_EQ(c.decibelFactor + 1, store + ModelStoreUsage().params);

    EXPECT_NEAR(*c.clockGain * 22050.0, 1.0, 1e-15);  // seconds per sample
    EXPECT_EQ(*c.shortTermFloor, std::numeric_limits<double>::epsilon());
    EXPECT_EQ(*c.pastFloor, std::numeric_limits<double>::epsilon());
    EXPECT_EQ(c.levelBufferSettings[0], kHourlyFrame);
    // The scale is one over the number of samples in an hourly frame, 1 / (9690 * 8192) = 1 /
    // 79380480.
    EXPECT_NEAR(*c.levelScale * kHourlyFrame * kFrameSize, 1.0, 1e-12);
    EXPECT_EQ(*c.decibelFactor, 10.0);
}

// RegisterModel starts from zero every time and binds the same storage.
TEST_F(ModelAssemblyTest, RegisterModelRebuildsFromZero) {
    // The address is kept as a pointer to show that the storage stays put, while the path is
    // copied, since its text is rebuilt.
    const double* out7 = BlockOutput(7);
    const std::string path40 = ModelBlock(40)->path;
    // Leaves a mark in several places: a block output, an inline signal, the model's work and mode
    // storage, a block's state, and the root's status fields. Each mark must be gone after the
    // second registration.
    BlockOutput(7)[5] = 3.0;
    Signals().bandPower[7] = 4.0;
    OwnState().levelBuffer[11] = 5.0;
    OwnState().modes[1] = 1;
    ModelBlock(6)->discState[3] = 6.0;
    root->errorStatus = "stale";
    root->modelInfo->stopRequested = 1;

    ModelRecord* again = RegisterModel();
    InitModelSizes();
    InitModelSampleTimes();
    EXPECT_EQ(again, root);
    EXPECT_EQ(BlockOutput(7), out7);
    EXPECT_EQ(ModelBlock(40)->path, path40);
    EXPECT_EQ(BlockOutput(7)[5], 0.0);
    EXPECT_EQ(Signals().bandPower[7], 0.0);
    EXPECT_EQ(OwnState().levelBuffer[11], 0.0);
    EXPECT_EQ(OwnState().modes[1], 0);
    EXPECT_EQ(ModelBlock(6)->discState[3], 0.0);
    EXPECT_EQ(root->errorStatus, nullptr);
    EXPECT_EQ(root->modelInfo->stopRequested, 0);
    // The usage counters restart as well. If they ran on, a second registration would report
    // 188520 states.
    EXPECT_EQ(ModelStoreUsage().discState, 94260);
}

}  // namespace
}  // namespace qv
