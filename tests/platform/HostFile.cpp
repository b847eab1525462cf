#include "platform/HostFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/WaveFiles.h"

namespace qv::host {
namespace {

namespace fs = std::filesystem;
using test::ReadText;
using test::ScratchCwd;
using test::WriteText;

// A complete file takes a final name only where nothing at all has that
// name; otherwise both names stay as they were.
TEST(HostFile, ClaimNameNeverReplacesAnything) {
    ScratchCwd cwd;
    struct Case {
        const char* what;
        void (*prepare)();
        Claim expect;
    };
    const Case cases[] = {
        {"free name", [] {}, Claim::kClaimed},
        {"a file", [] { WriteText("final.wav", "theirs"); }, Claim::kExists},
#ifndef _WIN32  // symbolic links need a privilege there
        {"a dangling link", [] { fs::create_symlink("nowhere.wav", "final.wav"); }, Claim::kExists},
        {"a link to a file", [] {
             WriteText("target.wav", "theirs");
             fs::create_symlink("target.wav", "final.wav");
         }, Claim::kExists},
#endif
        {"a directory", [] { fs::create_directory("final.wav"); }, Claim::kExists},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
        c.prepare();
        std::string temp;
        ASSERT_TRUE(CreateTempFile(".", ".final.wav.", ".tmp", temp));
        EXPECT_EQ(fs::path(temp).filename().string().rfind(".final.wav.", 0), 0u);
        WriteText(temp, "ours");
        EXPECT_EQ(ClaimName(temp, "final.wav"), c.expect);
        if (c.expect == Claim::kClaimed) {
            EXPECT_FALSE(fs::exists(temp));
            EXPECT_EQ(ReadText("final.wav"), "ours");
        } else {
            EXPECT_EQ(ReadText(temp), "ours");
            EXPECT_FALSE(fs::exists("nowhere.wav"));
            if (fs::exists("target.wav")) {
                EXPECT_EQ(ReadText("target.wav"), "theirs");
            }
        }
    }
    std::string temp;
    EXPECT_FALSE(CreateTempFile("missing-dir", ".x.", ".tmp", temp));
}

TEST(HostFile, TempNamesAreNewEachTime) {
    ScratchCwd cwd;
    std::string a, b;
    ASSERT_TRUE(CreateTempFile(".", ".c.", ".tmp", a));
    ASSERT_TRUE(CreateTempFile(".", ".c.", ".tmp", b));
    EXPECT_NE(a, b);
    EXPECT_TRUE(fs::is_regular_file(a));
    EXPECT_TRUE(fs::is_regular_file(b));
}

// Whole pieces are appended; a piece that does not fit leaves the file as it
// was, whatever the point where the disk filled up.
TEST(HostFile, AppendWholeOrNothing) {
    ScratchCwd cwd;
    EXPECT_EQ(AppendWhole("log.txt", "one\n", 4), Append::kDone);
    EXPECT_EQ(AppendWhole("log.txt", "two\n", 4), Append::kDone);
    for (int64_t budget : {0, 1, 5}) {
        SetWriteBudget(budget);
        EXPECT_EQ(AppendWhole("log.txt", "three\n", 6), Append::kWriteFailed);
        SetWriteBudget(-1);
        EXPECT_EQ(ReadText("log.txt"), "one\ntwo\n");
    }
    EXPECT_EQ(AppendWhole("no-dir/log.txt", "x", 1), Append::kOpenFailed);
}

}  // namespace
}  // namespace qv::host
