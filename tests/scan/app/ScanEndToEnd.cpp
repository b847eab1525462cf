// The scanner as a user runs it: generated trees of recordings in several
// formats, scanned by the program, checked through its files.
#ifndef _WIN32
#include <signal.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scan/rebuild/Results.h"
#include "scan/core/StartTime.h"
#include "tests/support/BuildKind.h"
#include "tests/scan/app/ScanFixture.h"

namespace qv::scan {
namespace {

using namespace qv::scan::test;

TEST_F(ScanEndToEnd, TreeOfFormatsGivesOneTableAndSurvivesBadFiles) {
    if (!HaveSox()) GTEST_SKIP() << "needs sox";
    const fs::path in = dir_ / "season";
    // Four calls in each: 3, 7, 11 and 15 s.
    Gen(dir_ / "base48.wav", "--duration 20 --rate 48000 --channels 2 --noise pink,0.01 --calls 4,4,3");
    Gen(in / "site1" / "20260601_213000.wav", "--duration 20 --noise white,0.01 --calls 4,4,3");
    Gen(in / "site1" / "LOWRES_20260601_220000.wav", "--duration 20 --bits 8 --noise white,0.01 --calls 4,4,3");
    const std::string base = Quote((dir_ / "base48.wav").string());
    fs::create_directories(in / "site2" / "night");
    ASSERT_EQ(Shell("sox " + base + " -b 24 " + Quote((in / "site2" / "night" / "S4A1_20260602_010000Z.wav").string())), 0);
    ASSERT_EQ(Shell("sox " + base + " " + Quote((in / "site2" / "night" / "AM_20260602_020000.FLAC").string())), 0);
    std::ofstream(in / "site2" / "corrupt.wav") << "RIFF\x10\0\0\0WAVEjunkjunk";
    std::ofstream(in / "site2" / "empty.wav");
    std::ofstream(in / "site2" / "notes.txt") << "not audio";
    fs::copy_file(in / "site1" / "20260601_213000.wav", in / "site1" / ".hidden.wav");

    std::string err;
    ASSERT_EQ(Scan("--timezone +02:00 -j 2 season -o out", &err), 1) << err;
    EXPECT_NE(err.find("season/site2/corrupt.wav"), std::string::npos) << err;
    EXPECT_NE(err.find("season/site2/empty.wav"), std::string::npos) << err;

    const fs::path out = dir_ / "out";
    auto results = Results(out);
    ASSERT_EQ(results.size(), 6u);  // no hidden file, no text file
    struct Expect {
        const char* recording;
        const char* start;
    } good[] = {
        {"season/site1/20260601_213000.wav", "2026-06-01T19:30:00.000Z"},
        {"season/site1/LOWRES_20260601_220000.wav", "2026-06-01T20:00:00.000Z"},
        {"season/site2/night/S4A1_20260602_010000Z.wav", "2026-06-02T01:00:00.000Z"},
        {"season/site2/night/AM_20260602_020000.FLAC", "2026-06-02T00:00:00.000Z"},
    };
    std::set<std::string> clipsSeen;
    for (const Expect& e : good) {
        const RecordingResult& r = results[e.recording];
        ASSERT_EQ(r.outcome, Outcome::kOk) << e.recording << ": " << r.reason;
        EXPECT_NEAR(r.duration, 20.0, 1e-9);
        ASSERT_TRUE(r.start.has_value()) << e.recording;
        EXPECT_EQ(IsoTime(*r.start), e.start) << e.recording;
        ASSERT_EQ(r.detections.size(), 4u) << e.recording;
        for (size_t k = 0; k < 4; ++k) {
            const Detection& d = r.detections[k];
            // Each clip begins shortly before its call and holds it whole.
            const double callAt = 3.0 + 4.0 * static_cast<double>(k);
            EXPECT_GT(SampleSeconds(d.firstSample), callAt - 0.5) << d.clip;
            EXPECT_LT(SampleSeconds(d.firstSample), callAt) << d.clip;
            EXPECT_TRUE(fs::is_regular_file(out / d.clip)) << d.clip;
            EXPECT_EQ(fs::path(d.clip).filename().string(), CompactTime(*r.start + static_cast<int64_t>(std::llround(SampleSeconds(d.firstSample) * 1e6))) + ".wav");
            clipsSeen.insert(d.clip);
        }
    }
    EXPECT_EQ(results["season/site2/corrupt.wav"].outcome, Outcome::kFailed);
    EXPECT_EQ(results["season/site2/empty.wav"].outcome, Outcome::kFailed);
    EXPECT_TRUE(fs::is_directory(out / "clips" / "site2" / "night" / "AM_20260602_020000"));
    EXPECT_TRUE(fs::is_regular_file(out / "clips" / "site1" / "20260601_213000" / "20260601_213000.labels.txt"));

    const std::vector<std::string> csv = CsvRows(out / "detections.csv");
    ASSERT_EQ(csv.size(), 17u);
    EXPECT_EQ(csv[0].substr(0, 63), "recording,clip,begin_s,end_s,begin_time,end_time,low_hz,high_hz");
    for (size_t i = 1; i < csv.size(); ++i) EXPECT_EQ(clipsSeen.count(csv[i].substr(csv[i].find(',') + 1, csv[i].find(',', csv[i].find(',') + 1) - csv[i].find(',') - 1)), 1u) << csv[i];
    const std::vector<std::string> sel = CsvRows(out / "detections.selections.txt");
    ASSERT_EQ(sel.size(), 17u);
    EXPECT_EQ(sel[0].substr(0, sel[0].find("\tBegin Path")),
              "Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLow Freq (Hz)\tHigh Freq (Hz)");
    EXPECT_EQ(CsvRows(out / "levels.csv").size(), 5u);  // the one partial hour of each good recording
    const std::string log = Read(out / "scan.log");
    EXPECT_NE(log.find("failed\tseason/site2/empty.wav"), std::string::npos) << log;
    EXPECT_NE(log.find("ok\tseason/site1/20260601_213000.wav\t20.000\t20.000\t4\t"), std::string::npos) << log;

    // Run again: nothing to do, the same tables, and still status 1 for the failures... which are retried.
    const std::string before = Read(out / "detections.csv");
    ASSERT_EQ(Scan("--timezone +02:00 -j 2 season -o out", &err), 1);
    EXPECT_NE(err.find("(4 already done)"), std::string::npos) << err;
    EXPECT_EQ(Read(out / "detections.csv"), before);
}

TEST_F(ScanEndToEnd, ClipsAreTheDetectorsOwnAndLieWhereTheTableSays) {
    const fs::path rec = dir_ / "in" / "plain.wav";
    // Calls at 2.5, 8.5, 14.5 s and one in the last second, ending with the recording.
    Gen(rec, "--duration 20 --noise white,0.01 --seed 7 --calls 3,6,2.5,0.3 --call 19.7,0.3,4600,65");
    ASSERT_EQ(Scan("-q in/plain.wav -o out"), 0);
    auto results = Results(dir_ / "out");
    ASSERT_EQ(results.size(), 1u);
    const RecordingResult& r = results.begin()->second;
    ASSERT_EQ(r.outcome, Outcome::kOk) << r.reason;
    EXPECT_FALSE(r.start.has_value());
    ASSERT_EQ(r.detections.size(), 4u);
    EXPECT_GT(SampleSeconds(r.detections[3].firstSample), 19.0);  // the call at the very end is kept

    // Offsets name the clips when no start time is known.
    EXPECT_EQ(fs::path(r.detections[0].clip).filename().string().substr(0, 9), "+0000002.");

    // Each clip's samples are the recording's from begin_s on (the clip
    // writer keeps 32767/32768 of each value, rounded).
    const std::vector<int16_t> audio = WaveSamples(rec);
    for (const Detection& d : r.detections) {
        const std::vector<int16_t> clip = WaveSamples(dir_ / "out" / d.clip);
        ASSERT_EQ(static_cast<int64_t>(clip.size()), d.lastSample - d.firstSample + 1) << d.clip;
        auto at = [&](int64_t n) -> int {
            if (n < 0 || n >= static_cast<int64_t>(audio.size())) return 0;
            return static_cast<int>(std::floor(audio[static_cast<size_t>(n)] * (32767.0 / 32768.0) + 0.5));
        };
        int64_t found = -1;
        for (int64_t off = d.firstSample - 20000; off <= d.firstSample + 20000 && found < 0; ++off) {
            bool same = true;
            for (size_t i = 0; i < clip.size() && same; ++i) same = clip[i] == at(off + static_cast<int64_t>(i));
            if (same) found = off;
        }
        ASSERT_GE(found, 0) << d.clip << " not found in the recording";
        EXPECT_LE(std::abs(found - d.firstSample), 1) << d.clip;
    }

    // quelvarn5 itself on the same file writes the same clips, byte for byte.
    const fs::path run = dir_ / "run";
    fs::create_directories(run / "My Recordings");
    fs::create_directories(run / "temp" / "Calls");
    fs::copy_file(rec, run / "My Recordings" / "Soundfile.wav");
    ASSERT_EQ(RunOurs("quelvarn5", run, "24"), 0);
    std::multiset<std::string> theirs, ours;
    for (const auto& e : fs::directory_iterator(run / "temp" / "Calls")) {
        if (e.path().extension() == ".wav") theirs.insert(Read(e.path()));
    }
    for (const Detection& d : r.detections) ours.insert(Read(dir_ / "out" / d.clip));
    EXPECT_EQ(theirs.size(), 4u);
    EXPECT_TRUE(ours == theirs);
}

TEST_F(ScanEndToEnd, GuanoTimestampWinsOverTheName) {
    Gen(dir_ / "g.wav", "--duration 8 --noise white,0.01 --call 4,0.25");
    std::string wav = Read(dir_ / "g.wav");
    std::string guano = "GUANO|Version: 1.0\nTimestamp: 2026-06-01T21:30:15.5+02:00\n";
    if (guano.size() % 2) guano += ' ';
    std::string chunk = "guan";
    for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<char>((guano.size() >> (8 * i)) & 0xFF));
    chunk += guano;
    wav.insert(36, chunk);  // after the fmt chunk of the generated file
    const uint32_t riff = static_cast<uint32_t>(wav.size() - 8);
    for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<char>((riff >> (8 * i)) & 0xFF);
    fs::create_directories(dir_ / "in");
    std::ofstream(dir_ / "in" / "20250101_000000.wav", std::ios::binary) << wav;
    ASSERT_EQ(Scan("-q in -o out"), 0);
    auto results = Results(dir_ / "out");
    ASSERT_EQ(results.size(), 1u);
    const RecordingResult& r = results.begin()->second;
    ASSERT_TRUE(r.start.has_value());
    EXPECT_EQ(IsoTime(*r.start), "2026-06-01T19:30:15.500Z");
    EXPECT_EQ(r.startSource, "guano");
    ASSERT_EQ(r.detections.size(), 1u);
    // And --no-timestamps names clips by offset.
    ASSERT_EQ(Scan("-q --force --no-timestamps in -o out"), 0);
    const RecordingResult again = Results(dir_ / "out").begin()->second;
    EXPECT_FALSE(again.start.has_value());
    EXPECT_EQ(fs::path(again.detections.at(0).clip).filename().string().substr(0, 9), "+0000003.");
}

TEST_F(ScanEndToEnd, KilledScanLeavesNoWorkerAndResumes) {
    if (qv::test::kSanitized) GTEST_SKIP() << "slow under sanitizers";
    const fs::path in = dir_ / "in";
    Gen(in / "a_20260601_000000.wav", "--duration 120 --noise white,0.01 --calls 10,11,3");
    for (const char* name : {"b_20260601_010000.wav", "c_20260601_020000.wav", "d_20260601_030000.wav",
                             "e_20260601_040000.wav"}) {
        fs::copy_file(in / "a_20260601_000000.wav", in / name);
    }
    // The reference: one whole scan.
    ASSERT_EQ(Scan("-q -j 1 in -o ref"), 0);

    const fs::path out = dir_ / "out";
    qv::test::Program scan = StartScan(dir_, {"-q", "-j", "2", "in", "-o", "out"});
    ASSERT_TRUE(scan.Started());
    const auto t0 = std::chrono::steady_clock::now();
    while (!fs::exists(out / "results" / "a_20260601_000000.tsv") &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    qv::test::KillProgram(scan);
    // Every worker dies with the scan: the lock they share is soon free.
    bool free = false;
    for (int i = 0; i < 200 && !free; ++i) {
        free = LockFree(out);
        if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(free) << "a worker outlived the scan";
    const size_t doneBefore = LoadResults(out.string(), nullptr).size();
    EXPECT_LT(doneBefore, 5u) << "the scan ended before it was killed; nothing to resume";

    std::string err;
    ASSERT_EQ(Scan("-j 2 in -o out", &err), 0) << err;
    char already[64];
    std::snprintf(already, sizeof already, "(%zu already done)", doneBefore);
    EXPECT_NE(err.find(already), std::string::npos) << err;
    for (const char* table : {"detections.csv", "detections.selections.txt", "levels.csv"}) {
        std::string mine = Read(out / table);
        std::string ref = Read(dir_ / "ref" / table);
        EXPECT_EQ(mine, ref) << table;
    }
    // No stray clips: exactly those the table names.
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(out / "clips")) files += e.path().extension() == ".wav";
    EXPECT_EQ(files, CsvRows(out / "detections.csv").size() - 1);
}

// A worker runs recording after recording: each comes out as it does from
// a scan of it alone (the same rows, levels and clips, byte for byte),
// whatever the worker ran before it, calls or silence, 22050 Hz or not.
TEST_F(ScanEndToEnd, AWorkerGivesEachRecordingWhatItGetsAlone) {
    const std::vector<std::pair<std::string, std::string>> recordings = {
        {"a_20260601_000000.wav", "--duration 40 --noise white,0.01 --calls 3,9,4"},
        {"b_20260601_010000.wav", "--duration 25 --noise pink,0.02 --seed 7"},
        {"c_20260601_020000.wav", "--duration 30 --rate 44100 --channels 2 --noise white,0.01 --calls 2,11,6"},
        {"d_20260601_030000.wav", "--duration 3 --call 1,0.3"},
        {"e_20260601_040000.wav", "--duration 40 --noise white,0.01 --seed 5 --calls 4,8,3"},
    };
    for (const auto& [name, args] : recordings) {
        Gen(dir_ / "in" / name, args);
        Gen(dir_ / ("alone_" + name) / name, args);
    }
    ASSERT_EQ(Scan("-q -j 1 in -o all"), 0);
    std::multiset<std::string> rows, levels, clips;
    for (const auto& [name, args] : recordings) {
        const std::string out = "one_" + name;
        ASSERT_EQ(Scan("-q -j 1 alone_" + name + " -o " + out), 0) << name;
        for (const auto& [table, set] : {std::pair{"detections.csv", &rows}, std::pair{"levels.csv", &levels}}) {
            const auto lines = CsvRows(dir_ / out / table);
            set->insert(lines.begin() + 1, lines.end());
        }
        for (const auto& e : fs::recursive_directory_iterator(dir_ / out / "clips")) {
            if (e.path().extension() == ".wav") clips.insert(Read(e.path()));
        }
    }
    auto together = [&](const char* table) {
        const auto lines = CsvRows(dir_ / "all" / table);
        return std::multiset<std::string>(lines.begin() + 1, lines.end());
    };
    // The rows name the recording and its site by the input folder it was
    // reached through.
    auto asIn = [&](const std::multiset<std::string>& alone) {
        std::multiset<std::string> out;
        for (std::string row : alone) {
            for (const auto& [name, args] : recordings) {
                const std::string from = "alone_" + name;
                for (size_t at = row.find(from); at != std::string::npos; at = row.find(from)) {
                    row.replace(at, from.size(), "in");
                }
            }
            out.insert(row);
        }
        return out;
    };
    EXPECT_GE(rows.size(), 9u);
    EXPECT_EQ(together("detections.csv"), asIn(rows));
    EXPECT_EQ(together("levels.csv"), asIn(levels));
    std::multiset<std::string> allClips;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "all" / "clips")) {
        if (e.path().extension() == ".wav") allClips.insert(Read(e.path()));
    }
    EXPECT_TRUE(allClips == clips);
}

