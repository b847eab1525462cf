#include "scan/detect/DetectorSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "exec/Executive.h"
#include "exec/OutputLogging.h"
#include "model/DetectorModel.h"
#include "platform/HostHooks.h"
#include "platform/HostPath.h"
#include "scan/audio/Decode.h"
#include "tests/scan/detect/MemoryRecording.h"
#include "tests/support/Portable.h"
#include "tests/support/WaveFiles.h"

namespace qv::scan {
namespace {

namespace fs = std::filesystem;
using test::MemoryStream;
using test::Recording;

// Everything a session told, with each clip's file as it was then; the sink
// removes the files, as a sink must move them or remove them.
struct Told : DetectorSink {
    struct Seen {
        FoundClip found;
        std::string file;
    };
    std::vector<Seen> clips;
    std::vector<LevelLine> levels;
    int64_t held = 0;
    std::vector<std::pair<int64_t, int64_t>> progress;

    void Clip(const FoundClip& c) override {
        clips.push_back({c, test::ReadText(c.path)});
        fs::remove(c.path);
    }
    void Level(const LevelLine& line) override { levels.push_back(line); }
    void HeldCalls(int64_t count) override { held += count; }
    void Progress(int64_t done, int64_t all) override { progress.emplace_back(done, all); }
};

// The 16-bit samples of a clip file as the detector writes it (one 44-byte
// header).
std::vector<int16_t> FileSamples(const std::string& file) {
    std::vector<int16_t> s;
    for (size_t i = kWaveHeaderSize; i + 1 < file.size(); i += 2) {
        s.push_back(static_cast<int16_t>(static_cast<unsigned char>(file[i]) |
                                         static_cast<unsigned char>(file[i + 1]) << 8));
    }
    return s;
}

std::string LevelText(double db) {
    char text[64];
    std::snprintf(text, sizeof text, "%.15e", db);
    return text;
}

// What the detector on its own, as a user runs it, writes of a recording:
// its clips' bytes, and the value on each line of its log as written.
struct StandAlone {
    std::multiset<std::string> clips;
    std::vector<std::string> levels;
};

StandAlone RunStandAlone(const std::vector<int16_t>& samples) {
    host::ClearHooks();
    test::ScratchCwd cwd;
    test::WriteFile(cwd.Dir() / "My Recordings" / "Soundfile.wav", test::Wave16(samples));
    fs::create_directories(cwd.Dir() / "temp" / "Calls");
    char finalTime[64];
    std::snprintf(finalTime, sizeof finalTime, "%.17g",
                  static_cast<double>(static_cast<int64_t>(samples.size()) + kTailSamples) / facts::kSampleRate);
    const char* argv[] = {"quelvarn5", finalTime, nullptr};
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    {
        Executive exec(DetectorModelOps(), OutputLoggingOps(), out, err);
        EXPECT_EQ(exec.Run(2, argv), 0);
    }
    std::fclose(out);
    std::fclose(err);
    StandAlone s;
    for (const auto& e : fs::directory_iterator(cwd.Dir() / "temp" / "Calls")) {
        if (e.path().extension() == ".wav") s.clips.insert(test::ReadText(e.path()));
    }
    // "Mon Jun 01 21:30:00 2026 -4.123456789012345e+01 ": the date, then the value.
    std::string log = test::ReadText(cwd.Dir() / "temp" / "Calls" / "LogZera.txt");
    size_t at = 0;
    while (at < log.size()) {
        const size_t nl = log.find('\n', at);
        std::string line = log.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? log.size() : nl + 1;
        if (line.size() < 26) continue;
        line = line.substr(25);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        s.levels.push_back(line);
    }
    return s;
}

// A fresh folder for a session, and the working directory given back after
// it: the session makes its folder the working directory.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        root_ = test::MakeTempDirectory("qv-session-");
        folder_ = (root_ / "work").string();
    }
    void TearDown() override {
        std::error_code ec;
        fs::current_path(old_, ec);
        fs::remove_all(root_, ec);
    }

