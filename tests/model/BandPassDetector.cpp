// The band-pass detector and the hourly level, against direct convolution,
// sums and logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "model/DetectorModel.h"
#include "model/FilterDesign.h"
#include "model/SignalChain.h"
#include "tests/model/ChainRig.h"
#include "tests/support/BuildKind.h"

namespace qv {
namespace {

using namespace qv::test;

TEST(BandPassTest, BandPowerIsTheSquaredDirectConvolution) {
    const std::vector<int16_t> rec = test::Noise(2 * kN + 3000, 11);
    Rig rig(rec);
    const int steps = 3;
    const std::vector<double> power =
        Record(rig.driver, steps, [] { return Signals().bandPower; }, kN);
    const std::vector<double> x = ToDoubles(rec, steps * kN);
    double h[kDetectorTapCount];
    DetectorTaps(h);
    for (int n = 0; n < steps * kN; ++n) {
        double y = 0.0;
        for (int m = 0; m < kDetectorTapCount && m <= n; ++m) y += h[m] * x[n - m];
        ASSERT_NEAR(power[n], y * y, 1e-13) << n;
    }
}

TEST(BandPassTest, ShortTermEnergyIsTheDelayedMovingAverage) {
    const std::vector<int16_t> rec = test::Noise(3 * kN, 5);
    Rig rig(rec);
    std::vector<double> power, energy, sums;
    for (int k = 0; k < 3; ++k) {
        rig.driver.Step();
        power.insert(power.end(), Signals().bandPower, Signals().bandPower + kN);
        energy.insert(energy.end(), Signals().shortTermEnergy, Signals().shortTermEnergy + kN);
        sums.push_back(*Signals().frameEnergySum);
    }
    for (int n = 0; n < 3 * kN; ++n) {
        if (n < 10000) {
            ASSERT_EQ(energy[n], kFloor) << n;  // the delay holds everything back
            continue;
        }
        double mean = 0.0;
        for (int j = std::max(0, n - 10000 - 1102); j <= n - 10000; ++j) mean += power[j];
        mean /= 1103.0;
        ASSERT_NEAR(energy[n], mean + kFloor, 1e-12) << n;
    }
    // frameEnergySum adds up the moving average of the frame, without floors.
    for (int k = 0; k < 3; ++k) {
        double sum = 0.0;
        for (int i = 0; i < kN; ++i) sum += energy[k * kN + i] - kFloor;
        EXPECT_NEAR(sums[k], sum, 1e-9 * std::max(1.0, std::fabs(sum))) << k;
    }
}

TEST(BandPassTest, PassesTheCallBandAndSuppressesLowTones) {
    struct Case {
        double hz;
        double low, high;  // range of the frame's largest band power
    } cases[] = {{4750, 0.965, 0.980}, {1000, 0.0, 5e-6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        Rig rig(test::Tone(c.hz, 1.0, 2 * kN));
        rig.driver.Step();
        rig.driver.Step();  // the filter has long settled in the second frame
        const double* p = Signals().bandPower;
        const double peak = *std::max_element(p, p + kN);
        EXPECT_GE(peak, c.low);
        EXPECT_LE(peak, c.high);
        EXPECT_GE(*std::min_element(p, p + kN), 0.0);
    }
}

// Hourly level.

// The level buffer and the hourly level on frame sums of our choosing, on the
// model's schedule (read before write, both before the level).
TEST(HourlyLevelTest, EachHourCoversThePrecedingFrames) {
    Rig rig(std::vector<int16_t>(16, 0));
    ModelDriver& d = rig.driver;
    auto value = [](long k) { return k < 9690 ? 1e-3 * (1 + k % 7) : 0.0; };
    std::vector<double> levels;
    for (long k = 0; k <= 2 * 9690; ++k) {
        d.SetHits(k);
        *Signals().frameEnergySum = value(k);
        if (chain::RateDue(kHourlyRate)) chain::LevelBufferRead();
        if (chain::RateDue(kFrameRate)) chain::LevelBufferWrite();
        if (chain::RateDue(kHourlyRate)) {
            chain::HourlyLevel();
            levels.push_back(*Signals().hourlyLevelDb);
        }
    }
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0], -INFINITY);  // the buffer's initial zeros
    double sum = 0.0;
    for (long k = 0; k < 9690; ++k) sum += value(k);
    EXPECT_NEAR(levels[1], 10.0 * std::log10(1.259755546955624e-08 * sum), 1e-12);
    EXPECT_EQ(levels[2], -INFINITY);  // a silent hour
}

TEST(HourlyLevelTest, ConstantEnergyGivesItsLevel) {
    Rig rig(std::vector<int16_t>(16, 0));
    ModelDriver& d = rig.driver;
    const double c = 2.5e-4;  // Integrate output, the same at every sample
    for (long k = 0; k <= 9690; ++k) {
        d.SetHits(k);
        *Signals().frameEnergySum = c * kN;
        if (chain::RateDue(kHourlyRate)) chain::LevelBufferRead();
        chain::LevelBufferWrite();
        if (chain::RateDue(kHourlyRate)) chain::HourlyLevel();
    }
    EXPECT_NEAR(*Signals().hourlyLevelDb, 10.0 * std::log10(c), 1e-9);
}

// A whole hour of the full model: long, so only in an optimised build
// without sanitizers.
TEST(HourlyLevelTest, FullModelHour) {
    if (!kOptimized || kSanitized) GTEST_SKIP() << "needs an optimised build without sanitizers";
    Rig rig(test::Tone(4750, 0.5, 3 * kN));
    ModelDriver& d = rig.driver;
    double total = 0.0;
    for (long k = 0; k < 9690; ++k) {
        d.Step();
        ASSERT_EQ(d.Error(), nullptr);
        const double* mean = BlockOutput(blk::kEnergyIntegrate);
        double frame = 0.0;
        for (int i = 0; i < kN; ++i) frame += mean[i];
        total += frame;
    }
    d.Step();  // step 9690: the hourly rate again
    EXPECT_NEAR(*Signals().hourlyLevelDb, 10.0 * std::log10(1.259755546955624e-08 * total), 1e-9);
    EXPECT_TRUE(std::isfinite(*Signals().hourlyLevelDb));
    const std::string log = test::ReadText(rig.scratch.Dir() / "temp" / "Calls" / "LogZera.txt");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

}  // namespace
}  // namespace qv
