/*
 * Drives the flip-flop block through its slots and compares its 0/1 output sample by sample with
 * expected pulses. Input port 0 carries reset and port 1 carries set. Outputs shapes a frame from
 * the committed state in discState and leaves the result in realWork and intWork, which Update
 * then commits, so InitConditions comes first and Outputs precedes Update in each frame. The same
 * signals are split into different frame lengths and two channel layouts to show that pulses do
 * not depend on the split.
 */
#include "blocks/dsp/PulseLimitedFlipFlop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "block/NonFinite.h"
#include "tests/support/ShapeTest.h"
#include "tests/support/TestBlock.h"

namespace qv::test {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets up the non-finite values before each test, since the cases pass infinity and NaN as limits,
// initial state and input samples.
class PulseLimitedFlipFlopTest : public ::testing::Test {
protected:
    void SetUp() override { InitNonFinite(); }
};

struct Span {
    int from, to;  // samples [from, to)
};

// Starts from all zeros and overwrites each span in turn, so an empty span list gives an input
// that is inactive throughout. Callers keep 0 <= from <= to <= len, because the fill does not
// check the bounds.
std::vector<double> Signal(int len, const std::vector<Span>& spans, double value) {
    std::vector<double> s(static_cast<size_t>(len), 0.0);
    for (const Span& sp : spans) std::fill(s.begin() + sp.from, s.begin() + sp.to, value);
    return s;
}

// Widths count samples but are doubles, as they go to the block as parameters and may be infinite.
// A maxW of 0 or of either infinity means no maximum.
struct Limits {
    double initial, minW, maxW;
};

// One channel through frames of `frame` samples, Outputs then Update each, as
// the model steps it.
std::vector<double> RunOneChannel(const Limits& lim, const std::vector<double>& reset, const std::vector<double>& set,
                                  int frame) {
    // The parameter order is frame length, initial state, minimum width, maximum width, channel
    // count and layout flag.
    TestBlock b(RegisterPulseLimitedFlipFlop,
                {Scalar(frame), Scalar(lim.initial), Scalar(lim.minW), Scalar(lim.maxW), Scalar(1), Scalar(0)},
                {frame, frame}, {frame});
    return RunFrames(b, reset, set, frame, true);
}

TEST_F(PulseLimitedFlipFlopTest, InstallsItsSlots) {
    EXPECT_EQ(InstalledSlots(RegisterPulseLimitedFlipFlop),
              "InitSizes InitSampleTimes InitConditions Outputs Update Terminate");
}

struct Case {
    const char* name;
    Limits lim;
    int len;
    std::vector<Span> set;
    double setValue;
    std::vector<Span> reset;
    double resetValue;
    // Expected level at sample i, counted from the start of the whole run and not of a frame, so
    // one rule serves every frame length.
    bool (*high)(int i);
};

// Every case runs as one frame, in frames of 8 and in frames of 1 sample, so
// the state must carry over through Update to give the same pulses.
TEST_F(PulseLimitedFlipFlopTest, ShapesPulsesAcrossFrames) {
    // With maxW 3 and set held, samples 0 to 2 are high, 3 is low and 4 starts a new pulse, hence
    // i % 4 != 3. With minW 3, a one-sample reset at 1 ends the pulse only at sample 3, although
    // reset is inactive again by then. An initial 1 counts as one sample already spent, so maxW 3
    // leaves just samples 0 and 1 high.
    const Case cases[] = {
        {"maxW 3, set held: 3 on, 1 off", {0, 0, 3}, 40, {{0, 40}}, 1, {}, 1, [](int i) { return i % 4 != 3; }},
        {"minW 3 stretches an early reset", {0, 3, 0}, 16, {{0, 1}}, 1, {{1, 2}}, 1, [](int i) { return i < 3; }},
        {"model widths, set 0..99", {0, 2205, 8820}, 10000, {{0, 100}}, 1, {}, 1, [](int i) { return i < 8820; }},
        {"model widths, set 0, reset 10", {0, 2205, 8820}, 10000, {{0, 1}}, 1, {{10, 11}}, 1,
         [](int i) { return i < 2205; }},
        {"+inf maxW: no maximum", {0, 0, kInf}, 40, {{0, 1}}, 1, {}, 1, [](int) { return true; }},
        {"-inf maxW: no maximum", {0, 0, -kInf}, 40, {{0, 1}}, 1, {}, 1, [](int) { return true; }},
        {"maxW 0 with minW: no maximum", {0, 2, 0}, 40, {{0, 1}}, 1, {}, 1, [](int) { return true; }},
        {"initial 1 holds without limits", {1, 0, 0}, 16, {}, 1, {}, 1, [](int) { return true; }},
        {"initial 1 starts the count at 1", {1, 0, 3}, 16, {}, 1, {}, 1, [](int i) { return i < 2; }},
        {"initial NaN counts as 0", {kNaN, 0, 0}, 16, {}, 1, {}, 1, [](int) { return false; }},
        {"reset wins over set", {0, 0, 0}, 16, {{0, 1}, {5, 6}}, 1, {{5, 6}}, 1, [](int i) { return i < 5; }},
        {"negative set value is active", {0, 0, 0}, 16, {{2, 3}}, -0.5, {}, 1, [](int i) { return i >= 2; }},
        {"NaN set is inactive", {0, 0, 0}, 16, {{0, 16}}, kNaN, {}, 1, [](int) { return false; }},
        {"NaN reset is inactive", {0, 2, 5}, 16, {{0, 1}}, 1, {{1, 16}}, kNaN, [](int i) { return i < 5; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reset = Signal(c.len, c.reset, c.resetValue);
        const auto set = Signal(c.len, c.set, c.setValue);
        std::vector<double> want(static_cast<size_t>(c.len));
        for (int i = 0; i < c.len; ++i) want[i] = c.high(i) ? 1.0 : 0.0;
        // The lengths in the table (16, 40 and 10000) are multiples of 8, so frames of 8 cover
        // each run exactly.
        for (int frame : {c.len, 8, 1}) {
            EXPECT_EQ(FirstMismatch(RunOneChannel(c.lim, reset, set, frame), want), -1) << "frames of " << frame;
        }
    }
}

TEST_F(PulseLimitedFlipFlopTest, OutputsWorksOnACopyThatUpdateCommits) {
    TestBlock b(RegisterPulseLimitedFlipFlop, {Scalar(8), Scalar(0), Scalar(0), Scalar(3), Scalar(1), Scalar(0)},
                {8, 8}, {8});
    b.InitConditions();
    b.inputs[1][7] = 1.0;  // set at the last sample only
    const std::vector<double> want = {0, 0, 0, 0, 0, 0, 0, 1};
    // A second Outputs call without an Update must start from the same committed state. If the
    // first call had changed discState, the count would run on and the output could differ.
    for (int call = 0; call < 2; ++call) {
        b.Outputs();
        EXPECT_EQ(FirstMismatch(b.outputs[0], want), -1);
        EXPECT_EQ(b.discState, (std::vector<double>{0, 0}));
    }
    // The copies already hold the end of the frame: output high, with one sample of the pulse
    // counted.
    EXPECT_EQ(b.realWork[0], 1.0);
    EXPECT_EQ(b.intWork[0], 1);
    b.Update();
    EXPECT_EQ(b.discState, (std::vector<double>{1, 1}));

    // The pulse runs on into the next frame and stops after 3 samples.
    b.inputs[1][7] = 0.0;
    // The committed count of 1 leaves two of the three samples, so the output is high at samples 0
    // and 1 and the state ends at zero.
    b.Step();
    EXPECT_EQ(FirstMismatch(b.outputs[0], {1, 1, 0, 0, 0, 0, 0, 0}), -1);
    EXPECT_EQ(b.discState, (std::vector<double>{0, 0}));
}

TEST_F(PulseLimitedFlipFlopTest, TwoChannelsMatchSingleChannelRunsInBothLayouts) {
    // Channel 0 is set at sample 12 with a maximum of 5, so its pulse covers 12 to 16 and crosses
    // the frame boundary at 16. The channels get different signals so that mixed-up state or
    // indexing shows.
    const int n = 16, frames = 2, len = n * frames;
    const Limits lim{0, 3, 5};
    const std::vector<double> reset[2] = {Signal(len, {{1, 2}}, 1), Signal(len, {{20, 21}}, 1)};
    const std::vector<double> set[2] = {Signal(len, {{0, 1}, {12, 13}}, 1), Signal(len, {{4, 32}}, 1)};
    const std::vector<double> want[2] = {RunOneChannel(lim, reset[0], set[0], n),
                                         RunOneChannel(lim, reset[1], set[1], n)};

    for (int contiguous : {0, 1}) {
        SCOPED_TRACE(contiguous ? "channel-contiguous" : "interleaved");
        TestBlock b(RegisterPulseLimitedFlipFlop,
                    {Scalar(n), Scalar(lim.initial), Scalar(lim.minW), Scalar(lim.maxW), Scalar(2), Scalar(contiguous)},
                    {2 * n, 2 * n}, {2 * n});
        // Two discrete states per channel, an output and a count, and one working copy of each.
        EXPECT_EQ(b.rec.discStateCount, 4);
        EXPECT_EQ(b.rec.intWorkCount, 2);
        EXPECT_EQ(b.rec.realWorkCount, 2);
        b.InitConditions();
        // Maps a sample and channel to a port index. For i = 3, ch = 1 and n = 16 this gives 19
        // when contiguous and 7 when interleaved.
        auto at = [&](int i, int ch) { return static_cast<size_t>(contiguous ? ch * n + i : i * 2 + ch); };
        std::vector<double> got[2];
        for (int f = 0; f < frames; ++f) {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i) {
                    b.inputs[0][at(i, ch)] = reset[ch][f * n + i];
                    b.inputs[1][at(i, ch)] = set[ch][f * n + i];
                }
            b.Step();
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i) got[ch].push_back(b.outputs[0][at(i, ch)]);
        }
        EXPECT_EQ(FirstMismatch(got[0], want[0]), -1);
        EXPECT_EQ(FirstMismatch(got[1], want[1]), -1);
    }
}

struct RefusalCase {
    const char* name;
    double n, c;
    std::vector<int> inWidths, outWidths;
    const char* error;
};

// The initial state is 1 and the inputs are all 1.0, so a block that ran despite the refusal could
// show up in the state or the output. Step is called after the refusal on purpose: it must leave
// both alone.
TEST_F(PulseLimitedFlipFlopTest, RefusesSizesOutsideItsPortsAndWritesNothing) {
    const char* kFit = "Pulse Limited Flip Flop frame does not fit its ports";
    const RefusalCase cases[] = {
        {"N = 0", 0, 1, {8, 8}, {8}, "Pulse Limited Flip Flop frame length out of range"},
        {"C = 0", 8, 0, {8, 8}, {8}, "Pulse Limited Flip Flop channel count out of range"},
        {"negative C", 8, -2, {8, 8}, {8}, "Pulse Limited Flip Flop channel count out of range"},
        {"two channels on one-channel ports", 8, 2, {8, 8}, {8}, kFit},
        {"set input narrower than the frame", 8, 1, {8, 4}, {8}, kFit},
        {"output narrower than the frame", 8, 1, {8, 8}, {4}, kFit},
        {"only one input bound", 8, 1, {8}, {8}, kFit},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestBlock b(RegisterPulseLimitedFlipFlop, {Scalar(c.n), Scalar(1), Scalar(0), Scalar(0), Scalar(c.c), Scalar(1)},
                    c.inWidths, c.outWidths);
        FillAll(b.inputs, 1.0);
        FillAll(b.outputs, kUntouched);
        // ASSERT leaves the whole test at the first wrong message, so later cases do not run.
        ASSERT_EQ(StartRefusal(b), c.error);
        b.Step();
        ExpectAllHold(b.outputs, kUntouched);
        for (double v : b.discState) EXPECT_EQ(v, 0.0);
    }
}

}  // namespace
}  // namespace qv::test
