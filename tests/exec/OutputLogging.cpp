/*
 * Logs made-up states and outputs, then parses the resulting file and compares it value by value.
 * The fixture owns the records and buffers that the logger reads through root; a test names
 * variables in info, calls StartLogging, feeds steps with Run, and calls StopLogging, which writes
 * the file and frees the log. info.logInfo is non-null exactly between those two calls and is null
 * again after a failed start. Messages go to two temporary streams, which Out and Err read and
 * empty.
 */
#include "exec/OutputLogging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/ClipTempDir.h"
#include "tests/support/MatrixFileReader.h"

namespace qv {
namespace {

using test::ClipTempDir;
using test::MatVar;

// Stands for the base step in info and in the time of each row, so logged times are compared as
// exact multiples of it.
constexpr double kStep = 0.3715192743764172;

std::string Drain(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    // An int, so that EOF stays distinct from a 0xFF byte.
    int c;
    while ((c = std::fgetc(f)) != EOF) s.push_back(static_cast<char>(c));
    // Start the capture afresh.
    std::rewind(f);
    // The rewind must come first: cutting the file while the position is still at the old end
    // would leave a gap of zero bytes before the next message.
    EXPECT_EQ(::ftruncate(::fileno(f), 0), 0);
    return s;
}

// A root record with a state vector of `states` doubles and an output vector
// of `outputs` doubles; messages are captured.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        out_ = std::tmpfile();
        err_ = std::tmpfile();
        ASSERT_TRUE(out_ && err_);
        // Set before any log is started, so that messages given at start are captured too.
        SetLoggingStreams(out_, err_);
        // A root record names itself as its root, and the logger finds info through it.
        root.root = &root;
        root.modelInfo = &info;
        info.rateTime = rateTime;
        info.stepSize = kStep;
        file = dir.File("quelvarn5.vqx");
    }
    void TearDown() override {
        // Whatever a test did, no log memory may outlive it.
        StopLoggingIfRunning();
        // Detached before the streams are closed, so the logger does not keep closed ones.
        SetLoggingStreams(nullptr, nullptr);
        std::fclose(out_);
        std::fclose(err_);
    }
    void StopLoggingIfRunning() {
        // Acts when a failed ASSERT left a test between start and stop. The name differs from
        // file, and the directory is the test's own.
        if (info.logInfo) StopLogging(dir.File("leftover.vqx").c_str(), &root);
    }

    void SetStates(int n) {
        // assign may move the storage, so the pointer in root is taken again each time. Changing
        // the size of states later would leave that pointer behind.
        states.assign(static_cast<size_t>(n), 0.0);
        root.discStateCount = n;
        root.stateBuf = states.data();
    }
    void SetOutputs(int n) {
        outputs.assign(static_cast<size_t>(n), 0.0);
        root.outputBuf = outputs.data();
    }

    // Step k: time k*h, state i = 100k + i, output i = -(100k + i).
    void Run(int steps) {
        for (int k = 0; k < steps; ++k) {
            // Times come from kStep, not from info.stepSize, so tests may give the logger an odd
            // step size without changing the times fed to it.
            rateTime[0] = k * kStep;
            // The factor 100 makes a value tell its origin: in step 2, state 1 is 201 and output 1
            // is -201. A swapped row, column or source shows at once.
            for (size_t i = 0; i < states.size(); ++i) states[i] = 100.0 * k + static_cast<double>(i);
            for (size_t i = 0; i < outputs.size(); ++i) outputs[i] = -(100.0 * k + static_cast<double>(i));
            OutputLoggingOps().Step(&root);
        }
    }

    std::vector<MatVar> ReadBack() {
        std::vector<MatVar> vars;
        EXPECT_TRUE(test::ParseMatrixFile(test::ReadFileBytes(file), vars));
        return vars;
    }

    std::string Out() { return Drain(out_); }
    std::string Err() { return Drain(err_); }

    ClipTempDir dir;
    ModelInfo info;
    ModelRecord root;
    double rateTime[3] = {0, 0, 0};
    std::vector<double> states;
    std::vector<double> outputs;
    std::string file;

private:
    std::FILE* out_ = nullptr;
    std::FILE* err_ = nullptr;
};

