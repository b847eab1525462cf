/*
 * Checks a shift register that moves only at samples whose gate is on and holds its output in
 * between. With L stages the output is the data taken L - 1 clocks before the latest one, and zero
 * until L clocks have passed. Outputs alone advances the register and leaves it in discState for
 * the next frame, so the tests never call Update. RunOneChannel cuts a stream into frames and
 * joins the outputs; its results also serve as the reference for the two-channel test.
 */
#include "blocks/dsp/GatedShiftRegister.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "tests/support/ShapeTest.h"
#include "tests/support/TestBlock.h"

namespace qv::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(GatedShiftRegisterTest, InstallsItsSlotsWithoutUpdate) {
    EXPECT_EQ(InstalledSlots(RegisterGatedShiftRegister), "InitSizes InitSampleTimes InitConditions Outputs Terminate");
}

// One channel through frames of `frame` samples; only Outputs runs, as in
// the model.
std::vector<double> RunOneChannel(int stages, const std::vector<double>& data, const std::vector<double>& gate,
                                  int frame) {
    TestBlock b(RegisterGatedShiftRegister, {Scalar(frame), Scalar(stages), Scalar(1), Scalar(1)}, {frame, frame},
                {frame});
    // One state value per stage and channel, whatever the frame length.
    EXPECT_EQ(b.rec.discStateCount, stages);
    return RunFrames(b, data, gate, frame, false);
}

struct Case {
    const char* name;
    int stages;
    int len;
    std::vector<int> clocks;  // gated samples; every sample when empty
    // Value of the gate at clocked samples. Any non-zero number clocks, a negative one such as
    // -0.5 too.
    double gateValue;
    double (*want)(int i);    // with data sample i = i + 1
    // Frame lengths to cut the same stream into. Each divides len, and all must give the same
    // output, so the register has to survive the borders between frames.
    std::vector<int> frames;
};