#ifndef _WIN32  // a shell script as the launcher
// A worker that dies in the middle of a recording costs that recording
// only: it is named, with how the worker ended, and a new worker takes the
// recordings after it.
TEST_F(ScanEndToEnd, AWorkerThatDiesIsReplacedAndItsRecordingNamed) {
    if (qv::test::kSanitized) GTEST_SKIP() << "slow under sanitizers";
    Gen(dir_ / "in" / "a.wav", "--duration 600 --noise white,0.01 --calls 3,100,20");
    for (const char* name : {"b.wav", "c.wav", "d.wav"}) fs::copy_file(dir_ / "in" / "a.wav", dir_ / "in" / name);
    // The first worker is killed once it has its second recording; later
    // ones run as they are. The worker is the launcher itself after exec.
    const fs::path launcher = dir_ / "launcher.sh";
    const std::string outer = qv::test::Launcher();
    const std::string run = (outer.empty() ? "" : Quote(outer) + " ") + "\"$@\"";
    std::ofstream(launcher) << "#!/bin/sh\n"
                            << "cd " << Quote(dir_.string()) << "\n"
                            << "if [ -e started ]; then exec " << run << "; fi\n"
                            << "touch started\n"
                            << "me=$$\n"
                            << "(n=0\n"
                            << " while [ ! -e out/.work/2 ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); done\n"
                            << " sleep 0.1\n"
                            << " kill -9 $me) </dev/null >/dev/null 2>&1 3>&- &\n"
                            << "exec " << run << "\n";
    fs::permissions(launcher, fs::perms::owner_all);
    std::string err;
    const int status = Shell("cd " + Quote(dir_.string()) + " && QUELVARN5_WORKER_LAUNCHER=" + Quote(launcher.string()) +
                             " " + Cmd("quelvarn5-scan") + " -j 1 in -o out 2>" + Quote((dir_ / "err.txt").string()));
    err = Read(dir_ / "err.txt");
    EXPECT_EQ(status, 1) << err;
    const auto results = Results(dir_ / "out");
    ASSERT_EQ(results.size(), 4u) << err;
    size_t failed = 0;
    for (const auto& [name, r] : results) {
        if (r.outcome == Outcome::kFailed) {
            ++failed;
            EXPECT_EQ(name, "in/b.wav");
            EXPECT_NE(r.reason.find("the worker died of signal 9"), std::string::npos) << r.reason;
        } else {
            EXPECT_EQ(r.outcome, Outcome::kOk) << name << ": " << r.reason;
            EXPECT_EQ(r.detections.size(), 3u) << name;
        }
    }
    EXPECT_EQ(failed, 1u);
    EXPECT_NE(err.find("failed: in/b.wav: the worker died of signal 9"), std::string::npos) << err;
    // Run again, the failed one is done and the rest stand.
    ASSERT_EQ(Scan("-q -j 1 in -o out", &err), 0) << err;
    for (const auto& [name, r] : Results(dir_ / "out")) EXPECT_EQ(r.outcome, Outcome::kOk) << name;
}
#endif

