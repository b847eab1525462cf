/*
 * Checks a block that expands each input sample into a group of U output samples, where each input
 * port has a 1-based phase at which its sample takes over the held value. InitConditions must
 * succeed before Outputs runs, and Terminate leaves both ptrWork entries null. Expected frames are
 * compared whole, including output beyond U x L that has to stay untouched.
 */
#include "blocks/dsp/UpsampleHold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/support/ShapeTest.h"
#include "tests/support/TestBlock.h"

namespace qv::test {
namespace {


TEST(UpsampleHoldTest, InstallsItsSlots) {
    // There is no Update slot, which fits a held value that does not carry over between calls.
    EXPECT_EQ(InstalledSlots(RegisterUpsampleHold), "InitSizes InitSampleTimes InitConditions Outputs Terminate");
}

struct HoldCase {
    const char* name;
    double l, u;
    std::vector<double> phases;
    std::vector<std::vector<double>> in;  // one per input port
    std::vector<double> want;
};

// With U = 4 and phase 3, the first group is 0, 0, 5, 5 because nothing is held before the first
// phase. The second group starts with the held 5 and takes 7 at its third sample. With phases {3,
// 1} the second input's 10 and 20 never appear, since its phase has passed by the time the first
// input is taken.
TEST(UpsampleHoldTest, HoldsEachInputFromItsPhase) {
    const HoldCase cases[] = {
        {"L2 U4 phase 1", 2, 4, {1}, {{5, 7}}, {5, 5, 5, 5, 7, 7, 7, 7}},
        {"L2 U4 phase 3", 2, 4, {3}, {{5, 7}}, {0, 0, 5, 5, 5, 5, 7, 7}},
        {"two inputs at 1 and 3", 2, 4, {1, 3}, {{1, 2}, {10, 20}}, {1, 1, 10, 10, 2, 2, 20, 20}},
        {"later input before earlier is never taken", 2, 4, {3, 1}, {{1, 2}, {10, 20}}, {0, 0, 1, 1, 1, 1, 2, 2}},
        {"last phase of the group", 3, 2, {2}, {{1, 2, 3}}, {0, 1, 1, 2, 2, 3}},
        {"U = 1 copies", 3, 1, {1}, {{4, 5, 6}}, {4, 5, 6}},
    };
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int inWidth = static_cast<int>(c.in[0].size());
        const int outWidth = static_cast<int>(c.want.size());
        // Output bound wider than U x L: InitSizes narrows it, the rest stays untouched.
        TestBlock b(RegisterUpsampleHold, {Scalar(c.l), Scalar(c.u), Row(c.phases)},
                    std::vector<int>(c.in.size(), inWidth), {outWidth + 2});
        EXPECT_EQ(b.rec.outputPorts[0].width, outWidth);
        for (size_t j = 0; j < c.in.size(); ++j) std::copy(c.in[j].begin(), c.in[j].end(), b.inputs[j].begin());
        b.outputs[0].assign(static_cast<size_t>(outWidth + 2), kUntouched);

        b.InitConditions();
        ASSERT_EQ(b.Error(), nullptr);
        std::vector<double> want = c.want;
        // The two extra elements keep the marker value, so a write past the narrowed width shows
        // as a mismatch.
        want.resize(static_cast<size_t>(outWidth + 2), kUntouched);
        for (int call = 0; call < 2; ++call) {  // the held value restarts at 0.0 on every call
            b.Outputs();
            EXPECT_EQ(FirstMismatch(b.outputs[0], want), -1) << "call " << call;
        }
        b.Terminate();
        EXPECT_EQ(b.ptrWork[0], nullptr);
        EXPECT_EQ(b.ptrWork[1], nullptr);
    }
}

// The input alternates between 1 and 0, so a run that is one sample too long or short is visible:
// output 63 is still 1 and output 64 is 0.
TEST(UpsampleHoldTest, ModelInstanceRepeatsEachSample64Times) {
    TestBlock b(RegisterUpsampleHold, {Scalar(128), Scalar(64), Scalar(1)}, {128}, {8192});
    for (int k = 0; k < 128; ++k) b.inputs[0][k] = k % 2 == 0 ? 1.0 : 0.0;
    b.InitConditions();
    ASSERT_EQ(b.Error(), nullptr);
    b.Outputs();
    std::vector<double> want(8192);
    for (int i = 0; i < 8192; ++i) want[i] = (i / 64) % 2 == 0 ? 1.0 : 0.0;
    EXPECT_EQ(FirstMismatch(b.outputs[0], want), -1);
    b.Terminate();
}

TEST(UpsampleHoldTest, RefusesPhasesAndFramesOutsideItsPortsAndWritesNothing) {
    const char* kPhase = "Upsample & Hold phase out of range";
    const char* kFrame = "Upsample & Hold frame does not fit its ports";
    const char* kCount = "Upsample & Hold phase count does not match its inputs";
    const char* kFactor = "Upsample & Hold factor out of range";
    // Phases must lie in 1 to U, so 5 fails for U = 4. With U = 0 the factor message is expected
    // even though phase 1 would not fit either. Param{0, 1} has no rows and so supplies no phase
    // for the one bound input.
    ExpectPhaseRefusals(RegisterUpsampleHold, {
        {"phase 0", 2, 4, Row({0}), {2}, {8}, kPhase},
        {"phase past the group", 2, 4, Row({1, 5}), {2, 2}, {8}, kPhase},
        {"U = 0", 2, 0, Row({1}), {2}, {8}, kFactor},
        {"L longer than an input", 4, 4, Row({1, 2}), {4, 2}, {16}, kFrame},
        {"output narrower than U x L", 2, 4, Row({1}), {2}, {6}, kFrame},
        {"negative L", -2, 4, Row({1}), {2}, {8}, kFrame},
        {"no output bound", 2, 4, Row({1}), {2}, {}, kFrame},
        {"more phases than bound inputs", 2, 4, Row({1, 2, 3}), {2, 2}, {8}, kCount},
        {"phases with no rows", 2, 4, Param{0, 1}, {2}, {8}, kCount},
    });
}

}  // namespace
}  // namespace qv::test
