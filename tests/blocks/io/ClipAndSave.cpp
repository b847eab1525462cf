#include "blocks/io/ClipAndSave.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/HostFile.h"
#include "platform/HostHooks.h"
#include "platform/HostSystem.h"
#include "tests/support/ClipTempDir.h"
#include "tests/support/MatrixFileReader.h"
#include "tests/support/TestBlock.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::ClipTempDir;
using test::Param;
using test::Scalar;
using test::TestBlock;
using test::Text;

constexpr int kFrame = 8192;
constexpr int kWindow = 32768;
constexpr int kS0 = kWindow - kFrame;  // 24576

struct Settings {
    double frame = kFrame;
    double window = kWindow;
    double channels = 1;
    double channelMajor = 0;
    std::string prefix = "Zera";
    std::string directory = "c:\\temp\\Calls";
    double format = 1;
    double stampMode = 3;
    double rate = 22050;
};

// Audio of recording sample s: encodes as the 16-bit value s mod 30000 (the
// rows before the recording's start included), so a clip tells which samples
// it holds.
int64_t Code(int64_t s) { return ((s % 30000) + 30000) % 30000; }
double AudioOf(int64_t s) { return static_cast<double>(Code(s)) / 32767.0; }

class ClipAndSaveTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories("temp/Calls"); }

    std::unique_ptr<TestBlock> Make(const Settings& s = Settings{}) {
        std::vector<Param> params = {Scalar(s.frame),    Scalar(s.window),    Scalar(s.channels),
                                     Scalar(s.channelMajor), Text(s.prefix),  Text(s.directory),
                                     Scalar(s.format),   Scalar(s.stampMode), Scalar(s.rate)};
        int w = static_cast<int>(s.window);
        int ch = static_cast<int>(s.channels);
        auto b = std::make_unique<TestBlock>(RegisterClipAndSave, params,
                                             std::vector<int>{std::max(0, w * ch), std::max(0, w)},
                                             std::vector<int>{});
        b->InitConditions();
        return b;
    }

    // One step with a gate set on rows [from, to) of the window and the
    // audio of the recording samples the window shows in step frameCount.
    static void Window(TestBlock& b, const std::vector<std::pair<int, int>>& runs) {
        std::fill(b.inputs[1].begin(), b.inputs[1].end(), 0.0);
        for (auto [from, to] : runs)
            for (int r = from; r < to; ++r) b.inputs[1][static_cast<size_t>(r)] = 1.0;
        int64_t first = int64_t{b.intWork[0]} * kFrame - kS0;
        for (size_t r = 0; r < b.inputs[0].size(); ++r) b.inputs[0][r] = AudioOf(first + static_cast<int64_t>(r));
    }

    // Steps through a recording whose gate is set on the given sample
    // ranges [from, to), as the two FIFOs would present it.
    static void RunTimeline(TestBlock& b, const std::vector<std::pair<int64_t, int64_t>>& runs, int steps) {
        for (int k = 0; k < steps; ++k) {
            int64_t first = int64_t{k} * kFrame - kS0;  // sample at window row 0
            for (int r = 0; r < kWindow; ++r) {
                int64_t s = first + r;
                bool on = false;
                for (auto [from, to] : runs) on = on || (s >= from && s < to);
                b.inputs[1][static_cast<size_t>(r)] = on ? 1.0 : 0.0;
                b.inputs[0][static_cast<size_t>(r)] = AudioOf(s);
            }
            b.Step();
        }
    }

    // The model's clip directory, emptied.
    static void EmptyClipDir() {
        fs::remove_all("temp/Calls");
        fs::create_directories("temp/Calls");
    }

    static std::vector<std::string> Clips() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator("temp/Calls")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The 16-bit samples of a wave clip.
    static std::vector<int> WaveSamples(const std::string& name) {
        std::vector<char> bytes = test::ReadFileBytes("temp/Calls/" + name);
        std::vector<int> out;
        for (size_t i = 44; i + 1 < bytes.size(); i += 2)
            out.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
        return out;
    }

    // First sample and length of a wave clip, as recording samples.
    static void ExpectClip(const std::string& name, int64_t first, int64_t length) {
        SCOPED_TRACE(name);
        std::vector<int> s = WaveSamples(name);
        ASSERT_EQ(static_cast<int64_t>(s.size()), length);
        for (size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], Code(first + static_cast<int64_t>(i))) << i;
    }

    ClipTempDir dir{true};
};

