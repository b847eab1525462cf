// When a run past its recording's end may stop: once the model says it has
// settled, nothing it writes about the recording may follow, however long
// the run goes on; and it must settle soon after a quiet end, or the test of
// it is worth nothing to the host that asks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "model/DetectorFacts.h"
#include "model/DetectorModel.h"
#include "model/SignalChain.h"
#include "platform/HostHooks.h"
#include "platform/RoundedMath.h"
#include "tests/model/ChainRig.h"

namespace qv {
namespace {

using namespace qv::test;
namespace fs = std::filesystem;

constexpr double kPi = 3.141592653589793;

int64_t Samples(double seconds) { return static_cast<int64_t>(std::llround(seconds * kSampleRate)); }

// A call of the detector's kind: a 4750 Hz carrier fully modulated at
// 67.5 Hz under 10 ms raised-cosine ramps, added at t0 for len seconds (cut
// by the recording's end).
void AddCall(std::vector<int16_t>& s, double t0, double len, double amplitude = 0.5) {
    const int64_t first = Samples(t0), n = Samples(len), ramp = Samples(0.01);
    for (int64_t i = 0; i < n && first + i < static_cast<int64_t>(s.size()); ++i) {
        const double t = i / kSampleRate;
        double env = 1.0;
        if (i < ramp) env = 0.5 - 0.5 * rounded::Cos(kPi * i / ramp);
        if (n - 1 - i < ramp) env = 0.5 - 0.5 * rounded::Cos(kPi * (n - 1 - i) / ramp);
        const double am = 0.5 - 0.5 * rounded::Cos(2 * kPi * 67.5 * t);
        const double v = amplitude * env * am * rounded::Sin(2 * kPi * 4750.0 * t);
        auto& at = s[static_cast<size_t>(first + i)];
        at = static_cast<int16_t>(std::clamp<long>(std::lround(32767.0 * v) + at, -32768, 32767));
    }
}

struct EndCase {
    std::string name;
    std::vector<int16_t> samples;
    int settlesWithin = 1;  // frames after the one with the last sample
};

std::vector<EndCase> Cases() {
    std::vector<EndCase> cases;
    cases.push_back({"silence", std::vector<int16_t>(Samples(1.0), 0)});
    cases.push_back({"quiet noise", Noise(Samples(3.0), 3, 300)});
    cases.push_back({"loud noise to the last sample", Noise(Samples(2.0), 5, 20000)});
    {
        std::vector<int16_t> s(Samples(2.0), 0);
        s.back() = 32767;
        cases.push_back({"a click on the last sample", s});
    }
    // A burst in the band just before an end on a frame boundary: out of the
    // band-pass FIFO a frame later, but still in the energy's delay.
    {
        std::vector<int16_t> s(3 * kN, 0);
        AddCall(s, (3 * kN - Samples(0.05)) / kSampleRate, 0.05, 0.9);
        cases.push_back({"a burst in the band ending on a frame boundary", s, 3});
    }
    // Calls every 1.2 s whose last one begins this long before the end: from
    // well inside the recording to cut off at its start.
    for (double lead : {1.5, 1.0, 0.7, 0.5, 0.4, 0.3, 0.2, 0.1, 0.03}) {
        const double length = 6.0;
        std::vector<int16_t> s = Noise(Samples(length), 11, 300);
        for (double t0 = length - lead; t0 > 0.5; t0 -= 1.2) AddCall(s, t0, 0.25);
        cases.push_back({"last call " + std::to_string(lead) + " s before the end", s, 3});
    }
    // Calls running into one another up to the end; and calls so many that
    // the valve holds the last ones back.
    {
        std::vector<int16_t> s = Noise(Samples(8.0), 13, 300);
        for (double t0 = 0.4; t0 < 8.0; t0 += 0.3) AddCall(s, t0, 0.15);
        cases.push_back({"calls every 0.3 s to the end", s, 3});
    }
    {
        std::vector<int16_t> s = Noise(Samples(24.0), 17, 300);
        for (double t0 = 0.5; t0 < 24.0; t0 += 0.75) AddCall(s, t0, 0.25);
        cases.push_back({"calls every 0.75 s, held back at the end", s, 3});
    }
    return cases;
}

bool AnyActive(const double* v, int n) {
    return std::any_of(v, v + n, [](double x) { return chain::Active(x); });
}

size_t ClipCount(const fs::path& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir / "temp" / "Calls")) n += e.path().extension() == ".wav";
    return n;
}

