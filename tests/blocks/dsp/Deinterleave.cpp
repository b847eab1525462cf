#include "blocks/dsp/Deinterleave.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/support/ShapeTest.h"
#include "tests/support/TestBlock.h"

namespace qv::test {
namespace {


TEST(DeinterleaveTest, InstallsItsSlots) {
    EXPECT_EQ(InstalledSlots(RegisterDeinterleave), "InitSizes InitSampleTimes Outputs Terminate");
}

struct Case {
    const char* name;
    double c, f;
    std::vector<double> in;
    std::vector<double> want;
};

TEST(DeinterleaveTest, PutsEachChannelInItsOwnColumn) {
    const Case cases[] = {
        // a1 b1 a2 b2 a3 b3 -> a1 a2 a3 b1 b2 b3
        {"C2 F3", 2, 3, {11, 21, 12, 22, 13, 23}, {11, 12, 13, 21, 22, 23}},
        {"C3 F2", 3, 2, {11, 21, 31, 12, 22, 32}, {11, 12, 21, 22, 31, 32}},
        {"C1 copies", 1, 4, {4, 3, 2, 1}, {4, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int width = static_cast<int>(c.in.size());
        TestBlock b(RegisterDeinterleave, {Scalar(c.c), Scalar(c.f)}, {width}, {width});
        std::copy(c.in.begin(), c.in.end(), b.inputs[0].begin());
        b.Outputs();
        ASSERT_EQ(b.Error(), nullptr);
        EXPECT_EQ(FirstMismatch(b.outputs[0], c.want), -1);
    }
}

struct RefusalCase {
    const char* name;
    double c, f;
    std::vector<int> inWidths, outWidths;
};

TEST(DeinterleaveTest, RefusesFramesLargerThanItsPortsAndWritesNothing) {
    const RefusalCase cases[] = {
        {"C x F wider than both ports", 2, 3, {4}, {4}},
        {"C x F wider than the output", 2, 3, {6}, {4}},
        {"negative C", -1, 3, {6}, {6}},
        {"negative F", 2, -3, {6}, {6}},
        {"no input bound", 1, 4, {}, {4}},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestBlock b(RegisterDeinterleave, {Scalar(c.c), Scalar(c.f)}, c.inWidths, c.outWidths);
        FillAll(b.outputs, kUntouched);
        b.Outputs();
        EXPECT_STREQ(b.Error(), "Deinterleave frame does not fit its ports");
        ExpectAllHold(b.outputs, kUntouched);
    }
}

}  // namespace
}  // namespace qv::test