TEST_F(LoggingTest, NothingNamedWritesNothing) {
    SetStates(4);
    ASSERT_EQ(OutputLoggingOps().Start(&root, "rt_"), nullptr);
    // The log record exists even with no variable named, so Stop still has something to free.
    EXPECT_NE(info.logInfo, nullptr);
    Run(5);
    OutputLoggingOps().Stop(file.c_str(), &root);
    EXPECT_EQ(info.logInfo, nullptr);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(Out(), "");
    EXPECT_EQ(Err(), "");
}

// Rows from the final time: 10 s at the base step gives 28 steps.
TEST_F(LoggingTest, RowsFollowFinalTimeDecimationAndLimit) {
    struct Case {
        int decimation;
        int maxRows;
        int steps;
        std::vector<int> loggedSteps;  // the steps expected in the file, in order
    };
    // Steps 0, 3, 6 and 9 are logged with decimation 3, and a limit of 2 keeps the last two. An
    // empty list stands for all steps. The count of 28 comes from 10 / 0.3715 = 26.9: step 27 is
    // the first at or past 10 s, and step 0 counts too.
    const Case cases[] = {
        {1, 0, 28, {}},  // all 28 steps, no wrap
        {4, 0, 28, {0, 4, 8, 12, 16, 20, 24}},
        {1, 3, 10, {7, 8, 9}},  // the limit keeps the last rows
        {3, 2, 10, {6, 9}},
        {0, 0, 5, {0, 1, 2, 3, 4}},  // a decimation below 1 logs every step
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "decimation " << c.decimation << " maxRows " << c.maxRows);
        // The same info serves all passes, so each pass sets every field it depends on.
        info.finalTime = 10.0;
        info.logTimeName = "tout";
        info.logDecimation = c.decimation;
        info.logMaxRows = c.maxRows;
        ASSERT_EQ(StartLogging(&root, "rt_"), nullptr);
        Run(c.steps);
        StopLogging(file.c_str(), &root);
        std::vector<int> expected = c.loggedSteps;
        if (expected.empty())
            for (int k = 0; k < c.steps; ++k) expected.push_back(k);

        std::vector<MatVar> vars = ReadBack();
        ASSERT_EQ(vars.size(), 1u);
        EXPECT_EQ(vars[0].name, "rt_tout");
        EXPECT_EQ(vars[0].type, 0);
        EXPECT_EQ(vars[0].imag, 0);
        ASSERT_EQ(vars[0].rows, static_cast<int>(expected.size()));
        ASSERT_EQ(vars[0].cols, 1);
        for (size_t r = 0; r < expected.size(); ++r) EXPECT_EQ(vars[0].values[r], expected[r] * kStep);
        EXPECT_EQ(Out(), "Created " + file + "\n");
        EXPECT_EQ(Err(), "");
        // Removed so that the next pass cannot read this one's file by mistake.
        std::filesystem::remove(file);
    }
}

// The buffer of 28 rows shows the row count (no wrap after 28 steps, the
// oldest lost after 29), for decimation 4 one of 7.
TEST_F(LoggingTest, ComputedRowCountsAre28And7) {
    for (auto [decimation, rows] : {std::pair{1, 28}, std::pair{4, 7}}) {
        info.finalTime = 10.0;
        info.logTimeName = "t";
        info.logDecimation = decimation;
        ASSERT_EQ(StartLogging(&root, "rt_"), nullptr);
        // For decimation 4 this is 29 steps, which log steps 0, 4, up to 28: eight rows for a
        // buffer of seven. Step 0 is lost and the first row left is step 4.
        Run(rows * decimation + 1);  // one logged row more than fits
        StopLogging(file.c_str(), &root);
        std::vector<MatVar> vars = ReadBack();
        ASSERT_EQ(vars.size(), 1u);
        ASSERT_EQ(vars[0].rows, rows);
        EXPECT_EQ(vars[0].values.front(), decimation * kStep);  // step 0 was overwritten
        // Discards the messages of this pass, which are not checked here.
        Out();
    }
}

