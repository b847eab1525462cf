#include "blocks/dsp/Counter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/ShapeTest.h"
#include "tests/support/TestBlock.h"

namespace qv {
namespace {

using test::Param;
using test::Scalar;
using test::TestBlock;

constexpr double kFramePeriod = 0.3715192743764172;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Config {
    double n = 8192;
    double step = 0, reset = 0, load = 0;
    double down = 0;
    double loadValue = 0;
    double limited = 0, limit = 0;
    double initial = 0;
    double channels = 1;
    double layout = 0;
    double period = -1.0;

    std::vector<Param> Params() const {
        return {Scalar(n),       Scalar(step),    Scalar(reset),    Scalar(load),
                Scalar(down),    Scalar(loadValue), Scalar(limited), Scalar(limit),
                Scalar(initial), Scalar(channels), Scalar(layout),  Scalar(period)};
    }
};

// The three instances of the model.
Config SampleClock() {
    Config k;
    k.initial = 463050;
    k.layout = 1;
    k.period = kFramePeriod;
    return k;
}

Config Countdown() {
    Config k;
    k.down = 1;
    k.limited = 1;
    k.limit = 0;
    k.initial = 9830.4;
    k.layout = 1;
    k.period = kFramePeriod;
    return k;
}

Config PulseStretcher() {
    Config k;
    k.load = 1;
    k.down = 1;
    k.loadValue = 10001;
    k.limited = 1;
    k.limit = 0;
    return k;
}

std::vector<int> Ports(int count, int width) { return std::vector<int>(static_cast<size_t>(count), width); }

TEST(Counter, SampleClockCountsAcrossFrames) {
    TestBlock b(RegisterCounter, SampleClock().Params(), {}, {8192});
    EXPECT_EQ(b.rec.inputCount, 0);
    EXPECT_EQ(b.rec.samplePeriods[0], kFramePeriod);
    EXPECT_EQ(b.rec.sampleOffsets[0], 0.0);
    b.InitConditions();
    ASSERT_EQ(b.Error(), nullptr);
    b.Outputs();
    b.Outputs();  // the committed count only moves in Update
    for (int i = 0; i < 8192; ++i) ASSERT_EQ(b.outputs[0][i], 463051.0 + i) << i;
    b.Update();
    b.Step();
    EXPECT_EQ(b.outputs[0][0], 471243.0);
    EXPECT_EQ(b.outputs[0][8191], 479434.0);
}

// Every step of 1 below 2^52 is exact, so the count after k samples is
// 9830.4 - k exactly; 0.4 is still above the threshold 1e-12, so the count
// ends one step lower and stays there.
TEST(Counter, CountdownStopsOneStepPastZero) {
    TestBlock b(RegisterCounter, Countdown().Params(), {}, {8192});
    b.InitConditions();
    std::vector<double> run;
    for (int t = 0; t < 3; ++t) {
        b.Step();
        run.insert(run.end(), b.outputs[0].begin(), b.outputs[0].end());
    }
    for (int k = 0; k < 9831; ++k) ASSERT_EQ(run[k], 9830.4 - (k + 1.0)) << k;
    EXPECT_NEAR(run[9829], 0.4, 1e-9);
    const double last = 9830.4 - 9831.0;
    EXPECT_NEAR(last, -0.6, 1e-9);
    for (size_t k = 9830; k < run.size(); ++k) ASSERT_EQ(run[k], last) << k;
}

TEST(Counter, PulseStretcherRetriggers) {
    TestBlock b(RegisterCounter, PulseStretcher().Params(), {8192}, {8192});
    ASSERT_EQ(b.rec.inputCount, 1);
    b.InitConditions();
    // Load samples: one in the first frame, one long after the count ran
    // out, one while it is still running, and one at a frame boundary.
    const std::vector<int64_t> loads = {100, 20000, 25000, 8192 * 4};
    const int frames = 6;
    int64_t last = -1;
    size_t next = 0;
    int64_t mismatches = 0;
    for (int t = 0; t < frames; ++t) {
        for (int i = 0; i < 8192; ++i) {
            const int64_t s = int64_t{t} * 8192 + i;
            b.inputs[0][i] = (next < loads.size() && loads[next] == s) ? 1.0 : 0.0;
            if (b.inputs[0][i] != 0.0) ++next;
        }
        b.Step();
        for (int i = 0; i < 8192; ++i) {
            const int64_t s = int64_t{t} * 8192 + i;
            if (b.inputs[0][i] != 0.0) last = s;
            const double want = last < 0 ? 0.0 : static_cast<double>(std::max<int64_t>(0, 10001 - (s - last)));
            if (b.outputs[0][i] != want) ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Counter, LimitAndDirectionSequences) {
    struct Case {
        const char* name;
        Config cfg;
        double stepValue;  // used when cfg.step is on
        std::vector<double> want;
    };
    auto make = [](double step, double down, double limited, double limit, double initial) {
        Config k;
        k.n = 6;
        k.step = step;
        k.down = down;
        k.limited = limited;
        k.limit = limit;
        k.initial = initial;
        return k;
    };
    const Case cases[] = {
        {"up", make(0, 0, 0, 0, 0), 0, {1, 2, 3, 4, 5, 6}},
        {"down", make(0, 1, 0, 0, 0), 0, {-1, -2, -3, -4, -5, -6}},
        {"up to limit", make(0, 0, 1, 3, 0), 0, {1, 2, 3, 3, 3, 3}},
        {"down to limit", make(0, 1, 1, 3, 6), 0, {5, 4, 3, 3, 3, 3}},
        {"start beyond limit", make(0, 0, 1, 5, 10), 0, {10, 10, 10, 10, 10, 10}},
        {"step overshoots limit", make(1, 0, 1, 5, 0), 2, {2, 4, 6, 6, 6, 6}},
        {"negative step counting down", make(1, 1, 1, 0, 2), -1, {3, 4, 5, 6, 7, 8}},
        {"NaN flags are off", make(kNaN, kNaN, kNaN, 0, 0), 0, {1, 2, 3, 4, 5, 6}},
        {"up from a fraction", make(0, 0, 0, 0, 0.25), 0, {1.25, 2.25, 3.25, 4.25, 5.25, 6.25}},
        {"down through zero", make(0, 1, 0, 0, 3), 0, {2, 1, 0, -1, -2, -3}},
        // Past 2^53 a step of 1 is lost to rounding, as the sum states.
        {"up into 2^53", make(0, 0, 0, 0, 9007199254740989.0), 0,
         {9007199254740990.0, 9007199254740991.0, 9007199254740992.0, 9007199254740992.0, 9007199254740992.0,
          9007199254740992.0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int ports = k.cfg.step == 1 ? 1 : 0;
        TestBlock b(RegisterCounter, k.cfg.Params(), Ports(ports, 6), {6});
        ASSERT_EQ(b.rec.inputCount, ports);
        b.InitConditions();
        ASSERT_EQ(b.Error(), nullptr);
        for (auto& in : b.inputs) in.assign(6, k.stepValue);
        b.Step();
        EXPECT_EQ(b.outputs[0], k.want);
    }
}

// Ports are numbered step, reset, load among those present; reset wins over
// load, load over counting; a NaN control sample is inactive.
TEST(Counter, ControlInputs) {
    struct Case {
        const char* name;
        double step, reset, load;
        std::vector<std::vector<double>> inputs;  // in port order
        std::vector<double> want;
    };
    const double N = kNaN;
    const Case cases[] = {
        {"step, reset, load",
         1, 1, 1,
         {{3, 3, 3, 3, 3, 3, 3, 3}, {0, 0, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 1, 0, 0}},
         {3, 6, 0, 3, 6, 100, 103, 106}},
        {"reset and load: reset is port 0",
         0, 1, 1,
         {{0, 0, 0, 1, 0, 0, 1, 0}, {0, 1, 0, 1, 0, 0, 0, 0}},
         {1, 100, 101, 0, 1, 2, 0, 1}},
        {"NaN control samples are inactive",
         0, 1, 1,
         {{0, N, 0, 0, N, 0, 0, 0}, {0, 0, N, 0, 0, 1, 0, N}},
         {1, 2, 3, 4, 5, 100, 101, 102}},
        {"step and load: load is port 1",
         1, 0, 1,
         {{0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, {0, 0, 0, 1, 0, 0, 0, 0}},
         {0.5, 1, 1.5, 100, 100.5, 101, 101.5, 102}},
        {"negative zero is inactive",
         0, 1, 0,
         {{0, -0.0, 0, 0, 0, 0, 0, 0}},
         {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Config cfg;
        cfg.n = 8;
        cfg.step = k.step;
        cfg.reset = k.reset;
        cfg.load = k.load;
        cfg.loadValue = 100;
        TestBlock b(RegisterCounter, cfg.Params(), Ports(static_cast<int>(k.inputs.size()), 8), {8});
        ASSERT_EQ(b.rec.inputCount, static_cast<int32_t>(k.inputs.size()));
        b.InitConditions();
        ASSERT_EQ(b.Error(), nullptr);
        for (size_t p = 0; p < k.inputs.size(); ++p) b.inputs[p] = k.inputs[p];
        b.Step();
        EXPECT_EQ(b.outputs[0], k.want);
    }
}

// Two channels with different controls give the same per-channel counts in
// both layouts, and each equals a one-channel run of its own.
TEST(Counter, TwoChannelsBothLayouts) {
    const int n = 16;
    Config cfg = PulseStretcher();
    cfg.n = n;
    cfg.loadValue = 5;
    cfg.reset = 1;
    auto loadAt = [](int c, int i) { return (c == 0 && i == 2) || (c == 1 && (i == 0 || i == 9)) ? 1.0 : 0.0; };
    auto resetAt = [](int c, int i) { return c == 0 && i == 4 ? 1.0 : 0.0; };

    std::vector<std::vector<double>> single(2);
    for (int c = 0; c < 2; ++c) {
        TestBlock b(RegisterCounter, cfg.Params(), {n, n}, {n});
        b.InitConditions();
        for (int i = 0; i < n; ++i) {
            b.inputs[0][i] = resetAt(c, i);
            b.inputs[1][i] = loadAt(c, i);
        }
        b.Step();
        single[c] = b.outputs[0];
    }
    EXPECT_EQ(single[0], (std::vector<double>{0, 0, 5, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    for (int layout = 0; layout < 2; ++layout) {
        SCOPED_TRACE("layout=" + std::to_string(layout));
        Config two = cfg;
        two.channels = 2;
        two.layout = layout;
        TestBlock b(RegisterCounter, two.Params(), {2 * n, 2 * n}, {2 * n});
        EXPECT_EQ(b.rec.discStateCount, 2);
        EXPECT_EQ(b.rec.realWorkCount, 2);
        b.InitConditions();
        auto at = [&](int i, int c) { return layout ? c * n + i : i * 2 + c; };
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 2; ++c) {
                b.inputs[0][at(i, c)] = resetAt(c, i);
                b.inputs[1][at(i, c)] = loadAt(c, i);
            }
        b.Step();
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 2; ++c) EXPECT_EQ(b.outputs[0][at(i, c)], single[c][i]) << i << "," << c;
    }
}

// Values the model never uses: refused at start, and no later call reaches
// outside the storage it was given.
TEST(Counter, RefusesUnusableParameters) {
    struct Case {
        const char* name;
        Config cfg;
        std::vector<int> inWidths;
        int outWidth;
    };
    Config noChannels;
    noChannels.n = 8;
    noChannels.channels = 0;
    Config emptyFrame;
    emptyFrame.n = 0;
    Config loadUnbound = PulseStretcher();
    Config narrowInput = PulseStretcher();
    const Case cases[] = {
        {"no channels", noChannels, {}, 8},
        {"empty frame", emptyFrame, {}, 8},
        {"load port not bound", loadUnbound, {}, 8192},
        {"load port narrower than N x C", narrowInput, {100}, 8192},
        {"output narrower than N x C", SampleClock(), {}, 10},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TestBlock b(RegisterCounter, k.cfg.Params(), k.inWidths, {k.outWidth});
        ASSERT_NO_FATAL_FAILURE(test::ExpectRefusedWithPrefix(b, "Counter: "));
        for (auto& in : b.inputs) in.assign(in.size(), 1.0);
        b.Step();
        for (double v : b.outputs[0]) ASSERT_EQ(v, 0.0);
    }
}

}  // namespace
}  // namespace qv
