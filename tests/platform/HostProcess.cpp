#include "platform/HostProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/WinApi.h"
#endif

namespace qv::host {
namespace {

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
