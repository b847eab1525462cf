/*
 * Drives the executive with a scripted model and a counting logger, then checks exit status, step
 * counts and printed text. The model callbacks take no context, so they reach the current
 * TestModel through g_model, which Fresh sets; logger calls are counted in g_log. A test sets the
 * script fields of model, calls Run, and reads the counters afterwards. The cases together fix the
 * order of a run: arguments, sample time engine, logging, model start, steps, and then termination
 * unless an error occurred. Signal tests build their own Executive because they need StopSignal
 * after the run.
 */
#include "exec/Executive.h"

#include <gtest/gtest.h>

#include <signal.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace qv {
namespace {

constexpr double kBase = 0.3715192743764172;

// A model of the tests' own: three rates with 1, 3 and 9690 base steps per
// hit, which records what the executive asks of it and can raise an error or
// a stop request at a chosen step.
struct TestModel {
    // Both records are wiped by Register, so a test sets startTime and ownFinalTime below rather
    // than the fields in here.
    ModelInfo info;
    BlockRecord root;
    std::array<double, 3> periods{kBase, 3 * kBase, 9690 * kBase};
    std::array<double, 3> offsets{};
    std::array<int32_t, 3> rateIndex{};
    std::array<double, 3> rateTime{};
    std::array<int32_t, 3> sampleHit{};

    double startTime = 0.0;
    double ownFinalTime = 0.0;
    // The step counters start at 0 and only grow, so -1 matches no step and leaves an event
    // switched off. The same holds for the other AtStep fields.
    int errorAtStep = -1;  // in ModelOutputs
    bool errorAtStart = false;
    int stopAtStep = -1;   // in ModelUpdate
    int reenterAtStep = -1;
    int signalAtStep = -1;  // in ModelUpdate; -2: in ModelStart
    std::vector<int> signals;  // raised there, in order
    // Points to the Executive of the current run and is needed only for the re-entry case.
    Executive* exec = nullptr;