TEST_F(ClipAndSaveTest, DeclaresSizesAndInheritedRate) {
    auto b = Make();
    EXPECT_EQ(b->rec.inputCount, 2);
    EXPECT_EQ(b->rec.inputPorts[0].width, kWindow);
    EXPECT_EQ(b->rec.inputPorts[1].width, kWindow);
    EXPECT_EQ(b->rec.inputPorts[0].directFeedthrough, 1);
    EXPECT_EQ(b->rec.inputPorts[1].directFeedthrough, 1);
    EXPECT_EQ(b->rec.outputCount, 0);
    EXPECT_EQ(b->rec.discStateCount, 1);
    EXPECT_EQ(b->rec.intWorkCount, 1);
    EXPECT_EQ(b->rec.realWorkCount, 0);
    EXPECT_EQ(b->rec.ptrWorkCount, 0);
    EXPECT_EQ(b->rec.paramCountExpected, 9);
    EXPECT_EQ(b->rec.samplePeriods[0], -1.0);
    EXPECT_EQ(b->rec.sampleOffsets[0], 1.0);
    b->intWork[0] = 7;
    b->InitConditions();
    EXPECT_EQ(b->intWork[0], 0);
}

// Windows wider than the bound ports are never declared; the block then
// writes nothing rather than read past the gate.
TEST_F(ClipAndSaveTest, NeverDeclaresMoreThanTheBoundInputs) {
    std::vector<Param> params = {Scalar(kFrame), Scalar(kWindow), Scalar(1), Scalar(0),   Text("Zera"),
                                 Text("c:\\temp\\Calls"), Scalar(1), Scalar(3), Scalar(22050)};
    TestBlock b(RegisterClipAndSave, params, {kWindow, 100}, {});
    EXPECT_EQ(b.rec.inputPorts[0].width, kWindow);
    EXPECT_EQ(b.rec.inputPorts[1].width, 100);
    b.InitConditions();
    std::fill(b.inputs[1].begin(), b.inputs[1].end(), 1.0);
    b.Update();
    EXPECT_EQ(b.Error(), nullptr);
    EXPECT_TRUE(Clips().empty());
    EXPECT_EQ(b.intWork[0], 1);
}

TEST_F(ClipAndSaveTest, RunInNewRowsGivesOneClip) {
    auto b = Make();
    Window(*b, {{30000, 31000}});
    b->Step();
    EXPECT_EQ(b->Error(), nullptr);
    EXPECT_EQ(b->intWork[0], 1);
    // t = 30000 / 22050 s.
    ASSERT_EQ(Clips(), std::vector<std::string>{"Zera_000.00.01_00.wav"});
    EXPECT_EQ(fs::file_size("temp/Calls/Zera_000.00.01_00.wav"), 2044u);
    // Window row 30000 of step 0 is recording sample 30000 - 24576.
    ExpectClip("Zera_000.00.01_00.wav", 30000 - kS0, 1000);
}

TEST_F(ClipAndSaveTest, RunAtFirstNewRowExtendsBack) {
    auto b = Make();
    Window(*b, {{24000, 25001}});
    b->Step();
    ASSERT_EQ(Clips().size(), 1u);
    ExpectClip(Clips()[0], 24000 - kS0, 1001);
}

TEST_F(ClipAndSaveTest, NothingSetWritesNothingButCounts) {
    auto b = Make();
    for (int k = 0; k < 3; ++k) {
        Window(*b, {});
        b->Step();
    }
    EXPECT_TRUE(Clips().empty());
    EXPECT_EQ(b->intWork[0], 3);
}