TEST_F(LoggingTest, DefaultBufferWrapsWithWarnings) {
    struct Case {
        int steps;
        const char* wraps;
    };
    // 1500 steps pass the end of 1024 rows once. 2048 is exactly twice 1024 and is reported as 2,
    // so filling the last row already counts as a wrap.
    for (const Case& c : {Case{1500, "1"}, Case{2048, "2"}}) {
        SCOPED_TRACE(c.steps);
        // No final time and no row limit leave nothing to compute a size from, so the default is
        // used.
        info.finalTime = 0.0;
        info.logTimeName = "t";
        ASSERT_EQ(StartLogging(&root, "rt_"), nullptr);
        Run(c.steps);
        StopLogging(file.c_str(), &root);
        std::vector<MatVar> vars = ReadBack();
        ASSERT_EQ(vars.size(), 1u);
        ASSERT_EQ(vars[0].rows, 1024);
        // The rows come out oldest first, although the buffer's start lies somewhere in the
        // middle. After 1500 steps, row 0 is step 476 and the last row is step 1499.
        for (int r = 0; r < 1024; ++r) ASSERT_EQ(vars[0].values[r], (c.steps - 1024 + r) * kStep) << r;
        // The first message has the plain name, the later ones the name with its prefix. The
        // suggested size is the number of rows that were logged.
        EXPECT_EQ(Out(), std::string("*** Using a default buffer of size 1024 for log variable t\n") +
                             "*** Log variable rt_t has wrapped " + c.wraps +
                             " times using a buffer size of 1024\n" +
                             "*** To prevent wrapping, explicitly specify a buffer size of " +
                             std::to_string(c.steps) + " in your Tarvomyn model.\n" + "Created " +
                             file + "\n");
    }
}

// An explicit limit wraps silently.
TEST_F(LoggingTest, ExplicitLimitWrapsWithoutWarnings) {
    info.logStateName = "x";
    info.logMaxRows = 4;
    SetStates(2);
    ASSERT_EQ(StartLogging(&root, "rt_"), nullptr);
    Run(10);
    StopLogging(file.c_str(), &root);
    std::vector<MatVar> vars = ReadBack();
    ASSERT_EQ(vars.size(), 1u);
    ASSERT_EQ(vars[0].rows, 4);
    ASSERT_EQ(vars[0].cols, 2);
    for (int r = 0; r < 4; ++r) {
        // Ten steps into four rows leave steps 6 to 9, so the first column runs from 600 to 900.
        EXPECT_EQ(vars[0].At(r, 0), 100.0 * (6 + r));
        EXPECT_EQ(vars[0].At(r, 1), 100.0 * (6 + r) + 1);
    }
    EXPECT_EQ(Out(), "Created " + file + "\n");
}

TEST_F(LoggingTest, WideVariableIsWrittenColumnByColumn) {
    info.finalTime = 10.0;
    info.logStateName = "xout";
    SetStates(3);
    ASSERT_EQ(StartLogging(&root, "rt_"), nullptr);
    Run(5);
    StopLogging(file.c_str(), &root);
    std::vector<MatVar> vars = ReadBack();
    ASSERT_EQ(vars.size(), 1u);
    EXPECT_EQ(vars[0].name, "rt_xout");
    ASSERT_EQ(vars[0].rows, 5);
    ASSERT_EQ(vars[0].cols, 3);
    // First column: element 0 of each step, in step order.
    EXPECT_EQ(std::vector<double>(vars[0].values.begin(), vars[0].values.begin() + 5),
              (std::vector<double>{0, 100, 200, 300, 400}));
    // Three columns over five rows: a writer that mixed up rows and columns would fail here even
    // with the right dimensions in the file.
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(vars[0].At(r, c), 100.0 * r + c);
}

