/*
 * Checks a block that copies the leading part of its input to its output and fills up with zeros
 * to a working length. The tests run it through TestBlock: InitConditions settles the length in
 * intWork[0] or sets an error, and Outputs then writes that many elements and no more. Outputs are
 * filled with kUntouched before the start, so a write beyond the working length, or after a
 * refusal, shows up as a changed element.
 */
#include "blocks/dsp/ZeroPad.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ShapeTest.h"
#include "tests/support/TestBlock.h"

namespace qv::test {
namespace {


TEST(ZeroPadTest, InstallsLevelOneSlotsAndDeclaresModelWidths) {
    EXPECT_EQ(InstalledSlots(RegisterZeroPad),
              "InitSizes InitSampleTimes InitConditionsL1 OutputsL1 UpdateL1 DerivativesL1 Terminate (level 1)");

    // Both timing pointers need storage before RegisterBlock runs, because this record is built by
    // hand and not by TestBlock.
    BlockRecord r;
    double period = 0.0, offset = 0.0;
    r.samplePeriods = &period;
    r.sampleOffsets = &offset;
    RegisterBlock(&r, RegisterZeroPad);
    EXPECT_EQ(r.level, 1);
    EXPECT_EQ(r.inputCount, -1);
    EXPECT_EQ(r.outputCount, -1);
    EXPECT_EQ(r.directFeedthrough, 1);
    EXPECT_EQ(r.intWorkCount, 1);
    EXPECT_EQ(r.paramCountExpected, 1);
}

struct PadCase {
    const char* name;
    Param param;
    int in, out;
    // With flag 1, or with a single element, the length is taken as given; with flag 0 it is at
    // least the input width, so [64;0] on 128 gives 128. A single -1 gives the input width.
    int k;       // working length fixed at start
    int copied;  // leading inputs copied
    int zeros;   // zeros after them; the rest of the output is untouched
};

TEST(ZeroPadTest, CopiesPadsAndCuts) {
    const PadCase cases[] = {
        {"model [512;1] on 128", Column({512, 1}), 128, 512, 512, 128, 384},
        {"one element: cut flag set", Scalar(512), 128, 512, 512, 128, 384},
        {"[64;1] cuts to 64", Column({64, 1}), 128, 128, 64, 64, 0},
        {"[64;0] keeps all 128", Column({64, 0}), 128, 128, 128, 128, 0},
        {"[200;0] pads a shorter input", Column({200, 0}), 128, 256, 200, 128, 72},
        {"[-1] passes through", Scalar(-1), 128, 128, 128, 128, 0},
        {"length truncated, not rounded", Column({100.9, 1}), 128, 128, 100, 100, 0},
        {"[0;1] writes nothing", Column({0, 1}), 16, 16, 0, 0, 0},
    };
    for (const PadCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestBlock b(RegisterZeroPad, {c.param}, {c.in}, {c.out}, 1);
        // Inputs count from 1, so a copied sample cannot pass for a padding zero.
        for (int i = 0; i < c.in; ++i) b.inputs[0][i] = i + 1.0;
        b.outputs[0].assign(static_cast<size_t>(c.out), kUntouched);
        b.InitConditions();
        ASSERT_EQ(b.Error(), nullptr);
        EXPECT_EQ(b.intWork[0], c.k);
        b.Outputs();

        // For [200;0] this gives 128 copied values, 72 zeros and 56 elements still holding
        // kUntouched.
        std::vector<double> want(static_cast<size_t>(c.out), kUntouched);
        for (int i = 0; i < c.copied; ++i) want[i] = i + 1.0;
        for (int i = 0; i < c.zeros; ++i) want[c.copied + i] = 0.0;
        EXPECT_EQ(FirstMismatch(b.outputs[0], want), -1);
    }
}

struct RefusalCase {
    const char* name;
    Param param;
    int in, out;
    const char* error;
};

TEST(ZeroPadTest, RefusesLengthsOutsideTheOutputAndWritesNothing) {
    const RefusalCase cases[] = {
        {"longer than the output", Column({1024, 1}), 128, 512, "Zero Pad length exceeds its output"},
        {"no cut, input longer than output", Column({64, 0}), 128, 64, "Zero Pad length exceeds its output"},
        {"[-1], input longer than output", Scalar(-1), 128, 64, "Zero Pad length exceeds its output"},
        {"negative length", Scalar(-5), 16, 16, "Zero Pad length out of range"},
        {"empty parameter", Param{0, 0}, 16, 16, "Zero Pad length parameter is empty"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestBlock b(RegisterZeroPad, {c.param}, {c.in}, {c.out}, 1);
        FillAll(b.outputs, kUntouched);
        ASSERT_EQ(StartRefusal(b), c.error);
        // Outputs runs despite the refusal, to show that it leaves the elements alone.
        b.Outputs();
        ExpectAllHold(b.outputs, kUntouched);
    }
}

}  // namespace
}  // namespace qv::test
