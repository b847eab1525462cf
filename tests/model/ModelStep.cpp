// The detector model stepped as the executive steps it: order, Select
// Channel, rates, stop request, and the clip feed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "model/DetectorModel.h"
#include "model/SignalChain.h"
#include "tests/model/ChainRig.h"

namespace qv {
namespace {

using namespace qv::test;
namespace fs = std::filesystem;

TEST(ModelStepTest, SilentStartRunsEveryRateOnce) {
    Rig rig(std::vector<int16_t>(100, 0));
    ModelDriver& d = rig.driver;
    ASSERT_EQ(d.Error(), nullptr);
    const ModelSignals& s = Signals();

    d.Step();
    ASSERT_EQ(d.Error(), nullptr);
    // Select Channel: the Deinterleave branch switched on, pass-through never.
    EXPECT_EQ(OwnState().modes[0], 1);
    EXPECT_EQ(OwnState().modes[1], 0);
    EXPECT_EQ(*s.channelSelector, 0.0);
    EXPECT_EQ(*s.deinterleaveEnable, 1.0);
    EXPECT_EQ(*s.overloadWindow, 20.0);
    // The hourly level of the first step comes from the empty buffer.
    EXPECT_EQ(*s.hourlyLevelDb, -INFINITY);
    EXPECT_EQ(*BlockOutput(blk::kFileExist), 0.0);
    EXPECT_EQ(d.root->modelInfo->stopRequested, 0);

    // Silence: the floors keep both quotients finite, no flag is set, and
    // the hold-off resets the flip-flop throughout.
    for (int i = 0; i < kN; ++i) {
        ASSERT_EQ(s.bandPower[i], 0.0) << i;
        ASSERT_EQ(s.shortTermEnergy[i], kFloor) << i;
        ASSERT_EQ(s.pastEnergy[i], i < 441 ? kFloor : 2 * kFloor) << i;  // the delay starts at 0
        ASSERT_EQ(s.dropFlag[i], 0.0) << i;
        ASSERT_EQ(s.riseFlag[i], 0.0) << i;
        ASSERT_EQ(s.holdOff[i], 1.0) << i;
        ASSERT_EQ(s.flipFlopReset[i], 1.0) << i;
        ASSERT_EQ(s.recognised[i], 0.0) << i;  // both band energies 0: NaN ratio
        ASSERT_EQ(s.extendedPulse[i], 0.0) << i;
        ASSERT_EQ(s.clipGate[i], 0.0) << i;
    }
    EXPECT_TRUE(std::isnan(s.bandRatio[0]));
    EXPECT_NEAR(s.clockSeconds[0], 21.0000453514739, 1e-12);
    EXPECT_EQ(s.clockSeconds[kN - 1], 4.53514739229025e-05 * (463051 + kN - 1));

    // The hold-off ends after 9830 samples, in the second frame.
    d.Step();
    for (int i = 0; i < kN; ++i) ASSERT_EQ(s.holdOff[i], kN + i < 9830 ? 1.0 : 0.0) << i;
    EXPECT_EQ(OwnState().modes[0], 1);
    EXPECT_EQ(OwnState().modes[1], 0);

    // To Log File wrote the first line, in the model's log directory.
    const std::string log = test::ReadText(rig.scratch.Dir() / "temp" / "Calls" / "LogZera.txt");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST(ModelStepTest, StopFileIsSeenAtStopFileRateSteps) {
    Rig rig(std::vector<int16_t>(100, 0));
    ModelDriver& d = rig.driver;
    d.Step();  // step 0: no stop file yet
    EXPECT_EQ(d.root->modelInfo->stopRequested, 0);
    test::WriteText(rig.scratch.Dir() / "stop.txt", "");
    d.Step();  // 1
    d.Step();  // 2
    EXPECT_EQ(d.root->modelInfo->stopRequested, 0);
    d.Step();  // 3: rate 1 due
    EXPECT_EQ(*BlockOutput(blk::kFileExist), 1.0);
    EXPECT_EQ(d.root->modelInfo->stopRequested, 1);
}

TEST(ModelStepTest, StopFileBeforeTheRunEndsItAfterTheFirstStep) {
    Rig rig(std::vector<int16_t>(100, 0));
    test::WriteText(rig.scratch.Dir() / "stop.txt", "");
    rig.driver.Step();
    EXPECT_EQ(rig.driver.root->modelInfo->stopRequested, 1);
}

// channelFrame is the recording; the clip feed sees it 15000 samples late,
// and both clip windows end with the current frame.
TEST(ModelStepTest, ChannelFrameAndClipFeed) {
    // The window as it is when Clip & Save reads it; the program leaves it
    // unwritten in steps with no gate set near the new rows.
    chain::SetClipWindowsAlwaysWritten(true);
    struct Restore {
        ~Restore() { chain::SetClipWindowsAlwaysWritten(false); }
    } restore;
    const std::vector<int16_t> rec = test::Noise(3 * kN, 7);
    Rig rig(rec);
    const std::vector<double> x = ToDoubles(rec, 4 * kN);
    for (int k = 0; k < 4; ++k) {
        rig.driver.Step();
        const double* frame = Signals().channelFrame;
        const double* delayed = BlockOutput(blk::kAudioDelay);
        const double* window = BlockOutput(blk::kAudioFifo);
        for (int i = 0; i < kN; ++i) {
            const int n = k * kN + i;
            ASSERT_EQ(frame[i], x[n]) << n;
            ASSERT_EQ(delayed[i], n >= 15000 ? x[n - 15000] : 0.0) << n;
        }
        for (int j = 0; j < 4 * kN; ++j) {
            const int n = (k - 3) * kN + j - 15000;  // stream position of window row j
            ASSERT_EQ(window[j], n >= 0 ? x[n] : 0.0) << k << " " << j;
        }
    }
}

// Gate runs placed at the edges the windows have: one that ends with the
// last old row (its clip is written one step later, from older rows only),
// one inside the new rows, one open at the end. Leaving the windows
// unwritten where Clip & Save does not read them must give the same clips.
TEST(ModelStepTest, ClipsAreTheSameWithWindowsWrittenOnlyWhenRead) {
    auto clips = [](bool always) {
        chain::SetClipWindowsAlwaysWritten(always);
        std::map<std::string, std::string> out;
        {
            Rig rig(test::Noise(6 * kN, 3));
            const std::vector<std::pair<int, int>> runs[] = {
                {}, {{kN - 100, kN}}, {}, {{10, 20}, {kN - 5, kN}}, {{0, 3}}, {}};
            for (const auto& step : runs) {
                double* gate = Signals().clipGate;
                std::fill(gate, gate + kN, 0.0);
                for (auto [from, to] : step) std::fill(gate + from, gate + to, 1.0);
                chain::ClipFeedOutputs(0);
                chain::ClipFeedUpdate(0);
            }
            for (const auto& e : fs::directory_iterator(rig.scratch.Dir() / "temp" / "Calls")) {
                std::ifstream in(e.path(), std::ios::binary);
                out[e.path().filename().string()] =
                    std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            }
        }
        chain::SetClipWindowsAlwaysWritten(false);
        return out;
    };
    const auto eager = clips(true);
    EXPECT_EQ(eager.size(), 3u);
    EXPECT_EQ(clips(false), eager);
}

}  // namespace
}  // namespace qv
