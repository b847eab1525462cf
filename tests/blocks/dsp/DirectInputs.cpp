// Every block type that reads its inputs directly when they are contiguous
// gives, frame after frame, the same bits as through the element pointers:
// outputs, state and work, in shapes the model never uses (several channels,
// both layouts, rings longer and shorter than a frame).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "block/InputView.h"
#include "blocks/dsp/Counter.h"
#include "blocks/dsp/Deinterleave.h"
#include "blocks/dsp/Delay.h"
#include "blocks/dsp/Downsample.h"
#include "blocks/dsp/Fifo.h"
#include "blocks/dsp/GatedShiftRegister.h"
#include "blocks/dsp/Integrate.h"
#include "blocks/dsp/PulseLimitedFlipFlop.h"
#include "blocks/dsp/RealFft.h"
#include "blocks/dsp/RealIfft.h"
#include "blocks/dsp/ZeroPad.h"
#include "tests/support/TestBlock.h"

namespace qv::test {
namespace {

struct Case {
    // SCOPED_TRACE prints this name with each failure, since all the cases share one test body.
    const char* name;
    RegisterFn reg;
    std::vector<Param> params;
    // Port widths count elements, one entry per port, so several channels multiply the frame
    // length: the FIFO with 4 rows in, 6 rows out and 3 channels has widths 12 and 18.
    std::vector<int> in, out;
    // Decides where the test looks for the base: level 1 has a single one in the record's
    // inputBase, while the others have one per port in inputPorts. Cases that leave it out get 2.
    int level = 2;
};

// Logic-like and arbitrary values alike: zeros, ones, NaNs and noise.
void Fill(std::vector<std::vector<double>>& inputs, std::mt19937_64& gen) {
    // Both ends are included, so six kinds are equally likely. Three of them are the fixed values
    // 0, 1 and NaN, and the other three fall to the default, which makes about half of the samples
    // noise.
    std::uniform_int_distribution<int> kind(0, 5);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    for (auto& port : inputs) {
        for (double& v : port) {
            switch (kind(gen)) {
                case 0: v = 0.0; break;
                case 1: v = 1.0; break;
                case 2: v = std::numeric_limits<double>::quiet_NaN(); break;
                default: v = value(gen); break;
            }
        }
    }
}

// Compares bytes and not values, because NaN never equals itself and 0.0 equals -0.0: with == a
// correct NaN would fail and a lost sign would pass. T must be a type without padding bytes.
template <class T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
    // The sizes are compared first because memcmp reads a's length from both buffers. Empty
    // vectors count as equal without the call, as their data() may be null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Runs two blocks built from the same case side by side on the same input. Only one has its
// contiguous bases looked up, so a difference in any bit must come from the way the inputs are
// read.
TEST(DirectInputsTest, ReadingFromTheBaseGivesTheSameBitsAsThroughThePointers) {
    const Case cases[] = {
        {"FIFO, history longer than a frame", RegisterFifo, {Scalar(8), Scalar(20), Scalar(1), Scalar(0)}, {8}, {20}},
        {"FIFO, 3 channels interleaved", RegisterFifo, {Scalar(4), Scalar(6), Scalar(3), Scalar(0)}, {12}, {18}},
        {"FIFO, 2 channels channel-major", RegisterFifo, {Scalar(4), Scalar(11), Scalar(2), Scalar(1)}, {8}, {22}},
        {"Delay shorter than a frame", RegisterDelay, {Scalar(8), Scalar(3), Scalar(1), Scalar(0)}, {8}, {8}},
        {"Delay longer than a frame", RegisterDelay, {Scalar(8), Scalar(13), Scalar(1), Scalar(0)}, {8}, {8}},
        {"Delay of 0", RegisterDelay, {Scalar(8), Scalar(0), Scalar(1), Scalar(0)}, {8}, {8}},
        {"Delay, 2 channels channel-major", RegisterDelay, {Scalar(6), Scalar(4), Scalar(2), Scalar(1)}, {12}, {12}},
        {"Integrate, window in the frame", RegisterIntegrate,
         {Scalar(8), Scalar(0.5), Scalar(3), Scalar(1), Scalar(1), Scalar(0)}, {8}, {8}},
        {"Integrate, window past the frame", RegisterIntegrate,
         {Scalar(8), Scalar(0), Scalar(11), Scalar(0), Scalar(1), Scalar(0)}, {8}, {8}},
        {"Integrate, 2 channels interleaved", RegisterIntegrate,
         {Scalar(6), Scalar(0), Scalar(4), Scalar(1), Scalar(2), Scalar(0)}, {12}, {12}},
        {"Counter, step reset load, limited down, channel-major", RegisterCounter,
         {Scalar(6), Scalar(1), Scalar(1), Scalar(1), Scalar(1), Scalar(5), Scalar(1), Scalar(-3), Scalar(2),
          Scalar(2), Scalar(1), Scalar(-1)},
         {12, 12, 12}, {12}},
        {"Counter, load only", RegisterCounter,
         {Scalar(8), Scalar(0), Scalar(0), Scalar(1), Scalar(1), Scalar(6), Scalar(1), Scalar(0), Scalar(0),
          Scalar(1), Scalar(0), Scalar(-1)},
         {8}, {8}},
        {"Flip-flop, both limits, 2 channels interleaved", RegisterPulseLimitedFlipFlop,
         {Scalar(8), Scalar(0), Scalar(2), Scalar(5), Scalar(2), Scalar(0)}, {16, 16}, {16}},
        {"Flip-flop, no limits, channel-major", RegisterPulseLimitedFlipFlop,
         {Scalar(8), Scalar(1), Scalar(0), Scalar(0), Scalar(2), Scalar(1)}, {16, 16}, {16}},
        {"Downsample, phases out of order", RegisterDownsample, {Scalar(16), Scalar(4), Row({4, 2})}, {16}, {4, 4}},
        {"Gated Shift Register, 2 channels", RegisterGatedShiftRegister,
         {Scalar(8), Scalar(3), Scalar(2), Scalar(0)}, {16, 8}, {16}},
        {"Deinterleave, 2 channels", RegisterDeinterleave, {Scalar(2), Scalar(8)}, {16}, {16}},
        {"Zero Pad", RegisterZeroPad, {Column({8, 1})}, {5}, {8}, 1},
        {"FFT(u)", RegisterRealFft, {Scalar(-1)}, {16}, {32}, 1},
        {"IFFT", RegisterRealIfft, {Scalar(-1)}, {32}, {32}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestBlock viaPointers(c.reg, c.params, c.in, c.out, c.level);
        TestBlock direct(c.reg, c.params, c.in, c.out, c.level);
        FindContiguousInputs(&direct.rec);
        // Guards the comparison below: without a base both blocks would read through the element
        // pointers, and the test would pass without having tried the direct path.
        if (c.level == 1) {
            ASSERT_NE(direct.rec.inputBase, nullptr);
        } else {
            for (int32_t p = 0; p < direct.rec.inputCount; ++p) ASSERT_NE(direct.rec.inputPorts[p].contiguous, nullptr);
        }
        viaPointers.InitConditions();
        direct.InitConditions();
        ASSERT_EQ(viaPointers.Error(), nullptr);
        ASSERT_EQ(direct.Error(), nullptr);

        // The fixed seed is set again for each case, so a failing case sees the same samples
        // whichever cases run before it.
        std::mt19937_64 gen(11);
        // State carries over, so one frame is not enough. The FIFO with 8 rows in and 20 out keeps
        // 12 old rows, and its output is free of the starting zeros only from the third frame,
        // when 24 rows have come in.
        for (int frame = 0; frame < 5; ++frame) {
            Fill(viaPointers.inputs, gen);
            for (size_t p = 0; p < direct.inputs.size(); ++p)  // in place: the bound pointers stay valid
                std::copy(viaPointers.inputs[p].begin(), viaPointers.inputs[p].end(), direct.inputs[p].begin());
            viaPointers.Step();
            direct.Step();
            ASSERT_EQ(direct.Error(), nullptr);
            for (size_t j = 0; j < direct.outputs.size(); ++j)
                EXPECT_TRUE(SameBits(direct.outputs[j], viaPointers.outputs[j])) << "frame " << frame << " output " << j;
            // State and work are compared in each frame as well as the outputs, so a difference is
            // caught where it arises, even if it would reach an output only frames later or not at
            // all.
            EXPECT_TRUE(SameBits(direct.discState, viaPointers.discState)) << "frame " << frame;
            EXPECT_TRUE(SameBits(direct.realWork, viaPointers.realWork)) << "frame " << frame;
            EXPECT_TRUE(SameBits(direct.intWork, viaPointers.intWork)) << "frame " << frame;
        }
        viaPointers.Terminate();
        direct.Terminate();
    }
}

// A base is the first pointer of a run in which each pointer is one element past the one before.
// Anything else gives null.
TEST(DirectInputsTest, OnlyPointersToConsecutiveElementsHaveABase) {
    double v[4] = {};
    const double* inOrder[4] = {v, v + 1, v + 2, v + 3};
    const double* swapped[4] = {v, v + 2, v + 1, v + 3};
    const double* repeated[4] = {v, v, v, v};
    const double* withNull[4] = {nullptr, v + 1, v + 2, v + 3};
    EXPECT_EQ(ContiguousBase(inOrder, 4), v);
    // The run may begin anywhere in the pointer array; the base is its first pointer, here v + 1,
    // and not the start of the storage.
    EXPECT_EQ(ContiguousBase(inOrder + 1, 3), v + 1);
    EXPECT_EQ(ContiguousBase(swapped, 4), nullptr);
    // With a count of 1 only the first pointer matters, so the disorder further on does no harm.
    EXPECT_EQ(ContiguousBase(swapped, 1), v);
    // The same address twice is a step of 0 elements, as when one scalar feeds a whole port, and
    // must not be taken for a run.
    EXPECT_EQ(ContiguousBase(repeated, 2), nullptr);
    // A null first element gives no base, although the three after it are consecutive.
    EXPECT_EQ(ContiguousBase(withNull, 4), nullptr);
    EXPECT_EQ(ContiguousBase(inOrder, 0), nullptr);
    EXPECT_EQ(ContiguousBase(nullptr, 4), nullptr);
}

// A level-1 block called with pointers other than the record's own reads
// through them, whatever base the record holds.
TEST(DirectInputsTest, Level1BlockCalledWithOtherPointersReadsThroughThem) {
    // Padding 4 elements to 4 adds nothing, so the output shows just the order in which the inputs
    // were read.
    TestBlock pad(RegisterZeroPad, {Column({4, 1})}, {4}, {4}, 1);
    FindContiguousInputs(&pad.rec);
    pad.InitConditions();
    const double other[4] = {7, 8, 9, 10};
    // The pointers run backwards through other, so reading through them gives 10, 9, 8, 7. Reading
    // from the base held in the record would give the block's own input instead.
    const double* ptrs[4] = {&other[3], &other[2], &other[1], &other[0]};
    // Calls the method straight through the record, since this is where a caller can hand over
    // pointers that are not the record's own.
    pad.rec.methods.OutputsL1(pad.outputs[0].data(), nullptr, ptrs, &pad.rec, 0);
    EXPECT_EQ(pad.outputs[0], (std::vector<double>{10, 9, 8, 7}));
}

}  // namespace
}  // namespace qv::test