TEST_F(ScanEndToEnd, SecondScanOfTheSameFolderIsRefused) {
    Gen(dir_ / "in" / "x.wav", "--duration 2");
    fs::create_directories(dir_ / "out");
    std::string err;
    {
        host::FileLock theirs;
        ASSERT_EQ(theirs.Take((dir_ / "out" / ".lock").string(), false, nullptr), host::FileLock::Result::kHeld);
        EXPECT_EQ(Scan("in -o out", &err), 1);
        EXPECT_NE(err.find("another scan"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(dir_ / "out" / "results"));
    }
    EXPECT_EQ(Scan("-q in -o out", &err), 0) << err;
}

#ifndef _WIN32  // POSIX signals (Windows: ProcessSet's own test)
TEST_F(ScanEndToEnd, SigtermStopsCleanlyAndTheRestIsDoneNextTime) {
    if (qv::test::kSanitized) GTEST_SKIP() << "slow under sanitizers";
    Gen(dir_ / "in" / "a.wav", "--duration 150 --noise white,0.01 --calls 7,19,5");
    for (const char* name : {"b.wav", "c.wav", "d.wav"}) fs::copy_file(dir_ / "in" / "a.wav", dir_ / "in" / name);
    qv::test::Program scan = StartScan(dir_, {"-j", "1", "in", "-o", "out"});
    WaitForFirstWorker(dir_ / "out");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(scan.pid, SIGTERM);
    bool exited = false;
    EXPECT_EQ(qv::test::WaitProgram(scan, &exited), 143);
    ASSERT_TRUE(exited);
    EXPECT_TRUE(LockFree(dir_ / "out"));
    EXPECT_FALSE(fs::exists(dir_ / "out" / ".work")) << "work left behind";
    // The tables are whole and agree with the results there are.
    const size_t done = LoadResults((dir_ / "out").string(), nullptr).size();
    EXPECT_LT(done, 4u);
    for (const auto& [name, r] : Results(dir_ / "out")) EXPECT_EQ(r.outcome, Outcome::kOk) << name << ": " << r.reason;
    std::string err;
    ASSERT_EQ(Scan("-q -j 2 in -o out", &err), 0) << err;
    // Four copies of one recording: whether stopped or not, each has all its calls.
    const std::vector<RecordingResult> all = LoadResults((dir_ / "out").string(), nullptr);
    ASSERT_EQ(all.size(), 4u);
    for (const RecordingResult& r : all) {
        EXPECT_EQ(r.detections.size(), 7u) << r.recording;
        EXPECT_EQ(r.samples, 150 * 22050) << r.recording;
    }
}
#endif

void PutLE(std::string& b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// An RF64 recording of more than 4 GiB (48 kHz stereo 24-bit, 4.1 hours),
// silent and sparse on disk but for its last 10 seconds, which hold a call at
// 5 s. Opt-in: it runs for minutes.
TEST_F(ScanEndToEnd, Rf64OverFourGiB) {
    if (std::getenv("QV_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set QV_SLOW_TESTS=1 to run";
    Gen(dir_ / "tail.wav", "--duration 10 --rate 48000 --channels 2 --noise white,0.01 --call 5,0.25");
    const std::vector<int16_t> tail = WaveSamples(dir_ / "tail.wav");  // interleaved
    const uint64_t tailFrames = tail.size() / 2;
    const uint64_t frames = (uint64_t{1} << 32) / 6 + 1 + tailFrames;
    const uint64_t dataSize = frames * 6;
    ASSERT_GT(dataSize, uint64_t{1} << 32);
    std::string h;
    h += "RF64";
    PutLE(h, 0xFFFFFFFFu, 4);
    h += "WAVEds64";
    PutLE(h, 28, 4);
    const uint64_t headerSize = 12 + 36 + 24 + 8;
    PutLE(h, headerSize + dataSize - 8, 8);
    PutLE(h, dataSize, 8);
    PutLE(h, frames, 8);
    PutLE(h, 0, 4);
    h += "fmt ";
    PutLE(h, 16, 4);
    PutLE(h, 1, 2);
    PutLE(h, 2, 2);
    PutLE(h, 48000, 4);
    PutLE(h, 48000 * 6, 4);
    PutLE(h, 6, 2);
    PutLE(h, 24, 2);
    h += "data";
    PutLE(h, 0xFFFFFFFFu, 4);
    ASSERT_EQ(h.size(), headerSize);
    std::string t;
    for (int16_t v : tail) PutLE(t, static_cast<uint32_t>(static_cast<int32_t>(v) * 256), 3);
    const fs::path big = dir_ / "in" / "big_20260601_200000.rf64";
    fs::create_directories(big.parent_path());
    {
        std::ofstream f(big, std::ios::binary);
        f.write(h.data(), static_cast<std::streamsize>(h.size()));
    }
    fs::resize_file(big, headerSize + dataSize - t.size());  // a hole: no disk used
    {
        std::ofstream f(big, std::ios::binary | std::ios::app);
        f.write(t.data(), static_cast<std::streamsize>(t.size()));
    }
    ASSERT_EQ(fs::file_size(big), headerSize + dataSize);

    std::string err;
    ASSERT_EQ(Scan("-q in -o out", &err), 0) << err;
    auto results = Results(dir_ / "out");
    ASSERT_EQ(results.size(), 1u);
    const RecordingResult& r = results.begin()->second;
    ASSERT_EQ(r.outcome, Outcome::kOk) << r.reason;
    EXPECT_NEAR(r.duration, static_cast<double>(frames) / 48000.0, 1e-6);
    ASSERT_EQ(r.detections.size(), 1u);
    const double callAt = static_cast<double>(frames - tailFrames) / 48000.0 + 5.0;
    EXPECT_GT(SampleSeconds(r.detections[0].firstSample), callAt - 0.5);
    EXPECT_LT(SampleSeconds(r.detections[0].firstSample), callAt);
    EXPECT_LT(r.peakKiB, 48 * 1024);
}

#ifndef _WIN32  // a shell script as the launcher
// QUELVARN5_WORKER_LAUNCHER (an emulator, for a cross build) is put before
// each worker, and the worker is named by the scanner's own file: under a
// launcher, /proc/self/exe would name the launcher.
TEST_F(ScanEndToEnd, WorkersStartThroughTheLauncherAsTheScannersOwnFile) {
    Gen(dir_ / "in" / "a.wav", "--duration 12 --noise white,0.01 --calls 2,4,3");
    Gen(dir_ / "in" / "b.wav", "--duration 12 --noise white,0.01 --calls 2,4,3");
    const fs::path log = dir_ / "launched.txt";
    const fs::path launcher = dir_ / "launcher.sh";
    // Notes its words, then starts them (through this build's own launcher, if any).
    const std::string outer = qv::test::Launcher();
    std::ofstream(launcher) << "#!/bin/sh\necho \"$@\" >> " << Quote(log.string()) << "\nexec "
                            << (outer.empty() ? "" : Quote(outer) + " ") << "\"$@\"\n";
    fs::permissions(launcher, fs::perms::owner_all);
    ASSERT_EQ(Shell("cd " + Quote(dir_.string()) + " && QUELVARN5_WORKER_LAUNCHER=" + Quote(launcher.string()) + " " +
                    Cmd("quelvarn5-scan") + " -q -j 2 in -o out"),
              0);
    const auto results = Results(dir_ / "out");
    ASSERT_EQ(results.size(), 2u);
    for (const auto& [name, r] : results) {
        EXPECT_EQ(r.outcome, Outcome::kOk) << name << ": " << r.reason;
        EXPECT_EQ(r.detections.size(), 2u) << name;
    }
    const std::vector<std::string> lines = CsvRows(log);
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string exe, flag;
        words >> exe >> flag;
        std::error_code ec;
        EXPECT_TRUE(fs::equivalent(exe, Bin("quelvarn5-scan"), ec)) << line;
        EXPECT_EQ(flag, "--worker") << line;
    }
}
#endif

// Folder and file names as recordists give them: spaces, accents, another
// script. They reach the workers intact (on Windows through the wide API and
// a command line of their own) and come back the same in every table.
TEST_F(ScanEndToEnd, NamesInAnyScriptAndWithSpacesAreScannedAndKept) {
    const std::string folder = "Gr\xc3\xbc\xc3\x9f" "e S\xc3\xbc" "d \xce\xb1\xce\xb2";  // "Grüße Süd αβ"
    const std::string file = "nuit l'\xc3\xa9t\xc3\xa9 20260601_213000.wav";  // nuit l'été ...
    Gen(host::FsPath((dir_ / "in").string() + "/" + folder + "/" + file), "--duration 12 --noise white,0.01 --calls 2,4,3");
    std::string err;
    ASSERT_EQ(Scan("-q -j 2 in -o " + Quote("out " + folder), &err), 0) << err;
    const fs::path out = host::FsPath((dir_ / "out ").string() + folder);
    const auto results = Results(out);
    ASSERT_EQ(results.size(), 1u);
    const RecordingResult& r = results.begin()->second;
    EXPECT_EQ(r.outcome, Outcome::kOk) << r.reason;
    EXPECT_EQ(r.recording, "in/" + folder + "/" + file);
    ASSERT_EQ(r.detections.size(), 2u);
    for (const Detection& d : r.detections) {
        EXPECT_EQ(d.clip.rfind("clips/" + folder + "/", 0), 0u) << d.clip;
        EXPECT_TRUE(fs::exists(out / host::FsPath(d.clip))) << d.clip;
    }
    EXPECT_NE(Read(out / "detections.csv").find(folder + "/" + file.substr(0, 5)), std::string::npos);
}

TEST_F(ScanEndToEnd, CommandLine) {
    Gen(dir_ / "in" / "x.wav", "--duration 2");
    struct Case {
        const char* args;
        int status;
        const char* says;
    } cases[] = {
        {"--help", 0, ""},
        {"--version", 0, ""},
        {"in", 2, "no output folder"},
        {"-o out", 2, "no recordings"},
        {"--bogus in -o out", 2, "unknown option"},
        {"-j 0 in -o out", 2, "-j needs"},
        {"--timezone Nowhere/Special in -o out", 2, "unknown time zone"},
        {"--channel x in -o out", 2, "--channel needs"},
        // Inputs given by name that cannot be scanned stop the scan before it starts.
        {"missing.wav in -o out", 2, "missing.wav: no such file"},
        {"in -o in", 2, "in: is the output folder or lies inside it"},
        {"-o '' in", 2, "-o needs a folder name"},
        {"--output= in", 2, "-o needs a folder name"},
        {"--merge ''", 2, "--merge needs a folder name"},
        {"in -o", 2, "-o needs a value"},
        {"in --sites", 2, "quelvarn5-scan: --sites needs a value"},  // named, not by its number
        {"in --output", 2, "quelvarn5-scan: -o needs a value"},
        {"--jobs=x in -o out", 2, "-j needs"},
        {"--prune --shard 1/2 in -o out", 2, "--prune goes with"},
        // GNU-style forms: joined values, bundled short options, options after operands.
        {"--jobs=2 --output=o1 in", 0, ""},
        {"-qj2 -oo2 in", 0, ""},
        {"in -q --output o3", 0, ""},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(Scan(c.args, &err), c.status) << c.args;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.args << ": " << err;
    }
}

}  // namespace
}  // namespace qv::scan