    // The session over the recording as a stream, in this test's folder.
    DetectorEnd Run(DetectorSession& session, const std::vector<int16_t>& samples, Told& told,
                    uint64_t failAt = UINT64_MAX) {
        std::string error;
        EXPECT_TRUE(session.Enter(&error)) << error;
        int opens = 0;
        auto open = [&]() -> std::unique_ptr<host::ByteSource> {
            ++opens;
            return std::make_unique<MemoryStream>(samples, failAt);
        };
        DetectorEnd end;
        EXPECT_TRUE(session.Run(open, static_cast<int64_t>(samples.size()), told, &end, &error)) << error;
        EXPECT_EQ(opens, 1);
        // The hooks are the process's: none is left behind.
        EXPECT_FALSE(host::ClipObserved());
        EXPECT_FALSE(host::IsMounted(HostPath(facts::kRecordingPath).c_str()));
        return end;
    }

    // What the session told of the recording is what the detector on its
    // own writes of it.
    void ExpectAsStandAlone(const std::vector<int16_t>& samples, const Told& told, const DetectorEnd& end,
                            size_t clips) {
        const StandAlone ref = RunStandAlone(samples);
        ASSERT_EQ(ref.clips.size(), clips) << "the recording does not give the clips it was made for";
        EXPECT_EQ(end.status, 0) << end.messages;
        EXPECT_EQ(end.stopSignal, 0);
        EXPECT_EQ(end.pastEnd, 0);
        std::multiset<std::string> files;
        for (const Told::Seen& c : told.clips) {
            files.insert(c.file);
            const FoundClip& f = c.found;
            EXPECT_TRUE(f.samplesKnown) << f.path;
            // The samples in memory are the file's, and lie where it says.
            EXPECT_TRUE(f.samples == FileSamples(c.file)) << f.path;
            EXPECT_EQ(static_cast<int64_t>(f.samples.size()), f.lastSample - f.firstSample + 1) << f.path;
            EXPECT_GT(f.peak, 0.0) << f.path;
        }
        EXPECT_TRUE(files == ref.clips);
        std::vector<std::string> levels;
        for (size_t i = 0; i < told.levels.size(); ++i) {
            EXPECT_EQ(told.levels[i].line, static_cast<int64_t>(i));
            levels.push_back(LevelText(told.levels[i].db));
        }
        EXPECT_EQ(levels, ref.levels);
        // A recording shorter than an hour: its one level is the partial last hour's.
        ASSERT_TRUE(end.lastLevel.has_value());
        const int64_t frames = (static_cast<int64_t>(samples.size()) + facts::kFrameSize - 1) / facts::kFrameSize;
        EXPECT_EQ(end.lastLevel->line, 1);
        EXPECT_EQ(end.lastLevel->seconds, static_cast<double>(frames * facts::kFrameSize) / facts::kSampleRate);
        EXPECT_TRUE(std::isfinite(end.lastLevel->db));
        // Progress to the last sample.
        ASSERT_FALSE(told.progress.empty());
        EXPECT_EQ(told.progress.back(),
                  std::make_pair(static_cast<int64_t>(samples.size()), static_cast<int64_t>(samples.size())));
        for (size_t i = 1; i < told.progress.size(); ++i) EXPECT_LE(told.progress[i - 1].first, told.progress[i].first);
    }

    fs::path old_, root_;
    std::string folder_;
};

