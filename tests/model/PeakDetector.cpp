// The peak detector and the call pulse, driven on a short-term energy of our
// choosing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "model/DetectorModel.h"
#include "model/FilterDesign.h"
#include "model/SignalChain.h"
#include "tests/model/ChainRig.h"

namespace qv {
namespace {

using namespace qv::test;

class PeakDrive : public ::testing::Test {
protected:
    PeakDrive() : rig_(std::vector<int16_t>(16, 0)) {}

    struct Trace {
        std::vector<double> rise, drop, pulse, extended;
    };

    Trace Run(int steps, const std::function<double(long)>& energy,
              const std::function<double(long)>& recognised) {
        Trace t;
        const ModelSignals& s = Signals();
        for (int k = 0; k < steps; ++k) {
            const long base = static_cast<long>(k) * kN;
            for (int i = 0; i < kN; ++i) s.shortTermEnergy[i] = energy(base + i);
            chain::PeakDetectorFirstHalf(0);
            for (int i = 0; i < kN; ++i) s.recognised[i] = recognised(base + i);
            chain::PeakDetectorSecondHalf(0);
            chain::PeakDetectorFirstUpdate(0);
            chain::PeakDetectorSecondUpdate(0);
            t.rise.insert(t.rise.end(), s.riseFlag, s.riseFlag + kN);
            t.drop.insert(t.drop.end(), s.dropFlag, s.dropFlag + kN);
            t.pulse.insert(t.pulse.end(), s.callPulse, s.callPulse + kN);
            t.extended.insert(t.extended.end(), s.extendedPulse, s.extendedPulse + kN);
        }
        return t;
    }

    static long Count(const std::vector<double>& v) { return std::count(v.begin(), v.end(), 1.0); }
    // [first, last] of the samples equal to 1.0, or {-1, -1}.
    static std::pair<long, long> Span(const std::vector<double>& v) {
        auto a = std::find(v.begin(), v.end(), 1.0);
        if (a == v.end()) return {-1, -1};
        auto b = std::find(v.rbegin(), v.rend(), 1.0);
        return {a - v.begin(), static_cast<long>(v.rend() - b) - 1};
    }

    ModelDriver& Driver() { return rig_.driver; }
    Rig rig_;
};

// The delay line starts at zero, so for the first 441 samples of the run
// pastEnergy is the floor alone and any energy counts as a rise.
TEST_F(PeakDrive, StepsOfThreeSetTheFlagsFor441Samples) {
    const long up = 12000, down = 20000;
    const Trace t = Run(4, [&](long n) { return n < up ? 1e-6 : n < down ? 3e-6 : 1e-6; },
                        [](long) { return 0.0; });
    for (long n = 0; n < 441; ++n) ASSERT_EQ(t.rise[n], 1.0) << n;
    const std::vector<double> rise(t.rise.begin() + 441, t.rise.end());
    EXPECT_EQ(Span(rise), (std::pair<long, long>{up - 441, up + 440 - 441}));
    EXPECT_EQ(Count(rise), 441);
    EXPECT_EQ(Span(t.drop), (std::pair<long, long>{down, down + 440}));
    EXPECT_EQ(Count(t.drop), 441);
    EXPECT_EQ(Count(t.pulse), 0);  // never recognised: no pulse
}

TEST_F(PeakDrive, RatioOfExactly22SetsNoFlag) {
    // 4.0 absorbs the floor, and 8.8 / 4.0 is the stored 2.2 exactly.
    const Trace t = Run(4, [](long n) { return n < 12000 ? 4.0 : n < 20000 ? 8.8 : 4.0; },
                        [](long) { return 1.0; });
    EXPECT_EQ(Count(std::vector<double>(t.rise.begin() + 441, t.rise.end())), 0);
    EXPECT_EQ(Count(t.drop), 0);
    EXPECT_EQ(Count(t.pulse), 0);
}

TEST_F(PeakDrive, OneSetSampleGivesAMinimumPulseStretchedBy10000) {
    const long n0 = 20000;
    // Rise by 3 at n0, fall to a ninth 100 samples later; recognised at n0 only.
    const Trace t = Run(4, [&](long n) { return n < n0 ? 1e-6 : n < n0 + 100 ? 3e-6 : 1e-6 / 3; },
                        [&](long n) { return n == n0 ? 1.0 : 0.0; });
    EXPECT_EQ(Span(t.pulse), (std::pair<long, long>{n0, n0 + 2204}));
    EXPECT_EQ(Count(t.pulse), 2205);
    EXPECT_EQ(Span(t.extended), (std::pair<long, long>{n0, n0 + 12204}));
    EXPECT_EQ(Count(t.extended), 12205);
}

TEST_F(PeakDrive, NoPulseStartsDuringTheHoldOff) {
    // A rise at 5000, recognised throughout: still inside the first 9830 samples.
    const Trace t = Run(2, [](long n) { return n < 5000 ? 1e-6 : 3e-6; }, [](long) { return 1.0; });
    EXPECT_EQ(Count(t.rise), 441 + 441);
    EXPECT_EQ(Count(t.pulse), 0);
    EXPECT_EQ(Count(t.extended), 0);
}

}  // namespace
}  // namespace qv
