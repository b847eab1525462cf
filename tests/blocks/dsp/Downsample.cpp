/*
 * Checks that a frame of N samples is split into one output per phase, each taking every D-th
 * sample. The inputs are ramps, so a wanted value tells which input sample it came from. The tests
 * build a block, start it with InitConditions and then call Outputs alone, as nothing is kept
 * between frames. Parameters that do not fit the bound ports must be refused at the start, with
 * the outputs left as they were.
 */
#include "blocks/dsp/Downsample.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/ShapeTest.h"
#include "tests/support/TestBlock.h"

namespace qv::test {
namespace {


TEST(DownsampleTest, InstallsItsSlots) {
    EXPECT_EQ(InstalledSlots(RegisterDownsample), "InitSizes InitSampleTimes InitConditions Outputs Terminate");
}

struct SplitCase {
    const char* name;
    // Held as doubles so that fractional parameters can be passed.
    double n, d;
    std::vector<double> phases;
    int inWidth;
    std::vector<std::vector<double>> want;  // one per output port
};

TEST(DownsampleTest, SplitsTheFrameIntoPhaseStreams) {
    // Phases count from 1: phase p takes samples p - 1, p - 1 + D and so on, in the order the
    // phases are given. With N = 18 and D = 4 there are four whole groups, so samples 16 and 17 go
    // nowhere. Halves round up: 3.5 becomes 4 and 0.5 becomes 1.
    const SplitCase cases[] = {
        {"N16 D4 phases [1 3]", 16, 4, {1, 3}, 16, {{0, 4, 8, 12}, {2, 6, 10, 14}}},
        {"phases in any order", 16, 4, {4, 2}, 16, {{3, 7, 11, 15}, {1, 5, 9, 13}}},
        {"N not a multiple of D", 18, 4, {2}, 18, {{1, 5, 9, 13}}},
        {"D and phases rounded", 16, 3.5, {0.5}, 16, {{0, 4, 8, 12}}},
        {"D = 1 copies", 4, 1, {1}, 4, {{0, 1, 2, 3}}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Ports bound two wider than needed: InitSizes narrows them to N/D.
        const int m = static_cast<int>(c.want[0].size());
        std::vector<int> outWidths(c.want.size(), m + 2);
        TestBlock b(RegisterDownsample, {Scalar(c.n), Scalar(c.d), Row(c.phases)}, {c.inWidth}, outWidths);
        ASSERT_EQ(b.rec.outputCount, static_cast<int>(c.want.size()));
        for (size_t j = 0; j < c.want.size(); ++j) {
            EXPECT_EQ(b.rec.outputPorts[j].width, m);
            // Marks the whole bound storage, including the two spare elements, so that a write
            // past the narrowed width shows.
            b.outputs[j].assign(static_cast<size_t>(m + 2), kUntouched);
        }
        for (int i = 0; i < c.inWidth; ++i) b.inputs[0][i] = i;

        b.InitConditions();
        ASSERT_EQ(b.Error(), nullptr);
        b.Outputs();
        EXPECT_EQ(b.Error(), nullptr);
        for (size_t j = 0; j < c.want.size(); ++j) {
            std::vector<double> want = c.want[j];
            // The wanted stream is extended with the mark, which makes the comparison cover the
            // spare elements too.
            want.resize(static_cast<size_t>(m + 2), kUntouched);
            EXPECT_EQ(FirstMismatch(b.outputs[j], want), -1) << "output " << j;
        }
        b.Terminate();
        // Both pointer work slots must be null again once the block has been terminated.
        EXPECT_EQ(b.ptrWork[0], nullptr);
        EXPECT_EQ(b.ptrWork[1], nullptr);
    }
}

TEST(DownsampleTest, ModelStageGivesTheEightPolyphaseComponents) {
    const std::vector<int> outWidths(8, 1024);
    TestBlock b(RegisterDownsample, {Scalar(8192), Scalar(8), Row({1, 2, 3, 4, 5, 6, 7, 8})}, {8192}, outWidths);
    for (int i = 0; i < 8192; ++i) b.inputs[0][i] = i * 0.5;
    b.InitConditions();
    ASSERT_EQ(b.Error(), nullptr);
    for (int frame = 0; frame < 2; ++frame) {  // nothing carries over between calls
        b.Outputs();
        for (int r = 0; r < 8; ++r) {
            std::vector<double> want(1024);
            // Output r carries phase r + 1, so its element i is input sample 8 * i + r: output 3
            // starts with samples 3, 11 and 19. Halves are exact in double, so the values can be
            // compared exactly.
            for (int i = 0; i < 1024; ++i) want[i] = (8 * i + r) * 0.5;
            EXPECT_EQ(FirstMismatch(b.outputs[r], want), -1) << "output " << r;
        }
    }
    b.Terminate();
}

TEST(DownsampleTest, RefusesPhasesAndFramesOutsideItsPortsAndWritesNothing) {
    const char* kPhase = "Downsample phase out of range";
    const char* kFrame = "Downsample frame does not fit its ports";
    const char* kCount = "Downsample phase count does not match its outputs";
    const char* kFactor = "Downsample factor out of range";
    // The limits are checked after rounding and on both sides: phase 4.5 becomes 5, past a group
    // of 4. N = 32 with D = 4 would fit the 8 outputs but not the 16 inputs, while N = 16 with D =
    // 2 needs 8 outputs and has 4.
    ExpectPhaseRefusals(RegisterDownsample, {
        {"phase 0", 16, 4, Row({0, 3}), {16}, {4, 4}, kPhase},
        {"phase past the group", 16, 4, Row({1, 5}), {16}, {4, 4}, kPhase},
        {"phase rounded past the group", 16, 4, Row({4.5}), {16}, {4}, kPhase},
        {"D = 0", 16, 0, Row({1}), {16}, {4}, kFactor},
        {"negative D", 16, -4, Row({1}), {16}, {4}, kFactor},
        {"N longer than the input", 32, 4, Row({1}), {16}, {8}, kFrame},
        {"output narrower than N/D", 16, 2, Row({1}), {16}, {4}, kFrame},
        {"negative N", -4, 4, Row({1}), {16}, {4}, kFrame},
        {"no input bound", 16, 4, Row({1}), {}, {4}, kFrame},
        {"more phases than bound outputs", 16, 4, Row({1, 2, 3}), {16}, {4, 4}, kCount},
        {"phases with no rows", 16, 4, Param{0, 2}, {16}, {4, 4}, kCount},
    });
}

}  // namespace
}  // namespace qv::test