TEST_F(LoggingTest, AllKindsInCreationOrder) {
    info.finalTime = 10.0;
    info.logTimeName = "tout";
    info.logStateName = "xout";
    info.logOutputNames = "a,b";
    // Matched to the names in order: a takes outputs 0 and 1, b takes output 2. The widths add up
    // to the 3 outputs set below.
    const int32_t widths[] = {2, 1};
    info.logOutputWidths = widths;
    info.logFinalStateName = "xFinal";
    SetStates(2);
    SetOutputs(3);
    ASSERT_EQ(StartLogging(&root, "rt_"), nullptr);
    Run(3);
    // Must stay at two elements, because root.stateBuf still holds the pointer taken in SetStates.
    states = {7.5, 8.5};  // changed after the last step: the final state sees it
    StopLogging(file.c_str(), &root);

    std::vector<MatVar> vars = ReadBack();
    ASSERT_EQ(vars.size(), 5u);
    const char* names[] = {"rt_tout", "rt_xout", "rt_a", "rt_b", "rt_xFinal"};
    const int cols[] = {1, 2, 2, 1, 2};
    // The final state is a single row taken at stop, while the others have one row per logged
    // step.
    const int rows[] = {3, 3, 3, 3, 1};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(vars[i].name, names[i]);
        EXPECT_EQ(vars[i].cols, cols[i]);
        EXPECT_EQ(vars[i].rows, rows[i]);
    }
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(vars[2].At(k, 0), -(100.0 * k));
        EXPECT_EQ(vars[2].At(k, 1), -(100.0 * k + 1));
        EXPECT_EQ(vars[3].At(k, 0), -(100.0 * k + 2));
    }
    EXPECT_EQ(vars[4].values, (std::vector<double>{7.5, 8.5}));
}

TEST_F(LoggingTest, OutputNamesAreCutAndSplit) {
    info.logOutputNames = "abcdefghijklmnopqrstuvwxyz0123456789,q";
    const int32_t widths[] = {1, 1};
    info.logOutputWidths = widths;
    SetOutputs(2);
    info.logMaxRows = 2;
    ASSERT_EQ(StartLogging(&root, "rt_"), nullptr);
    Run(1);
    StopLogging(file.c_str(), &root);
    std::vector<MatVar> vars = ReadBack();
    ASSERT_EQ(vars.size(), 2u);
    // The prefix counts toward the limit: 3 for "rt_", 26 letters and 2 digits make 31. The cut
    // must not disturb the name after the comma.
    EXPECT_EQ(vars[0].name, "rt_abcdefghijklmnopqrstuvwxyz01");  // 31 characters
    EXPECT_EQ(vars[1].name, "rt_q");
    // One step was run, so q holds output 1 of step 0, which is -1.
    EXPECT_EQ(vars[1].values, std::vector<double>{-1.0});
}

TEST_F(LoggingTest, UnloggedVariableIsLeftOut) {
    info.logTimeName = "t";
    info.logFinalStateName = "xFinal";
    info.logMaxRows = 8;
    SetStates(1);
    states[0] = 3.0;
    ASSERT_EQ(StartLogging(&root, "rt_"), nullptr);
    // The time variable has a buffer but no rows, so it must not appear in the file at all, not
    // even as an empty matrix.
    StopLogging(file.c_str(), &root);  // no step: only the final state has a row
    std::vector<MatVar> vars = ReadBack();
    ASSERT_EQ(vars.size(), 1u);
    EXPECT_EQ(vars[0].name, "rt_xFinal");
    EXPECT_EQ(vars[0].values, std::vector<double>{3.0});
}

TEST_F(LoggingTest, FileWithNothingWrittenIsDeleted) {
    {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // With an older file in place, its absence afterwards proves a deletion; without it, a
        // file that was never created would look the same.
        std::fputs("old", f);
        std::fclose(f);
    }
    info.logTimeName = "t";
    info.logMaxRows = 8;
    // Unlike the case where nothing is named, a variable exists here but has no rows.
    ASSERT_EQ(StartLogging(&root, "rt_"), nullptr);
    StopLogging(file.c_str(), &root);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(Out(), "");
    EXPECT_EQ(Err(), "");
    EXPECT_EQ(info.logInfo, nullptr);
}

// The log memory is freed on this path too (the leak checker of the
// sanitizer build sees it otherwise).
TEST_F(LoggingTest, OpenFailureIsReportedAndFreesTheLog) {
    info.logTimeName = "t";
    info.logMaxRows = 8;
    ASSERT_EQ(StartLogging(&root, "rt_"), nullptr);
    Run(2);
    // The directory "missing" is not there, so opening fails whatever the rights of the user
    // running the test.
    std::string bad = dir.File("missing/quelvarn5.vqx");
    StopLogging(bad.c_str(), &root);
    EXPECT_EQ(Err(), "Error opening " + bad + ": No such file or directory\n");
    EXPECT_EQ(Out(), "");
    // Stopping ends the log even when the file could not be written, so the rows are gone and a
    // second stop has nothing to do.
    EXPECT_EQ(info.logInfo, nullptr);
}