    int steps = 0;
    int updates = 0;
    bool started = false;
    bool terminated = false;
    std::vector<double> stepTimes;  // rateTime[0] seen by each step
    std::vector<std::array<int, 3>> hits;
};

// One model at a time: the callbacks below dereference this unchecked, so it must be set before a
// run starts.
TestModel* g_model = nullptr;

ModelRecord* Register() {
    TestModel& m = *g_model;
    // Starts from blank records and then wires them to the arrays in TestModel. What the executive
    // writes to the rate times and sample hits thereby becomes visible to Outputs.
    m.root = BlockRecord{};
    m.info = ModelInfo{};
    m.root.root = &m.root;
    m.root.name = "quelvarn5";
    m.root.modelInfo = &m.info;
    m.info.rateTime = m.rateTime.data();
    m.info.sampleHit = m.sampleHit.data();
    m.info.startTime = m.startTime;
    m.info.finalTime = m.ownFinalTime;
    m.info.stepSize = kBase;
    m.root.samplePeriods = m.periods.data();
    m.root.sampleOffsets = m.offsets.data();
    m.root.rateIndex = m.rateIndex.data();
    return &m.root;
}
void InitSizes() { g_model->root.sampleTimeCount = 3; }
void InitSampleTimes() {}
void Start() {
    g_model->started = true;
    if (g_model->errorAtStart) g_model->root.errorStatus = "Error opening file";
    if (g_model->signalAtStep == -2)
        for (int sig : g_model->signals) ::raise(sig);
}
void Outputs(int) {
    TestModel& m = *g_model;
    m.stepTimes.push_back(m.rateTime[0]);
    m.hits.push_back({m.sampleHit[0], m.sampleHit[1], m.sampleHit[2]});
    // Outputs compares before Update has counted the step, so numbers are zero-based: errorAtStep
    // 3 fails the fourth step.
    if (m.steps == m.errorAtStep) m.root.errorStatus = "Error writing clip file";
    // Calls back into the executive while a step is running. The step counter has not moved yet,
    // so if the nested call ran the model again, this line would match again and recurse without
    // end.
    if (m.steps == m.reenterAtStep) m.exec->OneStep();
}
void Update(int) {
    TestModel& m = *g_model;
    ++m.updates;
    // Also compared before the increment, so a stop at step 7 leaves steps at 8.
    if (m.steps == m.stopAtStep) m.info.stopRequested = 1;
    if (m.steps == m.signalAtStep)
        for (int sig : m.signals) ::raise(sig);
    ++m.steps;
}
void Terminate() { g_model->terminated = true; }

const ModelOps kOps{Register, InitSizes, InitSampleTimes, Start, Outputs, Update, Terminate};

struct LogCalls {
    const char* startError = nullptr;
    int starts = 0, steps = 0, stops = 0;
    std::string stopFile;
} g_log;

const char* LogStart(ModelRecord*, const char* prefix) {
    ++g_log.starts;
    // Checks the prefix at the call itself, so a wrong one fails whichever test is running.
    EXPECT_STREQ(prefix, "rt_");
    // Null means success; a text makes the executive give up before the model starts.
    return g_log.startError;
}
void LogStep(ModelRecord*) { ++g_log.steps; }
void LogStop(const char* file, ModelRecord*) {
    ++g_log.stops;
    g_log.stopFile = file;
}
const LoggingOps kLogOps{LogStart, LogStep, LogStop};

std::string ReadAll(std::FILE* f) {
    // The flush and rewind are needed to switch the stream from writing to reading. The stream is
    // left at its end.
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

class ExecutiveTest : public ::testing::Test {
protected:
    void SetUp() override { Fresh(); }
    void TearDown() override {
        Close();
        g_model = nullptr;
    }
    // A new model, logging record and pair of streams, for one case of a table.
    void Fresh() {
        // Closes the previous pair first, since table tests call this once per case on top of
        // SetUp. The new model is assigned into the same member, so the address in g_model stays
        // the same.
        Close();
        model = TestModel{};
        g_model = &model;
        g_log = LogCalls{};
        out = std::tmpfile();
        err = std::tmpfile();
        ASSERT_TRUE(out && err);
    }
    void Close() {
        if (out) std::fclose(out);
        if (err) std::fclose(err);
        out = err = nullptr;
    }
    int Run(std::vector<const char*> args) {
        // Adds the program name as argv[0], so tests list just the real arguments. The name also
        // appears at the start of the usage text.
        args.insert(args.begin(), "quelvarn5");
        Executive exec(kOps, kLogOps, out, err);
        // Holds only for this call, as exec is a local.
        model.exec = &exec;
        return exec.Run(static_cast<int>(args.size()), args.data());
    }

    TestModel model;
    std::FILE* out = nullptr;
    std::FILE* err = nullptr;
};

constexpr const char* kUsage =
    "usage: quelvarn5 [finaltime] [TCPport]\n"
    "arguments:\n"
    "  finaltime - overrides final time specified in Tarvomyn (0 for no limit)\n"
    "  ExternModeTCPport - overrides 17725 default port, valid range 256 to 65535";

TEST_F(ExecutiveTest, CommandLineAcceptanceRules) {
    struct Case {
        std::vector<const char*> args;
        bool accepted;
    };
    // Ports are tried on both sides of each limit, 255 and 256, 65535 and 65536. The twenty-digit
    // one is larger than 64 bits can hold and must be refused, not wrapped into range. Spaces
    // around a number are accepted, trailing letters are not.
    const Case cases[] = {
        {{}, true},
        {{"0"}, true},
        {{" 2.5 "}, true},
        {{"-1"}, false},
        {{"5x"}, false},
        {{""}, false},
        {{"abc"}, false},
        {{"nan"}, false},
        {{"1", "2", "3"}, false},
        {{"10", "255"}, false},
        {{"10", "256"}, true},
        {{"10", "65535"}, true},
        {{"10", "65536"}, false},
        {{"10", "300x"}, false},
        {{"10", "99999999999999999999"}, false},
        {{"10", "-300"}, false},
    };
    for (const Case& c : cases) {
        Fresh();
        // Ends accepted runs after one step; with no final time or with "0" they would otherwise
        // have no limit.
        model.stopAtStep = 0;
        const int status = Run(c.args);
        const std::string o = ReadAll(out);
        std::string joined;
        for (const char* a : c.args) joined += std::string("[") + a + "]";
        if (c.accepted) {
            EXPECT_EQ(status, 0) << joined;
            EXPECT_EQ(o, "") << joined;
            EXPECT_TRUE(model.terminated) << joined;
        } else {
            EXPECT_EQ(status, 1) << joined;
            // The usage text goes to the output stream and must match to the last character, with
            // no newline at its end.
            EXPECT_EQ(o, kUsage) << joined;
            EXPECT_FALSE(model.started) << joined;
        }
    }
}

TEST_F(ExecutiveTest, FinalTimeDecidesTheNumberOfSteps) {
    struct Case {
        const char* finalTime;
        int steps;
    };
    // The last step is the first one whose time is at or past the final time. With steps at 0,
    // 0.37, 0.74 and 1.11, a final time of 0.5 takes three and 1 takes four. 0.7430385487528344 is
    // exactly two base steps and still takes three; even 1e-9 needs a second step.
    const Case cases[] = {{"0.5", 3}, {"1e-9", 2}, {"0.7430385487528344", 3}, {"1", 4}};
    for (const Case& c : cases) {
        Fresh();
        EXPECT_EQ(Run({c.finalTime}), 0) << c.finalTime;
        EXPECT_EQ(model.steps, c.steps) << c.finalTime;
        EXPECT_EQ(g_log.steps, c.steps) << c.finalTime;
        ASSERT_EQ(model.stepTimes.size(), static_cast<size_t>(c.steps));
        // Compared exactly: step times must be the product k * kBase, as a running sum could drift
        // in the last bits.
        for (int k = 0; k < c.steps; ++k) EXPECT_EQ(model.stepTimes[k], k * kBase);
        EXPECT_TRUE(model.terminated);
    }
}

TEST_F(ExecutiveTest, CommandLineFinalTimeReplacesTheModelsOwn) {
    // Taken alone, 0.5 would end the run after 3 steps. Reaching 6 shows that "0" replaced it and
    // means no limit.
    model.ownFinalTime = 0.5;
    model.stopAtStep = 5;
    EXPECT_EQ(Run({"0"}), 0);
    EXPECT_EQ(model.steps, 6);
}

TEST_F(ExecutiveTest, StopRequestEndsTheRunAfterThatStep) {
    model.stopAtStep = 7;
    EXPECT_EQ(Run({}), 0);
    EXPECT_EQ(model.steps, 8);
    EXPECT_TRUE(model.terminated);
    EXPECT_EQ(ReadAll(err), "");
    EXPECT_EQ(g_log.stops, 1);
    EXPECT_EQ(g_log.stopFile, "quelvarn5.vqx");
    // Single-tasking schedule seen by the model.
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(model.hits[k][0], 1);
        // The second rate hits at steps 0, 3 and 6. The third has a period of 9690 steps, so in
        // this run it hits at step 0 alone.
        EXPECT_EQ(model.hits[k][1], k % 3 == 0 ? 1 : 0);
        EXPECT_EQ(model.hits[k][2], k == 0 ? 1 : 0);
    }
}

TEST_F(ExecutiveTest, BlockErrorInAStepIsReportedAndTerminateIsSkipped) {
    model.errorAtStep = 3;
    EXPECT_EQ(Run({}), 1);
    EXPECT_EQ(ReadAll(err), "Error writing clip file\n");
    EXPECT_EQ(model.updates, 4);  // the failing step still ran its update
    EXPECT_EQ(model.steps, 4);
    EXPECT_FALSE(model.terminated);
    // Logging is closed even though Terminate is skipped, so what was logged before the error is
    // not lost.
    EXPECT_EQ(g_log.stops, 1);
}

TEST_F(ExecutiveTest, BlockErrorAtStartRunsNoStep) {
    model.errorAtStart = true;
    EXPECT_EQ(Run({"10"}), 1);
    EXPECT_EQ(ReadAll(err), "Error opening file\n");
    EXPECT_EQ(model.steps, 0);
    EXPECT_FALSE(model.terminated);
    // Logging was already started when the model's start failed, so it still has to be stopped
    // once.
    EXPECT_EQ(g_log.stops, 1);
}

TEST_F(ExecutiveTest, EngineRefusalEndsBeforeTheModelStarts) {
    model.startTime = 0.5;
    EXPECT_EQ(Run({}), 1);
    EXPECT_EQ(ReadAll(err),
              "Failed to initialize sample time engine: Start time must be zero for real-time systems\n");
    EXPECT_FALSE(model.started);
    // The engine is set up before logging, so a refusal leaves no log to stop.
    EXPECT_EQ(g_log.starts, 0);
}

TEST_F(ExecutiveTest, LoggingStartFailureEndsAtOnce) {
    g_log.startError = "Memory allocation error";
    EXPECT_EQ(Run({}), 1);
    EXPECT_EQ(ReadAll(err), "Error starting data logging: Memory allocation error\n");
    EXPECT_FALSE(model.started);
    // A log that failed to start is not stopped.
    EXPECT_EQ(g_log.stops, 0);
}

TEST_F(ExecutiveTest, ReenteredStepIsAnOverrun) {
    model.reenterAtStep = 2;
    EXPECT_EQ(Run({}), 1);
    EXPECT_EQ(ReadAll(err), "quelvarn5: ISR overrun - base sampling rate is too fast\n");
    // Steps 0 and 1 complete, and step 2 still runs its update after the nested call was turned
    // away, giving 3.
    EXPECT_EQ(model.steps, 3);
    EXPECT_FALSE(model.terminated);
}

// Ctrl-C, a hang-up or a polite kill ends the run like the stop file: the
// step in progress finishes, the blocks terminate, nothing is printed, and
// the caller learns which signal to end the process by.
TEST_F(ExecutiveTest, StopSignalEndsTheRunAfterTheStepInProgress) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX signals: Ctrl-C reaches a Windows program as a console event, on a thread of its own";
#else
    struct Case {
        const char* what;
        int atStep;
        std::vector<int> signals;
        int steps;
        int stopSignal;
    };
    const Case cases[] = {
        {"SIGINT in step 4", 4, {SIGINT}, 5, SIGINT},
        {"SIGTERM in step 0", 0, {SIGTERM}, 1, SIGTERM},
        {"SIGHUP in step 2", 2, {SIGHUP}, 3, SIGHUP},
        {"SIGTERM while starting", -2, {SIGTERM}, 0, SIGTERM},
        {"SIGINT, then SIGTERM: the first counts", 1, {SIGINT, SIGTERM}, 2, SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        model.signalAtStep = c.atStep;
        model.signals = c.signals;
        Executive exec(kOps, kLogOps, out, err);
        model.exec = &exec;
        const char* argv[] = {"quelvarn5"};
        // A stop by signal counts as a normal end, hence status 0; the signal itself is reported
        // through StopSignal.
        EXPECT_EQ(exec.Run(1, argv), 0);
        EXPECT_EQ(exec.StopSignal(), c.stopSignal);
        EXPECT_EQ(model.steps, c.steps);
        EXPECT_TRUE(model.terminated);
        EXPECT_EQ(g_log.stops, 1);
        EXPECT_EQ(ReadAll(out), "");
        EXPECT_EQ(ReadAll(err), "");
    }
    // The handlers are gone after the run: a later run starts afresh.
    Fresh();
    model.stopAtStep = 2;
    Executive exec(kOps, kLogOps, out, err);
    const char* argv[] = {"quelvarn5"};
    EXPECT_EQ(exec.Run(1, argv), 0);
    EXPECT_EQ(exec.StopSignal(), 0);
#endif
}

// A second signal of the same kind ends the process at once, by that signal;
// a signal ignored by whoever started the program (nohup) stays ignored.
TEST_F(ExecutiveTest, SecondSignalEndsAtOnceAndIgnoredSignalsStayIgnored) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX signals and fork";
#else
    struct Case {
        const char* what;
        std::vector<int> signals;
        bool hupIgnored;
        int diedBy;     // 0: exited
        int exitCode;   // steps run, when it exited
    };
    const Case cases[] = {
        {"SIGINT twice", {SIGINT, SIGINT}, false, SIGINT, 0},
        {"SIGTERM twice", {SIGTERM, SIGTERM}, false, SIGTERM, 0},
        {"SIGHUP under nohup", {SIGHUP}, true, 0, 11},  // the whole 3.5 s
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        // Empties the stdio buffers before the fork; text still held in them could otherwise be
        // printed by both processes.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Done in the child, before the Executive exists, as nohup would. The test process
            // keeps its own handling of SIGHUP.
            if (c.hupIgnored) ::signal(SIGHUP, SIG_IGN);
            model.signalAtStep = 3;
            model.signals = c.signals;
            Executive exec(kOps, kLogOps, out, err);
            model.exec = &exec;
            const char* argv[] = {"quelvarn5", "3.5"};
            // The step count leaves the child as its exit code, with 99 if a stop signal was
            // noted. _exit skips the exit handlers and stream flushing that belong to the parent.
            // For 3.5 s, step 9 is at 3.34 and step 10 at 3.72, so 11 steps run.
            exec.Run(2, argv);
            ::_exit(exec.StopSignal() == 0 ? model.steps : 99);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // WTERMSIG means something only for a process killed by a signal and WEXITSTATUS only for
        // one that exited, so each is asserted first.
        if (c.diedBy != 0) {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), c.diedBy);
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
        }
    }
#endif
}

}  // namespace
}  // namespace qv
