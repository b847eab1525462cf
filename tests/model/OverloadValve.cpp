// The Overload Check Valve, driven on an extended pulse of our choosing.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "model/DetectorModel.h"
#include "model/SignalChain.h"
#include "tests/model/ChainRig.h"

namespace qv {
namespace {

using namespace qv::test;

class ValveDrive : public ::testing::Test {
protected:
    ValveDrive() : rig_(std::vector<int16_t>(16, 0)) {}

    struct Trace {
        std::vector<double> edge, gate;
    };

    Trace Run(int steps, const std::function<bool(long)>& pulse) {
        Trace t;
        const ModelSignals& s = Signals();
        for (int k = 0; k < steps; ++k) {
            const long base = static_cast<long>(k) * kN;
            chain::ClockOutputs(0);
            for (int i = 0; i < kN; ++i) s.extendedPulse[i] = pulse(base + i) ? 1.0 : 0.0;
            chain::ValveOutputs(0);
            chain::ValveUpdate(0);
            chain::ClockUpdate(0);
            t.edge.insert(t.edge.end(), s.triggerEdge, s.triggerEdge + kN);
            t.gate.insert(t.gate.end(), s.clipGate, s.clipGate + kN);
        }
        return t;
    }

    static double Clock(long n) { return 4.53514739229025e-05 * static_cast<double>(463051 + n); }

    Rig rig_;
};

TEST_F(ValveDrive, PulseAtTheFirstSampleIsAnEdge) {
    const Trace t = Run(1, [](long n) { return n < 50; });
    EXPECT_EQ(t.edge[0], 1.0);
    EXPECT_EQ(std::count(t.edge.begin(), t.edge.end(), 1.0), 1);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(t.gate[i], 1.0) << i;
}

TEST_F(ValveDrive, LetsTwentyFourEdgesThroughInTwentySeconds) {
    // 25 pulses of 1000 samples every 0.4 s, then a long pulse that starts
    // just before the second edge is 20 s old.
    const long spacing = 8820, width = 1000, first = 100;
    auto start = [&](int j) { return first + j * spacing; };
    const long lateStart = start(1) + 441000 - 500;
    const long lateEnd = lateStart + 2000;
    auto pulse = [&](long n) {
        if (n >= lateStart && n < lateEnd) return true;
        if (n < first || n >= start(25)) return false;
        return (n - first) % spacing < width;
    };
    const int steps = static_cast<int>(lateEnd / kN) + 1;
    const Trace t = Run(steps, pulse);

    for (int j = 0; j < 24; ++j) {
        for (long n = start(j); n < start(j) + width; ++n) ASSERT_EQ(t.gate[n], 1.0) << j << " " << n;
    }
    for (long n = start(24); n < start(24) + width; ++n) ASSERT_EQ(t.gate[n], 0.0) << n;  // the 25th
    EXPECT_EQ(std::count(t.edge.begin(), t.edge.end(), 1.0), 26);

    // The 26th edge compares with the 2nd: the gate opens in the middle of
    // the pulse, at the first sample more than 20 s after that edge.
    long opens = lateStart;
    while (!(20.0 < Clock(opens) - Clock(start(1)))) ++opens;
    ASSERT_GT(opens, lateStart);
    ASSERT_LT(opens, lateEnd);
    for (long n = lateStart; n < lateEnd; ++n) ASSERT_EQ(t.gate[n], n >= opens ? 1.0 : 0.0) << n;
}

}  // namespace
}  // namespace qv