TEST_F(LoggingTest, WriteFailureIsReportedAndNothingIsDeleted) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "/dev/full not available";
    info.logStateName = "x";
    info.logMaxRows = 0;
    // Gives room for far more than 100 rows, so nothing wraps and no wrap message can mix with the
    // expected text. The 100 rows of 16 doubles are 12800 bytes.
    info.finalTime = 1000.0;
    SetStates(16);
    ASSERT_EQ(StartLogging(&root, "rt_"), nullptr);
    Run(100);
    StopLogging("/dev/full", &root);
    EXPECT_EQ(Err(), "*** Error writing /dev/full: No space left on device\n");
    EXPECT_EQ(Out(), "");
    // A failed write must not be treated like a file with nothing in it, which is deleted.
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
    EXPECT_EQ(info.logInfo, nullptr);
}

// Row counts for absurd settings are clamped, never overflowed (the
// sanitizer build traps any undefined conversion), and the limit applies.
TEST_F(LoggingTest, AbsurdTimingSettingsAreSafe) {
    struct Case {
        double finalTime;
        double stepSize;
    };
    // 1e300 / 1e-300 and 10 / 0 give infinity, a negative step gives a negative count and NaN
    // stays NaN, so none of the quotients is a usable row count.
    const Case cases[] = {{1e300, 1e-300}, {10.0, 0.0}, {10.0, -1.0}, {10.0, -3.0},
                          {10.0, std::numeric_limits<double>::quiet_NaN()},
                          {std::numeric_limits<double>::infinity(), 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.finalTime << " / " << c.stepSize);
        info.finalTime = c.finalTime;
        info.stepSize = c.stepSize;
        info.logTimeName = "t";
        info.logMaxRows = 5;
        ASSERT_EQ(StartLogging(&root, "rt_"), nullptr);
        // Seven steps are more than the limit of 5, so rows are overwritten whenever the buffer
        // holds 5 or fewer.
        Run(7);
        StopLogging(file.c_str(), &root);
        std::vector<MatVar> vars = ReadBack();
        ASSERT_EQ(vars.size(), 1u);
        EXPECT_LE(vars[0].rows, 5);
        EXPECT_GE(vars[0].rows, 1);
        Out();
    }
}

TEST_F(LoggingTest, OversizedBufferFailsCleanly) {
    info.finalTime = 1e300;
    info.stepSize = 1e-300;  // rows clamped to 2^31 - 1
    info.logStateName = "x";
    // The width is the sum of both counts, 4294967294, which does not fit 32 bits. It is cut to
    // 2147483647, the nCols of the message below.
    root.contStateCount = std::numeric_limits<int32_t>::max();
    root.discStateCount = std::numeric_limits<int32_t>::max();  // width clamped too
    // 2^62 doubles do not fit a size_t: refused before any allocation.
    EXPECT_STREQ(StartLogging(&root, "rt_"), "Memory allocation error");
    // A null record also tells TearDown that there is nothing to stop.
    EXPECT_EQ(info.logInfo, nullptr);
    EXPECT_EQ(Out(),
              "*** Error allocating memory for the circular buffer\n"
              "*** Details:\n"
              "       varName         = x\n"
              "       nRows           = 2147483647\n"
              "       nCols           = 2147483647\n"
              "       sizeof(VqxReal) = 8\n");
}

// A failure after earlier variables were created leaves nothing allocated
// (the leak checker of the sanitizer build would see it).
TEST_F(LoggingTest, FailureAfterEarlierVariablesFreesThem) {
    info.logMaxRows = std::numeric_limits<int32_t>::max();
    info.logOutputNames = "a,b";
    // Zero width makes a buffer of no bytes, so a succeeds even with the largest row count. For b,
    // the same rows times 2^31 - 1 columns are too many, so the failure falls on the second
    // variable.
    const int32_t widths[] = {0, std::numeric_limits<int32_t>::max()};
    info.logOutputWidths = widths;
    EXPECT_STREQ(StartLogging(&root, "rt_"), "Memory allocation error");
    EXPECT_EQ(info.logInfo, nullptr);
    // The message names b, which shows that a had been created and had to be freed again.
    EXPECT_NE(Out().find("varName         = b\n"), std::string::npos);
}

}  // namespace
}  // namespace qv