// Runs through a recording, as the FIFOs present it, with the sample at
// which each run starts and the clip expected from it.
TEST_F(ClipAndSaveTest, RunsAcrossFramesAreWrittenOnceWhole) {
    struct Case {
        const char* what;
        std::vector<std::pair<int64_t, int64_t>> runs;  // recording samples [from, to)
        std::vector<std::pair<int64_t, int64_t>> clips;  // first sample, length
    };
    // Step k shows samples k*8192 - 24576 .. k*8192 + 8191; the newest frame
    // of step k is samples k*8192 .. k*8192 + 8191.
    const Case cases[] = {
        {"open at the window's end, ends in the next frame",
         {{3 * kFrame + 8000, 4 * kFrame + 100}},
         {{3 * kFrame + 8000, 292}}},
        {"ends exactly at the last row of a frame",
         {{3 * kFrame + 8000, 4 * kFrame}},
         {{3 * kFrame + 8000, 192}}},
        {"ends at the last row of a frame, begins frames earlier",
         {{2 * kFrame + 10, 5 * kFrame}},
         {{2 * kFrame + 10, 3 * kFrame - 10}}},
        {"longer than the window: cut at row 0",
         {{kFrame, 6 * kFrame + 500}},
         {{6 * kFrame - kS0, kS0 + 500}}},
        {"longer than the window and ending at a frame's last row: the whole window before the new rows",
         {{kFrame, 7 * kFrame}},
         {{8 * kFrame - kWindow, kS0}}},
        {"one sample at a frame's last row",
         {{4 * kFrame - 1, 4 * kFrame}},
         {{4 * kFrame - 1, 1}}},
        {"two runs, the first ending at a frame's last row",
         {{3 * kFrame + 100, 4 * kFrame}, {4 * kFrame + 10, 4 * kFrame + 20}},
         {{3 * kFrame + 100, 8092}, {4 * kFrame + 10, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EmptyClipDir();
        auto b = Make();
        RunTimeline(*b, c.runs, 12);
        EXPECT_EQ(b->Error(), nullptr);
        std::vector<std::string> names = Clips();
        ASSERT_EQ(names.size(), c.clips.size());
        // Sorted by stamp, which follows the recording here.
        for (size_t i = 0; i < names.size(); ++i) ExpectClip(names[i], c.clips[i].first, c.clips[i].second);
    }
}

TEST_F(ClipAndSaveTest, TwoRunsWithOneStampGetSerials) {
    auto b = Make();
    Window(*b, {{25000, 25100}, {25200, 25300}});
    b->Step();
    EXPECT_EQ(Clips(), (std::vector<std::string>{"Zera_000.00.01_00.wav", "Zera_000.00.01_01.wav"}));
    ExpectClip("Zera_000.00.01_00.wav", 25000 - kS0, 100);
    ExpectClip("Zera_000.00.01_01.wav", 25200 - kS0, 100);
}

TEST_F(ClipAndSaveTest, ElapsedStampsInNames) {
    struct Case {
        int32_t frameCount;
        int from, to;
        const char* name;
    };
    const Case cases[] = {
        {10, kS0, kS0 + 10, "Zera_000.00.04_00.wav"},      // (81920 + 24576) / 22050 = 4.83 s
        {200, 26375, 26400, "Zera_000.01.15_00.wav"},      // 75.5 s
        {9689, 7712, kS0 + 10, "Zera_001.00.00_00.wav"},   // 3600 s exactly, run reaching back
        {300000, kS0, kS0 + 10, "Zera_030.57.36_00.wav"},  // frameCount x 8192 > 2^31
        {std::numeric_limits<int32_t>::max(), kS0, kS0 + 10, "Zera_221619.52.47_00.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmptyClipDir();
        auto b = Make();
        b->intWork[0] = c.frameCount;
        Window(*b, {{c.from, c.to}});
        b->Update();
        EXPECT_EQ(Clips(), std::vector<std::string>{c.name});
        // The count never overflows: it stops at the int maximum.
        EXPECT_EQ(b->intWork[0], c.frameCount == std::numeric_limits<int32_t>::max() ? c.frameCount
                                                                                       : c.frameCount + 1);
    }
}

TEST(ClipStamps, ElapsedTable) {
    struct Case {
        double t;
        const char* stamp;
    };
    const Case cases[] = {
        {0.0, "_000.00.00"},       {4.829750566893424, "_000.00.04"}, {75.5, "_000.01.15"},
        {3599.999, "_000.59.59"},  {3600.0, "_001.00.00"},            {111456.8968707483, "_030.57.36"},
        {360000.0, "_100.00.00"},  {std::numeric_limits<double>::quiet_NaN(), "_000.00.00"},
    };
    for (const Case& c : cases) EXPECT_EQ(ElapsedStamp(c.t), c.stamp) << c.t;
    // No undefined conversion for an infinite time (a zero sample rate).
    EXPECT_FALSE(ElapsedStamp(std::numeric_limits<double>::infinity()).empty());
}

TEST(ClipStamps, ClockForm) {
    EXPECT_EQ(ClockStamp(0, true), "_1970-01-01_00.00.00");
    EXPECT_EQ(ClockStamp(1700000000, true), "_2023-11-14_22.13.20");
    std::tm parts{};
    std::time_t now = 1700000000;
    ASSERT_TRUE(host::BreakTime(now, false, parts));
    char want[64];
    std::snprintf(want, sizeof want, "_%04d-%02d-%02d_%02d.%02d.%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    EXPECT_EQ(ClockStamp(now, false), want);
}

TEST_F(ClipAndSaveTest, WallClockStampsAndNoStamp) {
    for (int mode : {1, 2}) {
        EmptyClipDir();
        Settings s;
        s.stampMode = mode;
        auto b = Make(s);
        Window(*b, {{30000, 30010}});
        std::time_t before = std::time(nullptr);
        b->Update();
        std::time_t after = std::time(nullptr);
        std::vector<std::string> names = Clips();
        ASSERT_EQ(names.size(), 1u);
        bool match = false;
        for (std::time_t t = before; t <= after; ++t)
            match = match || names[0] == "Zera" + ClockStamp(t, mode == 1) + "_00.wav";
        EXPECT_TRUE(match) << names[0];
    }
    for (double mode : {0.0, 4.0}) {
        EmptyClipDir();
        Settings s;
        s.stampMode = mode;
        auto b = Make(s);
        Window(*b, {{30000, 30010}});
        b->Update();
        EXPECT_EQ(Clips(), std::vector<std::string>{"Zera_00.wav"});
    }
}

// No clip is ever replaced: past 99 the serials go on.
TEST_F(ClipAndSaveTest, AllSerialsTakenMovesPast99) {
    for (int n = 0; n <= 99; ++n) {
        char name[64];
        std::snprintf(name, sizeof name, "temp/Calls/Zera_000.00.01_%.2d.wav", n);
        std::ofstream(name) << "x";
    }
    auto b = Make();
    Window(*b, {{30000, 31000}});
    b->Update();
    EXPECT_EQ(b->Error(), nullptr);
    EXPECT_EQ(Clips().size(), 101u);
    EXPECT_EQ(fs::file_size("temp/Calls/Zera_000.00.01_100.wav"), 2044u);
    EXPECT_EQ(fs::file_size("temp/Calls/Zera_000.00.01_99.wav"), 1u);
}

// Each format gets its extension; the directory is matched without regard to
// case.
TEST_F(ClipAndSaveTest, FormatsAndExtensions) {
    const char* ext[] = {".wav", ".mac", ".vqx", ".txt", ".txt", ".flt", ".bin", ".aif"};
    const uintmax_t sizes[] = {44 + 200, 200, 20 + 10 + 800 + 20 + 3 + 8, 0, 0, 800, 200, 54 + 200};
    fs::remove_all("temp");
    fs::create_directories("TEMP/calls");
    for (int f = 1; f <= 8; ++f) {
        SCOPED_TRACE(f);
        Settings s;
        s.format = f;
        auto b = Make(s);
        Window(*b, {{30000, 30100}});
        b->Update();
        EXPECT_EQ(b->Error(), nullptr);
        std::string path = std::string("TEMP/calls/Zera_000.00.01_") + (f == 5 ? "01" : "00") + ext[f - 1];
        ASSERT_TRUE(fs::exists(path));
        if (sizes[f - 1]) {
            EXPECT_EQ(fs::file_size(path), sizes[f - 1]);
        }
    }
}

TEST_F(ClipAndSaveTest, MatrixClipOfChannelMajorStereo) {
    Settings s;
    s.format = 3;
    s.channels = 2;
    s.channelMajor = 1;
    auto b = Make(s);
    ASSERT_EQ(b->inputs[0].size(), 2u * kWindow);
    Window(*b, {{30000, 30004}});
    for (int r = 0; r < kWindow; ++r) {
        b->inputs[0][static_cast<size_t>(r)] = r;
        b->inputs[0][static_cast<size_t>(r + kWindow)] = -r;
    }
    b->Update();
    std::vector<test::MatVar> vars;
    ASSERT_TRUE(test::ParseMatrixFile(test::ReadFileBytes("temp/Calls/Zera_000.00.01_00.vqx"), vars));
    ASSERT_EQ(vars.size(), 2u);
    ASSERT_EQ(vars[0].rows, 4);
    ASSERT_EQ(vars[0].cols, 2);
    EXPECT_EQ(vars[0].values, (std::vector<double>{30000, 30001, 30002, 30003, -30000, -30001, -30002, -30003}));
}

// The layout setting is rounded like the FIFOs' own: 0.25 is interleaved and
// 0.5 channel-major, so block and FIFO agree on where each sample lies.
TEST_F(ClipAndSaveTest, LayoutSettingIsRounded) {
    struct Case {
        double channelMajor;
        int rows, cols;
        std::vector<double> values;
    };
    const Case cases[] = {
        {0.25, 2, 2, {60000, 60001, 60002, 60003}},  // elements r * 2 + c
        {0.5, 2, 2, {30000, 30001, 30000 + kWindow, 30001 + kWindow}},  // elements r + c * W
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channelMajor);
        EmptyClipDir();
        Settings s;
        s.format = 3;
        s.channels = 2;
        s.channelMajor = c.channelMajor;
        auto b = Make(s);
        Window(*b, {{30000, 30002}});
        for (size_t e = 0; e < b->inputs[0].size(); ++e) b->inputs[0][e] = static_cast<double>(e);
        b->Update();
        std::vector<test::MatVar> vars;
        ASSERT_TRUE(test::ParseMatrixFile(test::ReadFileBytes("temp/Calls/Zera_000.00.01_00.vqx"), vars));
        ASSERT_EQ(vars.size(), 2u);
        EXPECT_EQ(vars[0].rows, c.rows);
        EXPECT_EQ(vars[0].cols, c.cols);
        EXPECT_EQ(vars[0].values, c.values);
    }
}

TEST_F(ClipAndSaveTest, RefusedClipsSetTheCreateError) {
    struct Case {
        const char* what;
        Settings s;
    };
    Settings badFormatLow, badFormatHigh, longName, noDir;
    badFormatLow.format = 0;
    badFormatHigh.format = 9;
    longName.prefix = std::string(500, 'Z');  // 13 + 1 + 500 + 10 + 3 + 4 > 511
    noDir.directory = "c:\\temp\\Missing";
    const Case cases[] = {{"format 0", badFormatLow},
                          {"format 9", badFormatHigh},
                          {"name too long", longName},
                          {"no directory", noDir}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = Make(c.s);
        Window(*b, {{25000, 25100}, {26000, 26100}});
        b->Update();
        EXPECT_STREQ(b->Error(), "Error creating clip file");
        EXPECT_EQ(b->intWork[0], 1);
        EXPECT_TRUE(Clips().empty());
    }
}

TEST_F(ClipAndSaveTest, AiffWithThreeChannels) {
    Settings s;
    s.format = 8;
    s.channels = 3;
    auto b = Make(s);
    Window(*b, {{30000, 30100}});
    b->Update();
    EXPECT_STREQ(b->Error(), "AIFF clip file can only save up to two channels.");
    EXPECT_TRUE(Clips().empty());
}

// Settings that describe no usable window write nothing and read nothing
// outside the inputs (the sanitizer build checks the reads).
TEST_F(ClipAndSaveTest, UnusableSettingsAreHarmless) {
    struct Case {
        const char* what;
        double frame, window, channels;
        size_t clips;
    };
    const Case cases[] = {
        {"no rows", kFrame, 0, 1, 0},
        {"negative rows", kFrame, -5, 1, 0},
        {"no channels", kFrame, kWindow, 0, 0},
        {"no new rows", 0, kWindow, 1, 0},
        {"negative frame", -3, kWindow, 1, 0},
        {"frame wider than the window: every row new", 2.0 * kWindow, kWindow, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EmptyClipDir();
        Settings s;
        s.frame = c.frame;
        s.window = c.window;
        s.channels = c.channels;
        auto b = Make(s);
        {
            for (size_t r = 10; r < 20 && r < b->inputs[1].size(); ++r) b->inputs[1][r] = 1.0;
        }
        b->Update();
        EXPECT_EQ(b->Error(), nullptr);
        EXPECT_EQ(Clips().size(), c.clips);
        EXPECT_EQ(b->intWork[0], 1);
    }
}

TEST_F(ClipAndSaveTest, NanGateIsUnset) {
    auto b = Make();
    Window(*b, {{30000, 30010}});
    for (int r = 30010; r < 30020; ++r) b->inputs[1][static_cast<size_t>(r)] = std::nan("");
    b->inputs[1][30020] = -1.0;  // nonzero counts as set
    b->Update();
    std::vector<std::string> names = Clips();
    ASSERT_EQ(names.size(), 2u);
    ExpectClip(names[0], 30000 - kS0, 10);
    ExpectClip(names[1], 30020 - kS0, 1);
}

// Every name in the clip directory: clips under final names, and anything
// else (temporary files) apart.
struct DirState {
    std::vector<std::string> finals, others;
};
[[maybe_unused]] DirState ReadClipDir() {  // unused where its tests are skipped
    DirState d;
    for (const auto& e : fs::directory_iterator("temp/Calls")) {
        const std::string n = e.path().filename().string();
        (n.rfind("Zera_", 0) == 0 ? d.finals : d.others).push_back(n);
    }
    std::sort(d.finals.begin(), d.finals.end());
    return d;
}

// A dangling link under the first free name is an entry like any other: the
// clip takes the next serial and never lands where the link points. The host
// hears of the clip under that final name, when it is already whole there.
TEST_F(ClipAndSaveTest, DanglingLinkWithTheClipsNameIsLeftAlone) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need a privilege on Windows";
#else
    fs::create_symlink("../../elsewhere.wav", "temp/Calls/Zera_000.00.01_00.wav");
    std::vector<std::string> reported;
    host::SetClipObserver([&](const host::ClipWritten& c) {
        reported.push_back(c.hostPath);
        EXPECT_EQ(fs::file_size(c.hostPath), 244u);
    });
    auto b = Make();
    Window(*b, {{25000, 25100}});
    b->Update();
    host::ClearHooks();
    EXPECT_EQ(b->Error(), nullptr);
    EXPECT_TRUE(fs::is_symlink("temp/Calls/Zera_000.00.01_00.wav"));
    EXPECT_FALSE(fs::exists("elsewhere.wav"));
    ExpectClip("Zera_000.00.01_01.wav", 25000 - kS0, 100);
    EXPECT_EQ(reported, std::vector<std::string>{"temp/Calls/Zera_000.00.01_01.wav"});
    EXPECT_TRUE(ReadClipDir().others.empty());
#endif
}

// A write that fails at any point (a full disk) leaves no clip under a final
// name and no temporary file: the directory is as it was.
TEST_F(ClipAndSaveTest, FailedWriteLeavesNothingBehind) {
    for (int format : {1, 7, 8}) {
        for (int64_t budget : {0, 1, 43, 44, 150, 199}) {  // every clip here is 200 bytes or more
            SCOPED_TRACE("format " + std::to_string(format) + ", fails after " + std::to_string(budget) + " bytes");
            EmptyClipDir();
            Settings s;
            s.format = format;
            auto b = Make(s);
            Window(*b, {{25000, 25100}});
            host::SetWriteBudget(budget);
            b->Update();
            host::SetWriteBudget(-1);
            EXPECT_STREQ(b->Error(), "Error writing clip file");
            EXPECT_TRUE(fs::is_empty("temp/Calls"));
        }
    }
}

// A process killed at any point of a clip write leaves at most a temporary
// file (a leading dot, ".tmp" at the end), never a clip under a final name
// that is not whole; the clips written before stay as they were.
TEST_F(ClipAndSaveTest, KillDuringAWriteLeavesNoPartialClip) {
#ifdef _WIN32
    GTEST_SKIP() << "fork";
#else
    for (int64_t killAt : {0, 10, 44, 100, 243}) {
        SCOPED_TRACE("killed after " + std::to_string(killAt) + " bytes");
        EmptyClipDir();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto b = Make();
            Window(*b, {{25000, 25100}});
            b->Update();  // one whole clip
            host::SetWriteBudget(killAt, [] { ::_exit(9); });
            Window(*b, {{25000, 25100}});
            b->Update();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 9);
        const DirState d = ReadClipDir();
        EXPECT_EQ(d.finals, std::vector<std::string>{"Zera_000.00.01_00.wav"});
        ExpectClip("Zera_000.00.01_00.wav", 25000 - kS0, 100);
        for (const std::string& n : d.others) {
            EXPECT_EQ(n.front(), '.') << n;
            EXPECT_TRUE(n.ends_with(".tmp")) << n;
        }
    }
#endif
}

// Processes writing clips of the same names into one directory at once: no
// clip is lost or overwritten, each takes a serial of its own.
TEST_F(ClipAndSaveTest, ProcessesSharingTheClipDirectoryKeepEveryClip) {
#ifdef _WIN32
    GTEST_SKIP() << "fork";
#else
    constexpr int kProcesses = 4, kSteps = 20;
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto b = Make();
            for (int k = 0; k < kSteps; ++k) {
                Window(*b, {{25000, 25100}, {25200, 25300}});
                b->Update();
            }
            ::_exit(b->Error() == nullptr ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const DirState d = ReadClipDir();
    EXPECT_TRUE(d.others.empty());
    ASSERT_EQ(d.finals.size(), static_cast<size_t>(kProcesses * kSteps * 2));
    for (const std::string& n : d.finals) EXPECT_EQ(fs::file_size("temp/Calls/" + n), 244u) << n;
#endif
}

}  // namespace
}  // namespace qv
