// The scanner under the things users' files and machines do to it: files
// that change or vanish between scans, one recording reached by several
// paths, inputs that are no recordings, tables that cannot be written,
// merges of nothing, signals. Each names what it finds, none succeeds in
// silence.
#ifndef _WIN32
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#endif

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "scan/core/StartTime.h"
#include "scan/journal/ResultStore.h"
#include "tests/scan/app/ScanFixture.h"
#include "tests/support/BuildKind.h"

namespace qv::scan {
namespace {

using namespace qv::scan::test;

TEST_F(ScanEndToEnd, TablesStayInsideTheRecording) {
    // A call at the very start: its clip holds the detector's silence
    // before the recording; the tables and the clip's name do not.
    Gen(dir_ / "in" / "edge.wav", "--duration 6 --noise white,0.01 --call 0.01,0.3,4750,65 --call 5.6,0.3,4750,65");
    ASSERT_EQ(Scan("-q in -o out"), 0);
    const RecordingResult r = Results(dir_ / "out").begin()->second;
    ASSERT_EQ(r.detections.size(), 2u);
    EXPECT_LT(r.detections[0].firstSample, 0);
    EXPECT_EQ(fs::path(r.detections[0].clip).filename().string(), "+0000000.000s.wav");
    const std::vector<std::string> rows = CsvRows(dir_ / "out" / "detections.csv");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_NE(rows[1].find(",0.000000,"), std::string::npos) << rows[1];
    for (size_t i = 1; i < rows.size(); ++i) {
        const size_t b = rows[i].find(',', rows[i].find(',') + 1) + 1;
        const size_t e = rows[i].find(',', b) + 1;
        EXPECT_GE(std::stod(rows[i].substr(b)), 0.0) << rows[i];
        EXPECT_LE(std::stod(rows[i].substr(e)), 6.0) << rows[i];
    }
}

// Recordings are committed several at a time: one whose result cannot be
// saved (here a folder stands in its way) is named and loses its clips; the
// others of the same batch count, and the next scan does it once it can.
TEST_F(ScanEndToEnd, AResultThatCannotBeSavedCostsOnlyItsRecording) {
    for (const char* name : {"a", "b", "c"}) {
        Gen(dir_ / "in" / (std::string(name) + ".wav"), "--duration 6 --noise white,0.01 --calls 2,2,1");
    }
    fs::create_directories(dir_ / "out" / "results" / "b.tsv" / "in the way");
    std::string err;
    EXPECT_EQ(Scan("-j 1 in -o out", &err), 1) << err;
    EXPECT_NE(err.find("failed: in/b.wav: its result could not be saved"), std::string::npos) << err;
    EXPECT_NE(Read(dir_ / "out" / "scan.log").find("in/b.wav"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "out" / "clips" / "b"));
    for (const char* name : {"a", "c"}) {
        const fs::path clips = dir_ / "out" / "clips" / name;
        ASSERT_TRUE(fs::exists(dir_ / "out" / "results" / (std::string(name) + ".tsv"))) << name;
        size_t wavs = 0;
        for (const auto& e : fs::directory_iterator(clips)) wavs += e.path().extension() == ".wav";
        EXPECT_EQ(wavs, 2u) << name;
    }
    fs::remove_all(dir_ / "out" / "results" / "b.tsv");
    ASSERT_EQ(Scan("-j 1 in -o out", &err), 0) << err;
    EXPECT_NE(err.find("(2 already done)"), std::string::npos) << err;
    EXPECT_EQ(DataRows(dir_ / "out" / "detections.csv"), 6u);
}

TEST_F(ScanEndToEnd, RerunScansAgainWhatChanged) {
    const fs::path in = dir_ / "in";
    Gen(in / "a_20260601_000000.wav", "--duration 10 --noise white,0.01 --calls 2,4,2");
    Gen(in / "b_20260601_010000.wav", "--duration 10 --noise white,0.01 --calls 2,4,2");
    std::string err;
    ASSERT_EQ(Scan("in -o out", &err), 0) << err;
    // The recorder went on writing a: the file grew since it was scanned.
    Gen(in / "a_20260601_000000.wav", "--duration 20 --noise white,0.01 --calls 4,4,2");
    ASSERT_EQ(Scan("in -o out", &err), 0) << err;
    EXPECT_NE(err.find("(1 already done, 1 changed since the last scan)"), std::string::npos) << err;
    EXPECT_EQ(Results(dir_ / "out")["in/a_20260601_000000.wav"].detections.size(), 4u);
    EXPECT_NE(Read(dir_ / "out" / "scan.log").find("scanned again: size 441044 -> 882044 bytes"), std::string::npos)
        << Read(dir_ / "out" / "scan.log");
    EXPECT_EQ(DataRows(dir_ / "out" / "detections.csv"), 6u);

    // A zone that changes every time in the tables scans everything again.
    ASSERT_EQ(Scan("--timezone +02:00 in -o out", &err), 0) << err;
    EXPECT_NE(err.find("(0 already done, 2 changed since the last scan)"), std::string::npos) << err;
    EXPECT_EQ(IsoTime(*Results(dir_ / "out")["in/b_20260601_010000.wav"].start), "2026-05-31T23:00:00.000Z");
    ASSERT_EQ(Scan("--timezone +02:00 in -o out", &err), 0) << err;
    EXPECT_NE(err.find("(2 already done)"), std::string::npos) << err;
}

#ifndef _WIN32  // symbolic links need a privilege on Windows
TEST_F(ScanEndToEnd, OneRecordingWhicheverPathNamesIt) {
    Gen(dir_ / "in" / "site" / "x_20260601_000000.wav", "--duration 6 --noise white,0.01 --call 2,0.3");
    for (const std::string& given : {std::string("in"), std::string("./in"), (dir_ / "in").string(),
                                     std::string("in/site/../site/x_20260601_000000.wav")}) {
        std::string err;
        ASSERT_EQ(Scan("-q " + Quote(given) + " -o out", &err), 0) << given << ": " << err;
        EXPECT_EQ(LoadResults((dir_ / "out").string(), nullptr).size(), 1u) << given;
        EXPECT_EQ(DataRows(dir_ / "out" / "detections.csv"), 1u) << given;
    }
    // A link is named by its own name and folder: another site, another start.
    fs::create_directories(dir_ / "links" / "site2");
    fs::create_symlink(dir_ / "in" / "site" / "x_20260601_000000.wav",
                       dir_ / "links" / "site2" / "y_20260602_000000.wav");
    ASSERT_EQ(Scan("-q links -o out"), 0);
    const RecordingResult y = Results(dir_ / "out")["links/site2/y_20260602_000000.wav"];
    EXPECT_EQ(y.key, "site2/y_20260602_000000");
    ASSERT_TRUE(y.start.has_value());
    EXPECT_EQ(IsoTime(*y.start), "2026-06-02T00:00:00.000Z");
    EXPECT_EQ(DataRows(dir_ / "out" / "detections.csv"), 2u);
    // The output folder, or anything in it, is no input.
    std::string err;
    EXPECT_EQ(Scan("out -o out", &err), 2);
    EXPECT_EQ(Scan("out/clips -o out", &err), 2);
    EXPECT_NE(err.find("is the output folder or lies inside it"), std::string::npos) << err;
    EXPECT_EQ(DataRows(dir_ / "out" / "detections.csv"), 2u);
}
#endif

TEST_F(ScanEndToEnd, GoneRecordingsLeaveTheTablesAndPruneRemovesThem) {
    Gen(dir_ / "in" / "a.wav", "--duration 6 --noise white,0.01 --call 2,0.3");
    Gen(dir_ / "in" / "b.wav", "--duration 6 --noise white,0.01 --call 2,0.3");
    ASSERT_EQ(Scan("-q in -o out"), 0);
    fs::rename(dir_ / "in" / "a.wav", dir_ / "in" / "a2.wav");
    std::string err;
    ASSERT_EQ(Scan("in -o out", &err), 0) << err;
    EXPECT_NE(err.find("1 recording(s) gone since the last scan"), std::string::npos) << err;
    EXPECT_EQ(DataRows(dir_ / "out" / "detections.csv"), 2u);  // b and a2, not a as well
    const std::string log = Read(dir_ / "out" / "scan.log");
    EXPECT_NE(log.find("gone\tin/a.wav\t"), std::string::npos) << log;
    EXPECT_NE(log.find("# 1 recording(s) gone since the last scan"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(dir_ / "out" / "results" / "a.tsv"));

    ASSERT_EQ(Scan("--prune in -o out", &err), 0) << err;
    EXPECT_FALSE(fs::exists(dir_ / "out" / "results" / "a.tsv"));
    EXPECT_FALSE(fs::exists(dir_ / "out" / "clips" / "a"));
    EXPECT_EQ(Read(dir_ / "out" / "scan.log").find("gone"), std::string::npos);
}

#ifndef _WIN32  // FIFOs, sockets and symbolic links
TEST_F(ScanEndToEnd, InputsThatCannotBeScannedAreNamedNeverWaitedOn) {
    const fs::path in = dir_ / "in";
    Gen(in / "good.wav", "--duration 4 --noise white,0.01 --call 1,0.3");
    ASSERT_EQ(::mkfifo((in / "pipe.wav").c_str(), 0644), 0);
    fs::create_symlink(in / "nowhere.wav", in / "dangling.wav");
    fs::create_symlink(in / "loop.wav", in / "loop.wav");
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "elsewhere", in / "linked");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = (in / "sock.wav").string();
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    std::string err;
    ASSERT_EQ(Scan("in -o out", &err), 1) << err;
    const std::string log = Read(dir_ / "out" / "scan.log");
    struct {
        const char* path;
        const char* why;
    } skipped[] = {
        {"in/pipe.wav", "a FIFO"},       {"in/dangling.wav", "a dangling link"}, {"in/loop.wav", "a link loop"},
        {"in/sock.wav", "a socket"},     {"in/linked", "a link to a folder, not followed"},
    };
    for (const auto& s : skipped) {
        EXPECT_NE(log.find(std::string("skipped\t") + s.path + "\t\t\t\t\t\t" + s.why), std::string::npos)
            << s.path << "\n" << log;
        EXPECT_NE(err.find(std::string(s.path) + ": " + s.why), std::string::npos) << s.path << "\n" << err;
    }
    EXPECT_NE(log.find("ok\tin/good.wav"), std::string::npos) << log;
    // Named one by one they stop the scan before it starts (a FIFO would block).
    for (const char* name : {"in/pipe.wav", "in/dangling.wav", "in/sock.wav", "/dev/null"}) {
        EXPECT_EQ(Scan(std::string("-q ") + name + " -o out2", &err), 2) << name;
        EXPECT_FALSE(fs::exists(dir_ / "out2")) << name;
    }
    ::close(sock);
}
#endif

TEST_F(ScanEndToEnd, TableThatCannotBeWrittenFailsTheScan) {
    Gen(dir_ / "in" / "a.wav", "--duration 4 --noise white,0.01 --call 1,0.3");
    ASSERT_EQ(Scan("-q in -o out"), 0);
    fs::remove(dir_ / "out" / "levels.csv");
    fs::create_directories(dir_ / "out" / "levels.csv" / "in the way");
    std::string err;
    EXPECT_EQ(Scan("-q --force in -o out", &err), 1);
    EXPECT_NE(err.find("cannot write levels.csv"), std::string::npos) << err;
    // The others are current.
    EXPECT_EQ(DataRows(dir_ / "out" / "detections.csv"), 1u);
}

#ifndef _WIN32  // a small disk mounted for the test
TEST_F(ScanEndToEnd, FullDiskNamesEveryRecording) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    if (::mount("tmpfs", out.c_str(), "tmpfs", 0, "size=400k") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
    for (int i = 0; i < 8; ++i) {
        Gen(dir_ / "in" / (std::string("r") + std::to_string(i) + ".wav"), "--duration 12 --noise white,0.01 --calls 5,2,1");
    }
    std::string err;
    const int status = Scan("-q -j 2 in -o out", &err);
    const std::string log = Read(out / "scan.log");
    std::map<std::string, RecordingResult> saved = Results(out);
    // Room again for the look afterwards.
    ::umount2(out.c_str(), MNT_DETACH);
    EXPECT_EQ(status, 1) << err;
    // Each recording is named: in scan.log when there was room left for it,
    // else saved as scanned or named on the way out as failed, and a
    // scan.log that could not be written is said to be missing.
    if (log.empty()) {
        EXPECT_NE(err.find("cannot write scan.log"), std::string::npos) << err;
    }
    for (int i = 0; i < 8; ++i) {
        const std::string name = std::string("in/r") + std::to_string(i) + ".wav";
        if (!log.empty()) {
            EXPECT_NE(log.find("\t" + name + "\t"), std::string::npos) << name << "\n" << log;
        } else {
            const bool named = saved.count(name) || err.find("failed: " + name + ": ") != std::string::npos;
            EXPECT_TRUE(named) << name << "\n" << err;
        }
    }
}
#endif

TEST_F(ScanEndToEnd, MergeRefusesWhatItCannotMerge) {
    Gen(dir_ / "in" / "a.wav", "--duration 4 --noise white,0.01 --call 1,0.3");
    ASSERT_EQ(Scan("-q in -o s1"), 0);
    fs::create_directories(dir_ / "empty");
    struct Case {
        const char* args;
        int status;
        const char* says;
        const char* notMade;
    } cases[] = {
        {"--merge nowhere", 1, "nowhere holds no scan results", "nowhere"},
        {"--merge empty", 1, "empty holds no scan results", "empty/detections.csv"},
        {"--merge -o m1 nowhere", 1, "nowhere holds no scan results", "m1"},
        {"--merge -o m2 s1 empty", 1, "empty holds no scan results", "m2"},
        {"--merge -o m3 s1", 0, "", "m3/.work"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(Scan(c.args, &err), c.status) << c.args << ": " << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.args << ": " << err;
        EXPECT_FALSE(fs::exists(dir_ / c.notMade)) << c.args;
    }
    // A damaged result is named, and the merge fails.
    const fs::path result = dir_ / "s1" / "results" / "a.tsv";
    const std::string text = Read(result);
    std::ofstream(result, std::ios::trunc) << text.substr(0, text.size() / 2);
    for (const char* args : {"--merge -o m4 s1", "--merge s1"}) {
        std::string err;
        EXPECT_EQ(Scan(args, &err), 1) << args;
        EXPECT_NE(err.find("damaged or unreadable result"), std::string::npos) << args << ": " << err;
    }
}

#ifndef _WIN32  // POSIX signals (Windows: ProcessSet's own test)
TEST_F(ScanEndToEnd, HangupAndInterruptStopTheScanInOrder) {
    if (qv::test::kSanitized) GTEST_SKIP() << "slow under sanitizers";
    Gen(dir_ / "in" / "a.wav", "--duration 600 --noise white,0.01 --calls 20,29,5");
    for (int sig : {SIGHUP, SIGINT}) {
        const std::string out = "out" + std::to_string(sig);
        qv::test::Program scan = StartScan(dir_, {"-j", "1", "in", "-o", out});
        WaitForFirstWorker(dir_ / out);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(scan.pid, sig);
        bool exited = false;
        EXPECT_EQ(qv::test::WaitProgram(scan, &exited), 128 + sig);
        ASSERT_TRUE(exited) << sig;
        EXPECT_TRUE(LockFree(dir_ / out));
        EXPECT_FALSE(fs::exists(dir_ / out / ".work")) << "work left behind after signal " << sig;
        EXPECT_TRUE(LoadResults((dir_ / out).string(), nullptr).empty());
    }
}
#endif

TEST_F(ScanEndToEnd, ProgressMovesWithinARecordingAndSpeaksPlainToDumbTerminals) {
    if (Shell("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs script (a terminal)";
    Gen(dir_ / "in" / "long.wav", "--duration 900 --noise white,0.01");
    for (const char* term : {"xterm", "dumb"}) {
        const fs::path text = dir_ / (std::string("tty-") + term);
        const std::string cmd = "cd " + Quote(dir_.string()) + " && TERM=" + term + " script -qefc " +
                                Quote(Cmd("quelvarn5-scan") + " -j 1 --force in -o out") + " /dev/null > " +
                                Quote(text.string());
        ASSERT_EQ(Shell(cmd), 0) << term;
        const std::string shown = Read(text);
        // The line is redrawn while the one recording is under way: some
        // amount of audio between none and all of it is shown.
        bool between = false;
        for (size_t at = shown.find("0/1 recordings, "); at != std::string::npos;
             at = shown.find("0/1 recordings, ", at + 1)) {
            const double hours = std::stod(shown.substr(at + 16));
            between = between || (hours > 0.0 && hours < 0.25);
        }
        EXPECT_TRUE(between) << term << ": " << shown;
        EXPECT_EQ(shown.find("\033["), std::string(term) == "dumb" ? std::string::npos : shown.find("\033["))
            << term;
        if (std::string(term) == "xterm") {
            EXPECT_NE(shown.find("\033[K"), std::string::npos);
        }
    }
}

void PutLE32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

TEST_F(ScanEndToEnd, UnfinishedWaveHeadersGiveTheDetectorsOwnClips) {
    // The recorder lost power before it fixed the sizes: the data size says
    // 0, or the size of a first stretch of what follows.
    Gen(dir_ / "whole.wav", "--duration 30 --noise white,0.01 --seed 3 --calls 6,4,2");
    const std::string whole = Read(dir_ / "whole.wav");
    const fs::path run = dir_ / "run";
    fs::create_directories(run / "My Recordings");
    fs::create_directories(run / "temp" / "Calls");
    fs::copy_file(dir_ / "whole.wav", run / "My Recordings" / "Soundfile.wav");
    ASSERT_EQ(RunOurs("quelvarn5", run, "34"), 0);
    std::multiset<std::string> theirs;
    for (const auto& e : fs::directory_iterator(run / "temp" / "Calls")) {
        if (e.path().extension() == ".wav") theirs.insert(Read(e.path()));
    }
    ASSERT_EQ(theirs.size(), 6u);
    for (uint32_t size : {0u, 10u * 22050 * 2, 0xFFFFFFFFu}) {
        std::string b = whole;
        PutLE32(b, 40, size);
        PutLE32(b, 4, size == 0xFFFFFFFFu ? size : size + 36);
        fs::remove_all(dir_ / "in");
        fs::create_directories(dir_ / "in");
        std::ofstream(dir_ / "in" / "cut.wav", std::ios::binary) << b;
        std::string err;
        ASSERT_EQ(Scan("--force in -o out", &err), 0) << size << ": " << err;
        const RecordingResult r = Results(dir_ / "out").begin()->second;
        EXPECT_EQ(r.outcome, Outcome::kOk) << size;
        EXPECT_EQ(r.duration, 30.0) << size;
        std::multiset<std::string> ours;
        for (const Detection& d : r.detections) ours.insert(Read(dir_ / "out" / d.clip));
        EXPECT_TRUE(ours == theirs) << "data size " << size << ": " << ours.size() << " clips";
    }
}

TEST_F(ScanEndToEnd, DamagedRecordingIsPartialNotLost) {
    if (!HaveSox()) GTEST_SKIP() << "needs sox";
    Gen(dir_ / "night.wav", "--duration 60 --noise white,0.01 --calls 12,5,2");
    fs::create_directories(dir_ / "in");
    ASSERT_EQ(Shell("sox " + Quote((dir_ / "night.wav").string()) + " " + Quote((dir_ / "in" / "night.flac").string())), 0);
    std::string flac = Read(dir_ / "in" / "night.flac");
    for (size_t i = flac.size() / 2; i < flac.size() / 2 + 3000; ++i) flac[i] = static_cast<char>(0xA5);
    std::ofstream(dir_ / "in" / "night.flac", std::ios::binary | std::ios::trunc) << flac;
    std::string err;
    ASSERT_EQ(Scan("in -o out", &err), 1) << err;
    EXPECT_NE(err.find("partial: in/night.flac: "), std::string::npos) << err;
    EXPECT_NE(err.find("0 failed"), std::string::npos) << err;
    const RecordingResult r = Results(dir_ / "out").begin()->second;
    EXPECT_EQ(r.outcome, Outcome::kPartial);
    EXPECT_LT(r.secondsRead, 60.0);
    EXPECT_GT(r.secondsRead, 55.0);
    // Calls on either side of the damage are kept, at their true times.
    EXPECT_GE(r.detections.size(), 10u);
    EXPECT_GT(SampleSeconds(r.detections.back().firstSample), 55.0);
    EXPECT_EQ(DataRows(dir_ / "out" / "detections.csv"), r.detections.size());
    EXPECT_NE(Read(dir_ / "out" / "scan.log").find("partial\tin/night.flac\t60.000\t"), std::string::npos);
    // Done is done: a rerun does not scan it again, but still says it is partial.
    ASSERT_EQ(Scan("in -o out", &err), 1) << err;
    EXPECT_NE(err.find("(1 already done)"), std::string::npos) << err;
    EXPECT_NE(err.find("done before but only in part"), std::string::npos) << err;
}

TEST_F(ScanEndToEnd, Mp3IsFoundAndReadAndLowRatesAreNamed) {
    if (Shell("sox -h 2>/dev/null | grep -q 'AUDIO FILE FORMATS:.* mp3'") != 0) GTEST_SKIP() << "needs sox with mp3";
    Gen(dir_ / "base.wav", "--duration 20 --rate 44100 --noise white,0.01 --calls 4,4,3");
    Gen(dir_ / "in" / "phone.wav", "--duration 20 --rate 8000 --noise white,0.01");
    ASSERT_EQ(Shell("sox " + Quote((dir_ / "base.wav").string()) + " " + Quote((dir_ / "in" / "rec.mp3").string())), 0);
    std::string err;
    EXPECT_EQ(Scan("in -o out", &err), 1) << err;
    auto results = Results(dir_ / "out");
    ASSERT_EQ(results.size(), 2u);
    const RecordingResult& mp3 = results["in/rec.mp3"];
    EXPECT_EQ(mp3.outcome, Outcome::kOk) << mp3.reason;
    EXPECT_NEAR(mp3.duration, 20.0, 0.1);
    EXPECT_GE(mp3.detections.size(), 4u);
    const RecordingResult& low = results["in/phone.wav"];
    EXPECT_EQ(low.outcome, Outcome::kFailed);
    EXPECT_NE(low.reason.find("8000 Hz is too low for the 4 to 5.5 kHz band"), std::string::npos) << low.reason;
    EXPECT_NE(err.find("1 failed"), std::string::npos) << err;
    // Given by name, too.
    EXPECT_EQ(Scan("-q --force in/rec.mp3 -o out2", &err), 0) << err;
}

TEST_F(ScanEndToEnd, StartTimesTheZoneSkipsOrRepeatsAreNamed) {
    Gen(dir_ / "base.wav", "--duration 6 --noise white,0.01 --call 2,0.3");
    fs::create_directories(dir_ / "in");
    for (const char* name : {"gap_20260329_023000.wav", "twice_20261025_023000.wav", "far_99991231_235959Z.wav"}) {
        fs::copy_file(dir_ / "base.wav", dir_ / "in" / name);
    }
    std::string err;
    ASSERT_EQ(Scan("--timezone Europe/Berlin in -o out", &err), 0) << err;
    const std::string log = Read(dir_ / "out" / "scan.log");
    EXPECT_NE(log.find("start time: 2026-03-29 02:30:00 does not exist in Europe/Berlin (clocks went forward); "
                       "read as 03:30:00 CEST (01:30:00 UTC)"), std::string::npos) << log;
    EXPECT_NE(log.find("start time: 2026-10-25 02:30:00 occurs twice in Europe/Berlin"), std::string::npos) << log;
    // A start at the very end of the year 9999 still names its clips.
    auto results = Results(dir_ / "out");
    const RecordingResult& farEnd = results["in/far_99991231_235959Z.wav"];
    ASSERT_EQ(farEnd.detections.size(), 1u);
    EXPECT_EQ(fs::path(farEnd.detections[0].clip).filename().string().substr(0, 9), "+0000001.") << farEnd.detections[0].clip;
}

#ifndef _WIN32  // POSIX signals (Windows: ProcessSet's own test)
TEST_F(ScanEndToEnd, InterruptWhilePicturesAreMadeEndsAtOnce) {
    if (qv::test::kSanitized) GTEST_SKIP() << "slow under sanitizers";
    // 300 clips. The workers make their pictures as they go; without them
    // (say, results from elsewhere), the page takes seconds to make them.
    Gen(dir_ / "in" / "chorus.wav", "--duration 600 --noise white,0.01 --calls 300,2,1");
    ASSERT_EQ(Scan("-q -j 1 in -o out"), 0);
    size_t pictures = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "out" / "clips" / "chorus")) {
        if (e.path().extension() == ".png") {
            fs::remove(e.path());
            ++pictures;
        }
    }
    EXPECT_EQ(pictures, 300u);
    qv::test::Program scan = StartScan(dir_, {"--merge", "out"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto asked = std::chrono::steady_clock::now();
    ::kill(scan.pid, SIGINT);
    bool exited = false;
    const int st = qv::test::WaitProgram(scan, &exited);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    ASSERT_TRUE(exited);
    EXPECT_EQ(st, 130);
    EXPECT_LT(took, 1.0) << "a stop while pictures are made took " << took << " s";
    // No page from before stands as if it showed this scan; the tables do.
    EXPECT_FALSE(fs::exists(dir_ / "out" / "index.html"));
    EXPECT_EQ(DataRows(dir_ / "out" / "detections.csv"), 300u);
    // What a run killed outright leaves: temporaries beside a picture and a table.
    std::ofstream(dir_ / "out" / "clips" / "chorus" / "x.wav.png.tmp4242") << "half";
    std::ofstream(dir_ / "out" / "levels.csv.tmp4242") << "half";
    ASSERT_EQ(Scan("-q in -o out"), 0);
    EXPECT_TRUE(fs::exists(dir_ / "out" / "index.html"));
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "out")) {
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
    }
}
#endif

TEST_F(ScanEndToEnd, CallsTheRateLimitHoldsBackAreCounted) {
    // A chorus: 30 calls in 22 s. The detector clips 24 and holds back the
    // rest; the result counts them so that call rates stay honest.
    Gen(dir_ / "in" / "chorus.wav", "--duration 26 --noise white,0.01 --seed 5 --calls 30,0.733333,2.0,0.1");
    ASSERT_EQ(Scan("-q in -o out"), 0);
    const RecordingResult r = Results(dir_ / "out").begin()->second;
    EXPECT_EQ(r.detections.size(), 24u);
    EXPECT_EQ(r.heldCalls, 6);
    EXPECT_NE(Read(dir_ / "out" / "scan.log").find("6 call(s) not clipped"), std::string::npos);
}

}  // namespace
}  // namespace qv::scan