TEST(GatedShiftRegisterTest, ShiftsOnGatedSamplesAndHoldsBetween) {
    // With L = 25 and data i + 1, the first sample comes out at the 25th clock, i = 24, as 24 - 23
    // = 1. With L = 3 the clocks at 1, 4, 6, 9 and 10 take in 2, 5, 7, 10 and 11, so 2 appears at
    // the third clock, i = 6, then 5 at i = 9 and 7 at i = 10.
    const Case cases[] = {
        {"L 25, gate every sample: 24 zeros then 1, 2, 3", 25, 96, {}, 1,
         [](int i) { return i < 24 ? 0.0 : i - 23.0; }, {96, 8, 1}},
        {"model frames: L 25 across 8192-sample frames", 25, 16384, {}, 1,
         [](int i) { return i < 24 ? 0.0 : i - 23.0; }, {8192}},
        {"L 1 follows the input when gated, holds otherwise", 1, 16, {2, 5, 6}, 1,
         [](int i) { return i < 2 ? 0.0 : i < 5 ? 3.0 : i < 6 ? 6.0 : 7.0; }, {16, 8, 1}},
        {"L 3 changes only at gated samples", 3, 16, {1, 4, 6, 9, 10}, -0.5,
         [](int i) { return i < 6 ? 0.0 : i < 9 ? 2.0 : i < 10 ? 5.0 : 7.0; }, {16, 8, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> data(static_cast<size_t>(c.len)), gate(static_cast<size_t>(c.len), 0.0), want(data.size());
        for (int i = 0; i < c.len; ++i) {
            data[i] = i + 1.0;
            want[i] = c.want(i);
        }
        // No listed clocks means that the gate is on throughout; otherwise it stays 0 except at
        // the listed samples.
        if (c.clocks.empty()) std::fill(gate.begin(), gate.end(), c.gateValue);
        for (int i : c.clocks) gate[i] = c.gateValue;
        for (int frame : c.frames)
            EXPECT_EQ(FirstMismatch(RunOneChannel(c.stages, data, gate, frame), want), -1) << "frames of " << frame;
    }
}

// NaN compares unequal to 0, so a plain non-zero test would clock on it. Only sample 3 has a real
// gate here: its 13 appears at once, with one stage, and is held to the end.
TEST(GatedShiftRegisterTest, NaNGateDoesNotClock) {
    std::vector<double> data(8), gate(8, kNaN);
    for (int i = 0; i < 8; ++i) data[i] = 10.0 + i;
    gate[3] = 1.0;
    EXPECT_EQ(FirstMismatch(RunOneChannel(1, data, gate, 8), {0, 0, 0, 13, 13, 13, 13, 13}), -1);
}

TEST(GatedShiftRegisterTest, OneGateClocksBothChannelsInEitherLayout) {
    const int n = 8, frames = 3, len = n * frames, stages = 3;
    std::vector<double> data[2] = {std::vector<double>(len), std::vector<double>(len)};
    std::vector<double> gate(len, 0.0);
    for (int i = 0; i < len; ++i) {
        data[0][i] = i + 1.0;
        // Negative and falling while channel 0 is positive and rising, so a sample that strays
        // into the other channel shows.
        data[1][i] = -100.0 - i;
        // The gate is off at every third sample. As 8 is not a multiple of 3, the pattern falls
        // differently in each frame.
        if (i % 3 != 1) gate[i] = 1.0;
    }
    const std::vector<double> want[2] = {RunOneChannel(stages, data[0], gate, n),
                                         RunOneChannel(stages, data[1], gate, n)};

    for (int contiguous : {0, 1}) {
        SCOPED_TRACE(contiguous ? "channel-contiguous" : "interleaved");
        TestBlock b(RegisterGatedShiftRegister, {Scalar(n), Scalar(stages), Scalar(2), Scalar(contiguous)},
                    {2 * n, n}, {2 * n});
        EXPECT_EQ(b.rec.discStateCount, 2 * stages);
        b.InitConditions();
        // Element of sample i in channel ch: with n = 8, sample 2 of channel 1 is element 10 when
        // channels are contiguous and element 5 when interleaved.
        auto at = [&](int i, int ch) { return static_cast<size_t>(contiguous ? ch * n + i : i * 2 + ch); };
        std::vector<double> got[2];
        for (int f = 0; f < frames; ++f) {
            for (int i = 0; i < n; ++i) {
                // The gate port has one element per sample, not per channel, and is indexed by i
                // alone in both layouts.
                b.inputs[1][i] = gate[f * n + i];
                for (int ch = 0; ch < 2; ++ch) b.inputs[0][at(i, ch)] = data[ch][f * n + i];
            }
            b.Outputs();
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i) got[ch].push_back(b.outputs[0][at(i, ch)]);
        }
        EXPECT_EQ(FirstMismatch(got[0], want[0]), -1);
        EXPECT_EQ(FirstMismatch(got[1], want[1]), -1);
    }
}

struct RefusalCase {
    const char* name;
    double n, l, c;
    std::vector<int> inWidths, outWidths;
    const char* error;
};

TEST(GatedShiftRegisterTest, RefusesSizesOutsideItsPortsAndWritesNothing) {
    const char* kFit = "Gated Shift Register frame does not fit its ports";
    // Covers each size out of range by itself, then sizes that are valid but need wider ports: two
    // channels of 8 need 16 data inputs and have 8. The gate is the second input port, so a single
    // bound port leaves it out.
    const RefusalCase cases[] = {
        {"L = 0", 8, 0, 1, {8, 8}, {8}, "Gated Shift Register length out of range"},
        {"negative L", 8, -3, 1, {8, 8}, {8}, "Gated Shift Register length out of range"},
        {"N = 0", 0, 2, 1, {8, 8}, {8}, "Gated Shift Register frame length out of range"},
        {"C = 0", 8, 2, 0, {8, 8}, {8}, "Gated Shift Register channel count out of range"},
        {"two channels on one-channel ports", 8, 2, 2, {8, 8}, {16}, kFit},
        {"gate narrower than the frame", 8, 2, 1, {8, 4}, {8}, kFit},
        {"output narrower than the frame", 8, 2, 1, {8, 8}, {4}, kFit},
        {"no gate bound", 8, 2, 1, {8}, {8}, kFit},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestBlock b(RegisterGatedShiftRegister, {Scalar(c.n), Scalar(c.l), Scalar(c.c), Scalar(1)}, c.inWidths,
                    c.outWidths);
        FillAll(b.inputs, 1.0);
        FillAll(b.outputs, kUntouched);
        // The state is marked as well, because Outputs writes the register and not only the output
        // port.
        std::fill(b.discState.begin(), b.discState.end(), kUntouched);
        ASSERT_EQ(StartRefusal(b), c.error);
        // Outputs is called in spite of the refusal and must leave every mark in place.
        b.Outputs();
        ExpectAllHold(b.outputs, kUntouched);
        for (double v : b.discState) EXPECT_EQ(v, kUntouched);
    }
}

}  // namespace
}  // namespace qv::test
