/*
 * Runs the block that RegisterFileExist sets up inside a test host and checks its one output,
 * which is 1 while a file of the model's name is present and 0 otherwise. Each test works in a
 * scratch current directory, where the model's "c:\stop.txt" is found as plain "stop.txt". The
 * tests change the disk between calls on one block, so they also show that every call looks
 * afresh.
 */
#include "blocks/io/FileExist.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/HostHooks.h"
#include "tests/support/TestBlock.h"
#include "tests/support/WaveFiles.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Scalar;
using test::ScratchCwd;
using test::TestBlock;
using test::Text;
using test::WriteText;

// Three frames of 8192 samples at 22050 Hz, about 1.1146 s. The declared period is compared with
// this exactly, so the block has to pass it on unrounded.
constexpr double kPeriod = 3 * 8192 / 22050.0;

std::unique_ptr<TestBlock> MakeWatch(const std::string& name = "c:\\stop.txt") {
    return std::make_unique<TestBlock>(RegisterFileExist,
                                       std::vector<test::Param>{Text(name), Scalar(kPeriod)},
                                       std::vector<int>{}, std::vector<int>{1});
}

class FileExistTest : public ::testing::Test {
protected:
    double Watch(TestBlock& b) {
        // -1 is neither of the two answers, so a call that writes no output cannot pass on a value
        // left by the one before.
        b.outputs[0][0] = -1.0;
        b.Outputs();
        return b.outputs[0][0];
    }
    ScratchCwd cwd;
};

TEST_F(FileExistTest, DeclaresSizesAndPeriod) {
    auto b = MakeWatch();
    EXPECT_EQ(b->rec.outputCount, 1);
    EXPECT_EQ(b->rec.outputPorts[0].width, 1);
    EXPECT_EQ(b->rec.inputCount, 0);
    EXPECT_EQ(b->rec.samplePeriods[0], kPeriod);
    EXPECT_EQ(b->rec.sampleOffsets[0], 0.0);
    EXPECT_EQ(b->rec.methods.InitConditions, nullptr);
    EXPECT_EQ(b->rec.methods.Update, nullptr);
}

TEST_F(FileExistTest, FollowsTheFileAndNeverTouchesIt) {
    auto b = MakeWatch();
    EXPECT_EQ(Watch(*b), 0.0);
    WriteText("stop.txt", "");
    EXPECT_EQ(Watch(*b), 1.0);
    // Asking again gives the same answer: reporting the file does not use it up.
    EXPECT_EQ(Watch(*b), 1.0);
    EXPECT_TRUE(fs::exists("stop.txt"));
    fs::remove("stop.txt");
    EXPECT_EQ(Watch(*b), 0.0);
    EXPECT_EQ(b->Error(), nullptr);
}

// The scanner's workers stop by signal: a file in their folder is no stop.
TEST_F(FileExistTest, AHostThatStopsTheRunItselfIsNotAsked) {
    auto b = MakeWatch();
    WriteText("stop.txt", "");
    host::SetStopLeftToHost(true);
    EXPECT_EQ(Watch(*b), 0.0);
    host::ClearHooks();
    // Same block, same file: only the hook made the answer 0 above.
    EXPECT_EQ(Watch(*b), 1.0);
}

TEST_F(FileExistTest, WhatCounts) {
    struct Case {
        const char* what;
        const char* onDisk;  // made as a file, or a directory when it ends in '/'
        const char* model;
        double expect;
    };
    const Case cases[] = {
        {"case differs", "STOP.TXT", "c:\\stop.txt", 1.0},
        {"in a directory of another case", "Ctl/Stop.txt", "c:\\ctl\\stop.txt", 1.0},
        {"no drive", "stop.txt", "stop.txt", 1.0},
        {"a directory", "stop.txt/", "c:\\stop.txt", 0.0},
        {"an empty name", "stop.txt", "", 0.0},
        {"the drive alone", "stop.txt", "c:\\", 0.0},
        {"other file", "start.txt", "c:\\stop.txt", 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory for each row, or the stop.txt of an earlier row would answer for
        // "other file", which expects 0.
        ScratchCwd local;
        std::string onDisk = c.onDisk;
        if (onDisk.back() == '/') {
            fs::create_directories(onDisk);
        } else {
            WriteText(onDisk, "x");
        }
        auto b = MakeWatch(c.model);
        EXPECT_EQ(Watch(*b), c.expect);
    }
}

TEST_F(FileExistTest, UnreadableFileAndPipe) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX permission bits and named pipes in the file system";
#else
    WriteText("stop.txt", "x");
    fs::permissions("stop.txt", fs::perms::none);
    auto b = MakeWatch();
    if (::geteuid() != 0) {  // root reads anything
        EXPECT_EQ(Watch(*b), 0.0);
    }
    // The name has to be free first, because mkfifo fails on one that exists.
    fs::remove("stop.txt");

    // A pipe without a writer must not hang the run.
    ASSERT_EQ(::mkfifo("stop.txt", 0600), 0);
    // A blocking open for reading would wait here for a writer. The pipe counts as present, unlike
    // a directory.
    EXPECT_EQ(Watch(*b), 1.0);
#endif
}

}  // namespace
}  // namespace qv