TEST_F(Session, GivesTheClipsAndLevelsOfTheDetectorOnItsOwn) {
    // A call at the very start (its clip begins in the lead-in silence) and
    // one in the last moments (its clip runs into the silence after).
    const std::vector<int16_t> first = Recording(20, {0.05, 5.5, 10.5, 19.8});
    DetectorSession session(folder_);
    Told told;
    const DetectorEnd end = Run(session, first, told);
    ExpectAsStandAlone(first, told, end, 4);
    ASSERT_EQ(told.clips.size(), 4u);
    EXPECT_LT(told.clips.front().found.firstSample, 0);
    EXPECT_GE(told.clips.back().found.lastSample, static_cast<int64_t>(first.size()));
    EXPECT_EQ(told.held, 0);
    // Each clip comes with 3 s of stream either side, held back until the
    // detector had read that far (zeros beyond the stream, as in the clip),
    // the last ones at the run's end.
    for (const Told::Seen& c : told.clips) {
        const FoundClip& f = c.found;
        ASSERT_EQ(f.aroundClipAt, static_cast<size_t>(kAroundSamples)) << f.path;
        ASSERT_EQ(f.around.size(), f.samples.size() + 2 * static_cast<size_t>(kAroundSamples)) << f.path;
        EXPECT_TRUE(std::equal(f.samples.begin(), f.samples.end(), f.around.begin() + kAroundSamples)) << f.path;
    }

    // The folder serves run after run; this time the clips reach further
    // back than the stream kept, and are read back from their files.
    const std::vector<int16_t> second = Recording(12, {2.5, 8.25});
    session.SetKeptStreamBytes(64);
    Told again;
    const DetectorEnd end2 = Run(session, second, again);
    ExpectAsStandAlone(second, again, end2, 2);
    for (const Told::Seen& c : again.clips) EXPECT_TRUE(c.found.around.empty()) << c.found.path;
}

TEST_F(Session, CallsTheRateLimitHoldsBackAreToldAndNotClipped) {
    // 30 calls in 22 s: more than the detector lets through in 20 s.
    std::vector<double> chorus;
    for (int i = 0; i < 30; ++i) chorus.push_back(2.0 + 0.733333 * i);
    const std::vector<int16_t> samples = Recording(26, chorus, 0.1);
    DetectorSession session(folder_);
    Told told;
    const DetectorEnd end = Run(session, samples, told);
    EXPECT_EQ(end.status, 0) << end.messages;
    EXPECT_EQ(RunStandAlone(samples).clips.size(), told.clips.size());
    EXPECT_GT(told.held, 0);
    EXPECT_EQ(static_cast<int64_t>(told.clips.size()) + told.held, 30);
}

TEST_F(Session, AStreamThatFailsEndsTheRunWithTheDetectorsWord) {
    const std::vector<int16_t> samples = Recording(20, {2.5, 15.0});
    DetectorSession session(folder_);
    Told told;
    const DetectorEnd end = Run(session, samples, told, kWaveHeaderSize + 2 * 22050 * 8);
    EXPECT_NE(end.status, 0);
    EXPECT_EQ(end.stopSignal, 0);
    EXPECT_NE(end.messages.find("Error reading file"), std::string::npos) << end.messages;
    EXPECT_FALSE(end.lastLevel.has_value());
    // What came before the failure was told.
    ASSERT_EQ(told.clips.size(), 1u);
    EXPECT_LT(told.clips[0].found.firstSample, 22050 * 4);
}

TEST_F(Session, AFolderItCannotUseIsNamed) {
    // Enter makes the folder, with the model's clip folder in it, and works in it.
    {
        DetectorSession session(folder_ + "/deeper");
        std::string error;
        ASSERT_TRUE(session.Enter(&error)) << error;
        EXPECT_TRUE(fs::equivalent(fs::current_path(), folder_ + "/deeper"));
        EXPECT_TRUE(fs::is_directory(HostPath(facts::kClipDirectory)));
    }
    // A file where the folder should be.
    test::WriteText(root_ / "file", "x");
    {
        DetectorSession session((root_ / "file").string());
        std::string error;
        EXPECT_FALSE(session.Enter(&error));
        EXPECT_NE(error.find((root_ / "file").string()), std::string::npos) << error;
    }
    // No room for the detector's messages: it does not start.
    fs::create_directories(root_ / "busy" / "messages.txt");
    {
        DetectorSession session((root_ / "busy").string());
        std::string error;
        ASSERT_TRUE(session.Enter(&error)) << error;
        Told told;
        DetectorEnd end;
        const std::vector<int16_t> samples = Recording(2, {});
        auto open = [&]() -> std::unique_ptr<host::ByteSource> { return std::make_unique<MemoryStream>(samples); };
        EXPECT_FALSE(session.Run(open, static_cast<int64_t>(samples.size()), told, &end, &error));
        EXPECT_NE(error.find("cannot write in work folder"), std::string::npos) << error;
        EXPECT_FALSE(host::ClipObserved());
    }
}

}  // namespace
}  // namespace qv::scan
