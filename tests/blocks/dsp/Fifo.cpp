/*
 * Checks a buffer that takes a short frame and gives out a longer one made of the most recent
 * rows. The rows older than the current frame live in discState, used as a ring, and intWork[0]
 * holds the ring's position. Outputs joins this history and the current input, and Update then
 * stores the input and moves the position, so the two must run in that order; Step runs a whole
 * frame. The tests compare the output with a known stream and also look at the ring itself.
 */
#include "blocks/dsp/Fifo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/FrameStream.h"
#include "tests/support/ShapeTest.h"
#include "tests/support/TestBlock.h"

namespace qv {
namespace {

using test::Scalar;
using test::TestBlock;

// Starts at 1, so a real row can never be mistaken for the zero rows before the run. The half step
// keeps two channels apart: row 0 gives 1.0 and 1.5, row 1 gives 2.0 and 2.5.
double Stream(int64_t row, int c) { return static_cast<double>(row + 1) + 0.5 * c; }

// in and out count rows, so the port widths are these times channels. Layout 0 interleaves the
// channels; any other value puts one whole channel after the other.
struct FifoCase {
    int in;
    int out;
    int channels;
    int layout;
};

// Every output must be the last `out` rows of the input stream, with zero
// rows before the start of the run.
void ExpectLastRows(const FifoCase& k, int frames) {
    TestBlock b(RegisterFifo, {Scalar(k.in), Scalar(k.out), Scalar(k.channels), Scalar(k.layout)},
                {k.in * k.channels}, {k.out * k.channels});
    // Only the rows that the current input does not supply are kept: 3 in and 10 out with 2
    // channels need 7 * 2 = 14 values.
    ASSERT_EQ(b.rec.discStateCount, (k.out - k.in) * k.channels);
    b.InitConditions();
    ASSERT_EQ(b.Error(), nullptr);
    const test::StreamCheck r =
        test::StreamFrames(b, frames, k.in, k.out, k.channels, k.layout != 0, Stream, [&](int t, int i, int c) {
            // By frame t the stream has (t + 1) * in rows, and the output starts out rows before
            // that end. With 3 in and 10 out, frame 0 starts at row -7, so elements 0 to 6 are
            // zero and element 7 is row 0.
            const int64_t row = int64_t{t + 1} * k.in - k.out + i;
            return row >= 0 ? Stream(row, c) : 0.0;
        });
    EXPECT_EQ(r.mismatches, 0) << r.first;
}

TEST(Fifo, OutputIsLastRowsOfStream) {
    // Histories that are not a multiple of the frame, such as 7 rows with frames of 3, make a
    // frame wrap around the end of the ring. The case 5, 5 has no history at all.
    const FifoCase cases[] = {
        {8192, 16384, 1, 0}, {8192, 32768, 1, 0}, {1024, 2048, 1, 0}, {128, 256, 1, 0},
        {8, 12, 1, 0},       {3, 10, 1, 0},       {3, 10, 2, 0},      {3, 10, 2, 1},
        {4, 8, 2, 1},        {5, 5, 2, 0},
    };
    for (const FifoCase& k : cases) {
        SCOPED_TRACE("in=" + std::to_string(k.in) + " out=" + std::to_string(k.out) + " C=" +
                     std::to_string(k.channels) + " layout=" + std::to_string(k.layout));
        ExpectLastRows(k, 6);
    }
}

TEST(Fifo, ClipBufferRingPosition) {
    TestBlock b(RegisterFifo, {Scalar(8192), Scalar(32768), Scalar(1), Scalar(0)}, {8192}, {32768});
    b.InitConditions();
    // Positions seen before each step. The history is 32768 - 8192 = 24576 rows, three frames
    // long, so the third step reaches its end and the position returns to 0.
    const int32_t before[] = {0, 8192, 16384, 0, 8192};
    for (int32_t w : before) {
        EXPECT_EQ(b.intWork[0], w);
        b.Step();
    }
}

TEST(Fifo, FilterBufferHistoryRestartsAtZero) {
    TestBlock b(RegisterFifo, {Scalar(8192), Scalar(16384), Scalar(1), Scalar(0)}, {8192}, {16384});
    b.InitConditions();
    for (int t = 0; t < 3; ++t) {
        b.Step();
        // The history is exactly one frame of 8192 rows, so each step fills the whole ring and
        // ends where it began.
        EXPECT_EQ(b.intWork[0], 0);
    }
}

TEST(Fifo, NoHistoryPassesInputThrough) {
    TestBlock b(RegisterFifo, {Scalar(4), Scalar(4), Scalar(1), Scalar(0)}, {4}, {4});
    EXPECT_EQ(b.rec.discStateCount, 0);
    b.InitConditions();
    b.inputs[0] = {1, 2, 3, 4};
    b.Step();
    EXPECT_EQ(b.outputs[0], b.inputs[0]);
    // With no ring to move through, the position must stay at 0.
    EXPECT_EQ(b.intWork[0], 0);
}

// History rows are kept row by row whatever the signal layout.
TEST(Fifo, TwoChannelHistoryIsRowMajorInBothLayouts) {
    struct LayoutCase {
        int layout;
        std::vector<double> in1, in2, out1, out2;
    };
    // Both cases carry the same samples, rows (1, 10) and (2, 20) and then (3, 30) and (4, 40),
    // arranged by row or by channel. That is why one wanted state serves both.
    const LayoutCase cases[] = {
        {0, {1, 10, 2, 20}, {3, 30, 4, 40}, {0, 0, 0, 0, 1, 10, 2, 20}, {1, 10, 2, 20, 3, 30, 4, 40}},
        {1, {1, 2, 10, 20}, {3, 4, 30, 40}, {0, 0, 1, 2, 0, 0, 10, 20}, {1, 2, 3, 4, 10, 20, 30, 40}},
    };
    for (const LayoutCase& k : cases) {
        SCOPED_TRACE("layout=" + std::to_string(k.layout));
        TestBlock b(RegisterFifo, {Scalar(2), Scalar(4), Scalar(2), Scalar(k.layout)}, {4}, {8});
        b.InitConditions();
        b.inputs[0] = k.in1;
        b.Step();
        EXPECT_EQ(b.outputs[0], k.out1);
        EXPECT_EQ(b.discState, (std::vector<double>{1, 10, 2, 20}));
        b.inputs[0] = k.in2;
        b.Step();
        EXPECT_EQ(b.outputs[0], k.out2);
        // The history is as long as one frame, so the second input replaces all of the first.
        EXPECT_EQ(b.discState, (std::vector<double>{3, 30, 4, 40}));
    }
}

// Writing from a row on gives exactly those rows of the whole output, at
// every ring position, and leaves the rows before it alone.
TEST(Fifo, OutputsFromARowWriteOnlyThatRowOn) {
    const FifoCase cases[] = {{3, 10, 1, 0}, {3, 10, 2, 0}, {3, 10, 2, 1}, {4, 4, 1, 0}};
    for (const FifoCase& k : cases) {
        // Runs up to and including out, where nothing at all may be written.
        for (int from = 0; from <= k.out; ++from) {
            SCOPED_TRACE("in=" + std::to_string(k.in) + " out=" + std::to_string(k.out) + " C=" +
                         std::to_string(k.channels) + " layout=" + std::to_string(k.layout) +
                         " from=" + std::to_string(from));
            TestBlock whole(RegisterFifo, {Scalar(k.in), Scalar(k.out), Scalar(k.channels), Scalar(k.layout)},
                            {k.in * k.channels}, {k.out * k.channels});
            TestBlock part(RegisterFifo, {Scalar(k.in), Scalar(k.out), Scalar(k.channels), Scalar(k.layout)},
                           {k.in * k.channels}, {k.out * k.channels});
            whole.InitConditions();
            part.InitConditions();
            for (int t = 0; t < 5; ++t) {
                // No sample is zero or equal to the mark -7, and none repeats in a later frame, so
                // a stale or misplaced row cannot pass unnoticed.
                for (int e = 0; e < k.in * k.channels; ++e) whole.inputs[0][e] = part.inputs[0][e] = t * 100 + e + 1;
                std::fill(part.outputs[0].begin(), part.outputs[0].end(), -7.0);
                whole.Outputs();
                FifoOutputsFrom(&part.rec, from);
                for (int i = 0; i < k.out; ++i) {
                    for (int c = 0; c < k.channels; ++c) {
                        // Place of row i of channel c in the output: with 10 rows and 2 channels,
                        // row 2 of channel 1 is element 12 by channel and element 5 interleaved.
                        const int e = k.layout != 0 ? c * k.out + i : i * k.channels + c;
                        ASSERT_EQ(part.outputs[0][e], i >= from ? whole.outputs[0][e] : -7.0) << "row " << i;
                    }
                }
                // Both blocks move on after each frame, which also shows that a partial output
                // leaves the history as good as a whole one for the next frame.
                whole.Update();
                part.Update();
            }
        }
    }
}

TEST(Fifo, DeclaresSizesAndSampleTime) {
    TestBlock b(RegisterFifo, {Scalar(8192), Scalar(32768), Scalar(1), Scalar(0)}, {8192}, {32768});
    EXPECT_EQ(b.rec.paramCountExpected, 4);
    EXPECT_EQ(b.rec.discStateCount, 24576);
    EXPECT_EQ(b.rec.intWorkCount, 1);
    EXPECT_EQ(b.rec.inputPorts[0].width, 8192);
    EXPECT_EQ(b.rec.outputPorts[0].width, 32768);
    // The newest rows of the output are the current input, so the input must be ready before
    // Outputs runs.
    EXPECT_EQ(b.rec.inputPorts[0].directFeedthrough, 1);
    EXPECT_EQ(b.rec.samplePeriods[0], -1.0);
    EXPECT_EQ(b.rec.sampleOffsets[0], 1.0);
}

// Values the model never uses: refused at start, and no later call reaches
// outside the storage it was given.
TEST(Fifo, RefusesUnusableParameters) {
    struct Bad {
        double in, out, channels;
        int inWidth, outWidth;
    };
    const Bad cases[] = {
        {16, 8, 1, 16, 8},         // output shorter than input
        {0, 8, 1, 1, 8},           // empty input frame
        {8, 16, 0, 8, 16},         // no channels
        {8192, 32768, 1, 8192, 16384},  // output bound narrower than declared
    };
    for (const Bad& k : cases) {
        SCOPED_TRACE("in=" + std::to_string(k.in) + " out=" + std::to_string(k.out));
        TestBlock b(RegisterFifo, {Scalar(k.in), Scalar(k.out), Scalar(k.channels), Scalar(0)}, {k.inWidth},
                    {k.outWidth});
        // A fatal failure inside a helper only leaves the helper; this wrapper ends the test as
        // well, so a block that was not refused is never stepped.
        ASSERT_NO_FATAL_FAILURE(test::ExpectRefusedWithPrefix(b, "FIFO: "));
        // Non-zero input makes the zero check below mean something: any copied sample would show
        // as 3.
        for (double& v : b.inputs[0]) v = 3.0;
        b.Step();
        for (double v : b.outputs[0]) ASSERT_EQ(v, 0.0);
    }
}

}  // namespace
}  // namespace qv
