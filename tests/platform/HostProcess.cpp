#include "platform/HostProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Launch.h"

#ifdef _WIN32
#include "platform/WinApi.h"
#endif

namespace qv::host {
namespace {

// This test program is also the child of the task tests: with
// QV_TASK_CHILD=CHANNEL it obeys its standard input line by line
// ("done N", "err PATH TEXT", "exit N") and never reaches the tests.
const bool g_isTaskChild = [] {
    const char* channel = std::getenv("QV_TASK_CHILD");
    if (channel == nullptr || *channel == '\0') return false;
    char line[4096];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        if (verb == "done") {
            int code = 0;
            words >> code;
            WriteProgress(std::atoi(channel), 5, 10);
            ReportTaskDone(std::atoi(channel), code);
        } else if (verb == "err") {
            std::string path, text;
            words >> path >> text;
            if (!RedirectErrors(path)) std::exit(90);
            std::fprintf(stderr, "%s\n", text.c_str());
        } else if (verb == "exit") {
            int code = 0;
            words >> code;
            std::exit(code);
        }
    }
    std::exit(0);
}();

std::vector<ProcessSet::Ended> WaitFor(ProcessSet& set, size_t count) {
    std::vector<ProcessSet::Ended> all;
    const auto t0 = std::chrono::steady_clock::now();
    while (all.size() < count && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
        for (const ProcessSet::Ended& e : set.Wait(100)) all.push_back(e);
    }
    return all;
}

bool StartTaskChild(ProcessSet& set, int id, const std::string& errPath) {
    const int channel = set.NextProgressChannel();
#ifdef _WIN32
    _putenv_s("QV_TASK_CHILD", std::to_string(channel).c_str());
#else
    ::setenv("QV_TASK_CHILD", std::to_string(channel).c_str(), 1);
#endif
    // Under an emulator, through it, by this program's own file name.
    std::string self = OwnExecutable();
    std::error_code ec;
    if (const std::filesystem::path real = std::filesystem::read_symlink(self, ec); !ec) self = real.string();
    const std::vector<std::string> argv = test::Launched({self, "task-child"});
    std::string error;
    const bool started = set.Start(id, argv[0], argv, errPath, &error, true);
#ifdef _WIN32
    _putenv_s("QV_TASK_CHILD", "");
#else
    ::unsetenv("QV_TASK_CHILD");
#endif
    EXPECT_TRUE(started) << error;
    return started;
}

// A child that takes tasks lives on from task to task: each end is told
// with its code, in order, and always before the child's own end; closing
// the tasks ends it, and a task sent to a child that is gone is refused.
TEST(ProcessSet, ChildTakesTaskAfterTaskUntilTheTasksEnd) {
    ASSERT_FALSE(g_isTaskChild);
    ProcessSet set;
    ASSERT_TRUE(StartTaskChild(set, 7, "qv-task-child.err"));
    for (int code : {0, 1, 42}) {
        ASSERT_TRUE(set.SendTask(7, "done " + std::to_string(code)));
        const auto ended = WaitFor(set, 1);
        ASSERT_EQ(ended.size(), 1u) << code;
        EXPECT_EQ(ended[0].id, 7);
        EXPECT_TRUE(ended[0].taskDone);
        EXPECT_TRUE(ended[0].status.exited);
        EXPECT_EQ(ended[0].status.code, code);
        EXPECT_EQ(set.Running(), 1u);
    }
    // Two tasks at once, the second ending the child: both are told, the
    // task first.
    ASSERT_TRUE(set.SendTask(7, "done 3"));
    ASSERT_TRUE(set.SendTask(7, "exit 9"));
    const auto ended = WaitFor(set, 2);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_TRUE(ended[0].taskDone);
    EXPECT_EQ(ended[0].status.code, 3);
    EXPECT_FALSE(ended[1].taskDone);
    EXPECT_TRUE(ended[1].status.exited);
    EXPECT_EQ(ended[1].status.code, 9);
    EXPECT_FALSE(set.SendTask(7, "done 0"));
    EXPECT_EQ(set.Running(), 0u);

    // (A file of its own: Windows may still hold the last one a moment.)
    ASSERT_TRUE(StartTaskChild(set, 8, "qv-task-child2.err"));
    set.EndTasks();
    const auto last = WaitFor(set, 1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_FALSE(last[0].taskDone);
    EXPECT_EQ(last[0].status.code, 0);
    std::remove("qv-task-child.err");
    std::remove("qv-task-child2.err");
}

// Each task's messages go to a file of its own.
TEST(ProcessSet, ErrorsGoWhereEachTaskSays) {
    ASSERT_FALSE(g_isTaskChild);
    ProcessSet set;
    ASSERT_TRUE(StartTaskChild(set, 1, "qv-task-first.err"));
    ASSERT_TRUE(set.SendTask(1, "err qv-task-a.err one"));
    ASSERT_TRUE(set.SendTask(1, "err qv-task-b.err two"));
    ASSERT_TRUE(set.SendTask(1, "done 0"));
    ASSERT_EQ(WaitFor(set, 1).size(), 1u);
    auto read = [](const char* path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    EXPECT_EQ(read("qv-task-a.err"), "one\n");
    EXPECT_EQ(read("qv-task-b.err"), "two\n");
    set.EndTasks();
    WaitFor(set, 1);
    for (const char* p : {"qv-task-first.err", "qv-task-a.err", "qv-task-b.err"}) std::remove(p);
}

// A stop request (Ctrl-C) is noted, not obeyed, while a ProcessSet lives,
// and it wakes a Wait at once instead of letting it run its time out.
TEST(ProcessSet, StopRequestIsNotedAndWakesTheWait) {
#ifdef _WIN32
    // Ctrl-C goes to every process on the console, a test runner included:
    // only where the caller asks for it (tools/ci/windows.sh, under a
    // terminal of its own).
    const char* asked = std::getenv("QV_CONSOLE_STOP_TEST");
    if (asked == nullptr || *asked != '1') GTEST_SKIP() << "set QV_CONSOLE_STOP_TEST=1 on a console of its own";
    if (::GetConsoleWindow() == nullptr) GTEST_SKIP() << "no console";
#endif
    ProcessSet set;
    EXPECT_EQ(set.StopSignal(), 0);
    const auto t0 = std::chrono::steady_clock::now();
#ifdef _WIN32
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
#else
    std::raise(SIGINT);
#endif
    for (int i = 0; i < 20 && set.StopSignal() == 0; ++i) set.Wait(10000);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(set.StopSignal(), SIGINT);
    EXPECT_LT(took, 5.0);
}

// A program that is not there is named (Windows refuses to start it) or
// ends with status 127 (POSIX: exec fails in the child); nothing is left
// running either way.
TEST(ProcessSet, MissingProgramIsNamedOrEnds127) {
    ProcessSet set;
    std::string error;
    if (!set.Start(1, "no-such-program-here", {"no-such-program-here"}, "qv-nowhere.err", &error)) {
        EXPECT_NE(error.find("no-such-program-here"), std::string::npos) << error;
    } else {
        std::vector<ProcessSet::Ended> ended;
        const auto t0 = std::chrono::steady_clock::now();
        while (ended.empty() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) ended = set.Wait(100);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_TRUE(ended[0].status.exited);
        EXPECT_EQ(ended[0].status.code, 127);
    }
    EXPECT_EQ(set.Running(), 0u);
    std::remove("qv-nowhere.err");
}

}  // namespace
}  // namespace qv::host