TEST(SettledInSilence, NothingFollowsAndAQuietEndSettlesSoon) {
    int tailClips = 0;     // clips written after the recording's last frame, over all cases
    int64_t tailHeld = 0;  // and held calls counted then
    for (const EndCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        int64_t held = 0;
        host::SetHeldCallObserver([&](int64_t n) { held += n; });
        Rig rig(c.samples);
        ModelDriver& d = rig.driver;
        const ModelSignals& s = Signals();
        const int64_t samples = static_cast<int64_t>(c.samples.size());
        const int64_t lastReal = (samples - 1) / kN;  // the step that delivers the last sample
        // Well past the host's own bound on the run after the end.
        const int64_t steps = (samples + facts::kClipDelay + 8 * kN) / kN + 4;

        int64_t settledAt = -1;
        size_t clipsAtSettle = 0;
        int64_t heldAtSettle = 0;
        for (int64_t k = 0; k < steps; ++k) {
            const size_t before = ClipCount(rig.scratch.Dir());
            const int64_t heldBefore = held;
            d.Step();
            ASSERT_EQ(d.Error(), nullptr) << "step " << k;
            const size_t after = ClipCount(rig.scratch.Dir());
            if (k > lastReal) {
                tailClips += static_cast<int>(after - before);
                tailHeld += held - heldBefore;
            }
            const bool settled = chain::SettledInSilence();
            if (settledAt < 0) {
                if (settled) {
                    EXPECT_GE(k, lastReal) << "settled before the recording was delivered";
                    settledAt = k;
                    clipsAtSettle = after;
                    heldAtSettle = held;
                }
                continue;
            }
            EXPECT_TRUE(settled) << "step " << k << ": settled at " << settledAt << " and then not";
            EXPECT_FALSE(AnyActive(s.riseFlag, kN)) << "step " << k;
            EXPECT_FALSE(AnyActive(s.flipFlopSet, kN)) << "step " << k;
            EXPECT_FALSE(AnyActive(s.extendedPulse, kN)) << "step " << k;
            EXPECT_FALSE(AnyActive(s.clipGate, kN)) << "step " << k;
            EXPECT_EQ(after, clipsAtSettle) << "a clip written at step " << k << " after settling at " << settledAt;
            EXPECT_EQ(held, heldAtSettle) << "a held call at step " << k << " after settling at " << settledAt;
        }
        host::ClearHooks();
        ASSERT_GE(settledAt, 0) << "never settled";
        // After a quiet end the band-pass FIFO takes a frame to run out; a
        // call at the end, its pulse and its window take longer.
        EXPECT_LE(settledAt - lastReal, c.settlesWithin);
    }
    // Some calls end late enough that their clips are written after the
    // recording, and some late calls are held: the cases test the wait for
    // them, not only quiet ends.
    EXPECT_GT(tailClips, 0);
    EXPECT_GT(tailHeld, 0);
}

// The hourly level line is written whatever the signals do: a run with one
// still due before its final time goes on.
TEST(SettledInSilence, AnHourlyLineStillDueKeepsTheRunGoing) {
    Rig rig(std::vector<int16_t>(100, 0));
    ModelInfo* info = rig.driver.root->modelInfo;
    const double period = kRatePeriods[kFrameRate];
    struct Row {
        int64_t now;
        double finalSteps;  // final time in frame periods; 0: none
        bool ahead;
    };
    const Row rows[] = {
        {5, 20.0, false},     {5, 0.0, true},         {9689, 9689.0, true},  // the executive may reach one more
        {9600, 9650.5, false}, {9600, 9690.0, true}, {9690, 9700.0, false}, {19370, 19379.2, true},
    };
    for (const Row& r : rows) {
        info->rateTime[0] = r.now * period;
        info->finalTime = r.finalSteps * period;
        EXPECT_EQ(chain::LevelLineAhead(), r.ahead) << "now " << r.now << ", final " << r.finalSteps;
    }
}

}  // namespace
}  // namespace qv
