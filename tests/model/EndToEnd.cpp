// End-to-end tests of the real program: recordings made by gen_recording are
// run through the quelvarn5 binary in a fresh working directory, and the clips,
// the log, the messages and the exit status are checked from the outside.
#include <gtest/gtest.h>

#include "tests/support/BuildKind.h"
#include "tests/support/Launch.h"

#ifdef _WIN32
// These drive the program with fork, exec and POSIX signals. The Windows
// build is checked end to end by tools/ci/same-results.sh instead: the same
// recordings through quelvarn5.exe under wine and the Linux program, with the
// same clips, log values, messages and exit status required.
TEST(EndToEnd, PosixHostsOnly) { GTEST_SKIP() << "fork, exec and POSIX signals; see tools/ci/same-results.sh"; }
#else

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

#ifndef QV_BINARY_DIR
#define QV_BINARY_DIR ""
#endif

using qv::test::kSanitized;

constexpr double kRate = 22050.0;
constexpr long kFrame = 8192;
// A clip's first row lies this many samples of the recording before the
// elapsed time in its name: the 15000-sample audio delay plus the three older
// frames of the four-frame window.
constexpr long kStampLead = 15000 + 3 * kFrame;
constexpr long kExtension = 10000;
constexpr long kMinPulse = 2205;
constexpr long kMaxPulse = 8820;

fs::path BinaryDir() {
    if (const char* env = std::getenv("QV_BINARY_DIR"); env && *env) return env;
    return QV_BINARY_DIR;
}

struct RunResult {
    int status = -1;  // exit status, or -1 when killed or not run
    int signal = 0;   // the signal that ended it, if one did
    bool timedOut = false;
    std::string out;
    std::string err;
    double seconds = 0.0;
};

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The child RunChild is waiting for, for whileRunning to signal; 0 when none.
thread_local pid_t g_child = 0;

// Runs exe with args in cwd; standard output and error go to files beside cwd
// so that the working directory holds only what the program writes.
// While it runs, whileRunning (if given) is called every few milliseconds.
RunResult RunChild(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd,
                   const fs::path& outDir, int timeoutSeconds,
                   const std::function<void()>& whileRunning = nullptr) {
    RunResult r;
    fs::path outFile = outDir / "stdout.txt", errFile = outDir / "stderr.txt";
    std::vector<std::string> argvStore;
    argvStore.push_back(exe.string());
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    // Ours, not a system program such as sox or mount.
    if (exe.parent_path() == BinaryDir()) argvStore = qv::test::Launched(argvStore);
    std::vector<char*> argv;
    for (auto& s : argvStore) argv.push_back(s.data());
    argv.push_back(nullptr);

    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || in < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(o, 1);
        dup2(e, 2);
        dup2(in, 0);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) return r;
    g_child = pid;
    int wstatus = 0;
    for (;;) {
        pid_t w = waitpid(pid, &wstatus, WNOHANG);
        if (w == pid) break;
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(timeoutSeconds)) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            r.timedOut = true;
            break;
        }
        if (whileRunning) whileRunning();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.timedOut && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (!r.timedOut && WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
    g_child = 0;
    r.out = ReadFile(outFile);
    r.err = ReadFile(errFile);
    return r;
}

struct Wave {
    int channels = 0, rate = 0, bits = 0, format = 0;
    uint32_t riffSize = 0, dataSize = 0;
    size_t fileSize = 0;
    std::vector<double> samples;  // first channel, as the program's reader scales it
    std::vector<int16_t> raw16;   // 16-bit files only
};

uint32_t Le(const std::string& b, size_t at, int n) {
    uint32_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[at + k]);
    return v;
}

// Reads the plain 44-byte-header waves that both gen_recording and the clip
// writer produce.
bool ReadWave(const fs::path& p, Wave& w) {
    std::string b = ReadFile(p);
    w.fileSize = b.size();
    if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 8, "WAVEfmt ") != 0 ||
        b.compare(36, 4, "data") != 0)
        return false;
    w.riffSize = Le(b, 4, 4);
    w.format = static_cast<int>(Le(b, 20, 2));
    w.channels = static_cast<int>(Le(b, 22, 2));
    w.rate = static_cast<int>(Le(b, 24, 4));
    w.bits = static_cast<int>(Le(b, 34, 2));
    w.dataSize = Le(b, 40, 4);
    if (w.channels < 1 || (w.bits != 8 && w.bits != 16)) return false;
    size_t step = static_cast<size_t>(w.channels) * (w.bits / 8);
    size_t n = std::min<size_t>(w.dataSize, b.size() - 44) / step;
    for (size_t i = 0; i < n; ++i) {
        size_t at = 44 + i * step;
        if (w.bits == 16) {
            auto s = static_cast<int16_t>(Le(b, at, 2));
            w.raw16.push_back(s);
            w.samples.push_back(s * 3.0517578125e-05);
        } else {
            w.samples.push_back((static_cast<unsigned char>(b[at]) - 128) * 0.0078125);
        }
    }
    return true;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// The clip's name for a clip whose first row is recording sample p, before the
// serial number: the elapsed time of the window row, h.mm.ss.
std::string Stamp(long p) {
    double t = static_cast<double>(p + kStampLead) / kRate;
    long h = static_cast<long>(std::floor(t * 0.0002777777777777778));
    double r = t - 3600.0 * h;
    long m = static_cast<long>(std::floor(r * 0.016666666666666666));
    long s = static_cast<long>(std::floor(r - 60.0 * m));
    char buf[64];
    std::snprintf(buf, sizeof buf, "Zera_%.3ld.%.2ld.%.2ld", h, m, s);
    return buf;
}

struct Clip {
    std::string name;
    Wave wave;
    long position = -1;  // first recording sample of the clip, -1 if not found
};

// One working directory per test, laid out as the program expects it.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = BinaryDir() / "quelvarn5";
        generator_ = BinaryDir() / "gen_recording";
        if (BinaryDir().empty() || !fs::exists(program_) || !fs::exists(generator_))
            GTEST_SKIP() << "quelvarn5 or gen_recording not built in '" << BinaryDir().string() << "'";
        std::random_device rd;
        root_ = fs::temp_directory_path() /
                ("qv_e2e_" + std::to_string(getpid()) + "_" + std::to_string(rd()));
        work_ = root_ / "work";
        fs::create_directories(work_ / "My Recordings");
        fs::create_directories(work_ / "temp" / "Calls");
    }
    void TearDown() override {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    fs::path Recording() const { return work_ / "My Recordings" / "Soundfile.wav"; }
    fs::path ClipDir() const { return work_ / "temp" / "Calls"; }
    fs::path LogFile() const { return ClipDir() / "LogZera.txt"; }

    void Generate(std::vector<std::string> args) {
        args.push_back(Recording().string());
        RunResult g = RunChild(generator_, args, root_, root_, 60);
        ASSERT_EQ(g.status, 0) << g.err;
        ASSERT_TRUE(ReadWave(Recording(), recording_)) << "generator wrote no readable wave";
    }

    RunResult RunProgram(const std::vector<std::string>& args, int timeoutSeconds = 300,
                         const std::function<void()>& whileRunning = nullptr) {
        RunResult r = RunChild(program_, args, work_, root_, timeoutSeconds, whileRunning);
        EXPECT_FALSE(r.timedOut) << "quelvarn5 did not end within " << timeoutSeconds << " s";
        return r;
    }

    // The clips in the clip directory, in name order, each located in the
    // recording by its samples.
    std::vector<Clip> Clips() const {
        std::vector<Clip> clips;
        for (const auto& e : fs::directory_iterator(ClipDir())) {
            std::string name = e.path().filename().string();
            if (name.rfind("Zera_", 0) != 0) continue;
            Clip c;
            c.name = name;
            EXPECT_TRUE(ReadWave(e.path(), c.wave)) << name << " is not a plain wave file";
            c.position = Locate(c.wave.raw16);
            clips.push_back(std::move(c));
        }
        std::sort(clips.begin(), clips.end(), [](const Clip& a, const Clip& b) { return a.name < b.name; });
        return clips;
    }

    // The clip writer stores floor(v * 32767 + 0.5) for a recording sample v;
    // the recording reads as silence after its end.
    int16_t Expected(long i) const {
        double v = (i >= 0 && static_cast<size_t>(i) < recording_.samples.size())
                       ? recording_.samples[static_cast<size_t>(i)]
                       : 0.0;
        return static_cast<int16_t>(std::floor(v * 32767.0 + 0.5));
    }

    // First recording position where the whole clip matches, or -1.
    long Locate(const std::vector<int16_t>& clip) const {
        if (clip.empty()) return -1;
        // Anchor on the first non-zero sample: silence matches everywhere.
        long k0 = 0;
        while (k0 + 1 < static_cast<long>(clip.size()) && clip[static_cast<size_t>(k0)] == 0) ++k0;
        long end = static_cast<long>(recording_.samples.size());
        for (long p = -kStampLead; p < end; ++p) {
            if (Expected(p + k0) != clip[static_cast<size_t>(k0)]) continue;
            size_t k = 0;
            while (k < clip.size() && clip[k] == Expected(p + static_cast<long>(k))) ++k;
            if (k == clip.size()) return p;
        }
        return -1;
    }

    // Checks the clip set against the calls that must each give one clip:
    // header, samples, length, position relative to the call, name.
    void ExpectOneClipPerCall(const std::vector<double>& callStarts, const std::vector<Clip>& clips) {
        ASSERT_EQ(clips.size(), callStarts.size());
        std::vector<Clip> byPos = clips;
        std::sort(byPos.begin(), byPos.end(), [](const Clip& a, const Clip& b) { return a.position < b.position; });
        std::map<std::string, int> serials;
        for (size_t k = 0; k < byPos.size(); ++k) {
            const Clip& c = byPos[k];
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.wave.format, 1);
            EXPECT_EQ(c.wave.channels, 1);
            EXPECT_EQ(c.wave.rate, 22050);
            EXPECT_EQ(c.wave.bits, 16);
            EXPECT_EQ(c.wave.dataSize, c.wave.raw16.size() * 2);
            EXPECT_EQ(c.wave.riffSize, 36 + c.wave.dataSize);
            EXPECT_EQ(c.wave.fileSize, 44 + c.wave.dataSize);
            ASSERT_GE(c.position, 0) << "clip samples not found in the recording";
            // A gate run is a call pulse of 2205..8820 samples stretched by 10000.
            long len = static_cast<long>(c.wave.raw16.size());
            EXPECT_GE(len, kMinPulse + kExtension);
            EXPECT_LE(len, kMaxPulse + kExtension);
            // The pulse starts when the energy, delayed by 10000 samples, has
            // risen; the audio is delayed by 15000, so the clip starts about
            // 5000 samples before the call.
            long onset = static_cast<long>(std::ceil(callStarts[k] * kRate));
            EXPECT_GE(c.position, onset - 15000 + kExtension);
            EXPECT_LE(c.position, onset - 15000 + kExtension + 2205);
            std::string stamp = Stamp(c.position);
            char serial[8];
            std::snprintf(serial, sizeof serial, "_%.2d", serials[stamp]++);
            EXPECT_EQ(c.name, stamp + serial + ".wav");
        }
    }

    fs::path program_, generator_, root_, work_;
    Wave recording_;
};

std::string FinalTime(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", seconds);
    return buf;
}

// ---------------------------------------------------------------------------
// Detection: every call gives one clip holding the recording under the gate.

struct CallCase {
    const char* label;
    std::vector<std::string> background;  // generator options
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.label; }

class EndToEndCalls : public EndToEnd, public ::testing::WithParamInterface<CallCase> {};

TEST_P(EndToEndCalls, EachCallGivesOneClipOfTheDelayedRecording) {
    // Durations 0.1 to 0.4 s, modulation rates across the 55-80 Hz band.
    const std::vector<std::pair<double, std::string>> calls = {
        {2.0, "2.0,0.1,4750,67.5"}, {5.0, "5.0,0.2,4300,60"}, {8.0, "8.0,0.3,5200,75"},
        {11.0, "11.0,0.4,4750,67.5,0.3"}, {14.0, "14.0,0.25,4600,70"}};
    std::vector<std::string> args = GetParam().background;
    args.insert(args.end(), {"--duration", "16"});
    std::vector<double> starts;
    for (const auto& [t, call] : calls) {
        args.insert(args.end(), {"--call", call});
        starts.push_back(t);
    }
    ASSERT_NO_FATAL_FAILURE(Generate(args));

    RunResult r = RunProgram({FinalTime(18.0)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ExpectOneClipPerCall(starts, Clips());
    // One log line: the run is shorter than an hour of recording.
    EXPECT_EQ(Lines(ReadFile(LogFile())).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Backgrounds, EndToEndCalls,
    ::testing::Values(CallCase{"Silence", {}},
                      CallCase{"WhiteNoise", {"--noise", "white,0.01", "--seed", "7"}},
                      CallCase{"PinkNoise8Bit", {"--noise", "pink,0.01", "--bits", "8", "--seed", "3"}}),
    [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.label); });

TEST_F(EndToEnd, SoundsWithoutTheCallsModulationGiveNoClip) {
    // In noise, as in the field: a last true call shows the run did listen.
    ASSERT_NO_FATAL_FAILURE(Generate({"--duration", "24", "--noise", "white,0.01", "--seed", "11",
                                      "--tone", "2,0.2,4750", "--tone", "5,0.4,4750",
                                      "--tone", "8,0.3,1000", "--call", "11,0.3,1000,67.5",
                                      "--call", "14,0.2,4750,30", "--call", "17,0.4,4750,30",
                                      "--call", "21,0.2,4750,67.5"}));
    RunResult r = RunProgram({FinalTime(25.0)});
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectOneClipPerCall({21.0}, Clips());
}

TEST_F(EndToEnd, ValveLetsAtMost24CallsThroughIn20Seconds) {
    // 30 calls in 22 s, far enough apart that their extended pulses stay
    // separate: the first 24 make clips, the rest find the valve shut.
    const double every = 22.0 / 30.0;
    ASSERT_NO_FATAL_FAILURE(Generate({"--duration", "26", "--noise", "white,0.01", "--seed", "5",
                                      "--calls", "30," + std::to_string(every) + ",2.0,0.1"}));
    RunResult r = RunProgram({FinalTime(27.0)});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<double> passed;
    for (int k = 0; k < 24; ++k) passed.push_back(2.0 + k * every);
    ExpectOneClipPerCall(passed, Clips());
}

// ---------------------------------------------------------------------------
// Ending a run.

TEST_F(EndToEnd, StopFileEndsTheRunAfterItsFirstCheck) {
    ASSERT_NO_FATAL_FAILURE(Generate({"--duration", "5", "--noise", "white,0.01"}));
    std::ofstream(work_ / "stop.txt") << "stop\n";
    // No final time: only the stop file can end this run.
    RunResult r = RunProgram({}, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Lines(ReadFile(LogFile())).size(), 1u);
    EXPECT_TRUE(fs::exists(work_ / "stop.txt")) << "the stop file must be left alone";
}

TEST_F(EndToEnd, StopFileCreatedDuringTheRunEndsIt) {
    // No final time, and the recording is followed by endless silence: once
    // the clip of the call has appeared, the operator creates the stop file.
    ASSERT_NO_FATAL_FAILURE(Generate({"--duration", "4", "--noise", "white,0.01", "--call", "2,0.2"}));
    bool created = false;
    RunResult r = RunProgram({}, 120, [&] {
        if (created) return;
        for (const auto& e : fs::directory_iterator(ClipDir())) {
            if (e.path().filename().string().rfind("Zera_", 0) == 0) {
                std::ofstream(work_ / "stop.txt") << "stop\n";
                created = true;
                return;
            }
        }
    });
    EXPECT_TRUE(created) << "no clip appeared before the run ended";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ExpectOneClipPerCall({2.0}, Clips());
}

TEST_F(EndToEnd, LogGetsALinePerHourOfRecording) {
    if (kSanitized && !std::getenv("QV_SLOW_TESTS"))
        GTEST_SKIP() << "over 9690 steps: too slow under the sanitizers; set QV_SLOW_TESTS=1 to run";
    // A short recording; the reader delivers silence after its end.
    ASSERT_NO_FATAL_FAILURE(Generate({"--duration", "2", "--noise", "white,0.01"}));
    std::ofstream(LogFile()) << "an earlier line\n";
    RunResult r = RunProgram({FinalTime(3600.03)}, 1200);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = Lines(ReadFile(LogFile()));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "an earlier line");
    for (size_t k = 1; k < 3; ++k) {
        // Www Mmm DD hh:mm:ss YYYY, then the level and a space.
        SCOPED_TRACE(lines[k]);
        ASSERT_GT(lines[k].size(), 25u);
        EXPECT_EQ(lines[k][24], ' ');
        EXPECT_EQ(lines[k].back(), ' ');
    }
    // The first level comes from the empty start of the level buffer.
    EXPECT_NE(lines[1].find("inf"), std::string::npos);
    // The second is the mean of the hour, finite: two seconds of noise.
    double level = std::strtod(lines[2].c_str() + 25, nullptr);
    EXPECT_TRUE(std::isfinite(level)) << lines[2];
    EXPECT_LT(level, 0.0);
}

// ---------------------------------------------------------------------------
// Failures: message on standard error, status 1, nothing written before lost.

enum class Setup { NoRecording, NoLogDirectory, NoClipDirectory, Stereo, Rate44100, FloatFormat, TruncatedHeader };

struct FailureCase {
    const char* label;
    Setup setup;
    const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class EndToEndFailures : public EndToEnd, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EndToEndFailures, RunEndsWithTheMessageAndStatus1) {
    const FailureCase& fc = GetParam();
    const std::string earlier = "Thu Mar 02 14:05:09 2028 -4.000000000000000e+01 \n";
    std::vector<std::string> withCall = {"--duration", "4", "--noise", "white,0.01", "--call", "2,0.2"};
    fs::path log = LogFile();
    switch (fc.setup) {
    case Setup::NoRecording:
        break;
    case Setup::NoLogDirectory:
        fs::remove_all(work_ / "temp");
        ASSERT_NO_FATAL_FAILURE(Generate(withCall));
        break;
    case Setup::NoClipDirectory:
        // The log's "Temp\Calls" exists under that exact spelling; the clip
        // directory "temp\Calls" does not, though "temp" does.
        fs::remove_all(work_ / "temp");
        fs::create_directories(work_ / "Temp" / "Calls");
        fs::create_directories(work_ / "temp");
        log = work_ / "Temp" / "Calls" / "LogZera.txt";
        ASSERT_NO_FATAL_FAILURE(Generate(withCall));
        break;
    case Setup::Stereo:
        ASSERT_NO_FATAL_FAILURE(Generate({"--duration", "1", "--channels", "2"}));
        break;
    case Setup::Rate44100:
        ASSERT_NO_FATAL_FAILURE(Generate({"--duration", "1", "--rate", "44100"}));
        break;
    case Setup::FloatFormat:
    case Setup::TruncatedHeader: {
        ASSERT_NO_FATAL_FAILURE(Generate({"--duration", "1", "--noise", "white,0.01"}));
        std::string b = ReadFile(Recording());
        if (fc.setup == Setup::FloatFormat)
            b[20] = 3;
        else
            b.resize(30);  // ends inside the 16 format bytes
        std::ofstream(Recording(), std::ios::binary | std::ios::trunc) << b;
        break;
    }
    }
    if (fs::exists(log.parent_path())) std::ofstream(log, std::ios::binary) << earlier;

    RunResult r = RunProgram({FinalTime(6.0)}, 120);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(fc.message) + "\n");
    EXPECT_EQ(r.out, "");
    if (fc.setup == Setup::NoLogDirectory) {
        EXPECT_FALSE(fs::exists(work_ / "temp"));
        return;
    }
    // The earlier log line is kept; a run that got to its first step appended
    // one line after it.
    std::string text = ReadFile(log);
    ASSERT_EQ(text.compare(0, earlier.size(), earlier), 0) << text;
    size_t expectedLines = fc.setup == Setup::NoClipDirectory ? 2 : 1;
    EXPECT_EQ(Lines(text).size(), expectedLines) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndToEndFailures,
    ::testing::Values(FailureCase{"NoRecording", Setup::NoRecording, "Error opening file"},
                      FailureCase{"NoLogDirectory", Setup::NoLogDirectory, "Error opening log file"},
                      FailureCase{"NoClipDirectory", Setup::NoClipDirectory, "Error creating clip file"},
                      FailureCase{"Stereo", Setup::Stereo, "File contains wrong number of channels (2)"},
                      FailureCase{"Rate44100", Setup::Rate44100, "File has wrong sample rate (44100 Hz)"},
                      FailureCase{"FloatFormat", Setup::FloatFormat, "Wave file is not in PCM format"},
                      FailureCase{"TruncatedHeader", Setup::TruncatedHeader, "Error reading file header"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

TEST_F(EndToEnd, BadArgumentsPrintTheUsageAndEndWithStatus1) {
    const std::string usage =
        "usage: quelvarn5 [finaltime] [TCPport]\narguments:\n"
        "  finaltime - overrides final time specified in Tarvomyn (0 for no limit)\n"
        "  ExternModeTCPport - overrides 17725 default port, valid range 256 to 65535";
    const std::vector<std::vector<std::string>> cases = {{"-1"}, {"5x"}, {"10", "255"}, {"10", "300x"}, {"1", "2", "3"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        RunResult r = RunProgram(args, 60);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, usage);
        EXPECT_TRUE(fs::is_empty(ClipDir()));
    }
}

// ---------------------------------------------------------------------------
// Interrupted runs, full disks, shared clip folders, recordings as recorders
// leave them: no clip under a final name is ever cut short.

bool HaveSox() { return fs::exists("/usr/bin/sox") || fs::exists("/usr/local/bin/sox"); }
fs::path Sox() { return fs::exists("/usr/bin/sox") ? fs::path("/usr/bin/sox") : fs::path("/usr/local/bin/sox"); }

// Every clip under a final name is a whole wave file: its header's sizes
// match the file, and sox decodes it without a word. Anything else in the
// directory is the log or, when allowed, a temporary file a kill left.
void ExpectEveryClipWhole(const fs::path& dir, const fs::path& scratch, bool tempFilesAllowed,
                          std::set<std::string>* decoded = nullptr) {
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        SCOPED_TRACE(name);
        if (name == "LogZera.txt") continue;
        if (name.rfind("Zera_", 0) != 0) {
            EXPECT_TRUE(tempFilesAllowed) << "left behind";
            EXPECT_TRUE(name.front() == '.' && name.ends_with(".tmp")) << "not a temporary name";
            continue;
        }
        Wave w;
        ASSERT_TRUE(ReadWave(e.path(), w));
        EXPECT_GT(w.dataSize, 0u);
        EXPECT_EQ(w.fileSize, 44 + size_t{w.dataSize});
        EXPECT_EQ(w.riffSize, 36 + w.dataSize);
        // sox once per clip: a clip under its final name never changes.
        if (HaveSox() && (decoded == nullptr || decoded->insert(name).second)) {
            RunResult r = RunChild(Sox(), {e.path().string(), "-n"}, scratch, scratch, 30);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
        }
    }
}

// Whole lines only, each a time and a level.
void ExpectWholeLogLines(const fs::path& log) {
    const std::string text = ReadFile(log);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    for (const std::string& line : Lines(text)) {
        // The time, then "-inf " or a level such as "-4.918331827113037e+01 ".
        EXPECT_TRUE(line.size() == 30 || line.size() == 48) << line;
        EXPECT_EQ(line.back(), ' ') << line;
    }
}

std::vector<std::pair<std::string, std::string>> ClipContents(const fs::path& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("Zera_", 0) == 0) out.emplace_back(name, ReadFile(e.path()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Ctrl-C, a hang-up or a kill ends the run as the stop file does, then the
// program ends by that same signal so that a shell loop stops too; nothing
// is printed.
TEST_F(EndToEnd, StopSignalsEndTheRunByThatSignal) {
    ASSERT_NO_FATAL_FAILURE(Generate({"--duration", "4", "--noise", "white,0.01", "--call", "2,0.2"}));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        for (const auto& e : fs::directory_iterator(ClipDir())) fs::remove(e.path());
        bool sent = false;
        // No final time: only the signal ends this run, once the clip is out.
        RunResult r = RunProgram({}, 120, [&] {
            if (sent) return;
            for (const auto& e : fs::directory_iterator(ClipDir())) {
                if (e.path().filename().string().rfind("Zera_", 0) == 0) {
                    ::kill(g_child, sig);
                    sent = true;
                    return;
                }
            }
        });
        EXPECT_TRUE(sent);
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        ExpectOneClipPerCall({2.0}, Clips());
        ExpectEveryClipWhole(ClipDir(), root_, false);
        ExpectWholeLogLines(LogFile());
    }
}

// Runs killed or stopped at random moments, one after the other into the
// same folder: every clip under a final name is whole; only SIGKILL may leave
// a temporary file.
TEST_F(EndToEnd, RunsStoppedAtRandomMomentsLeaveOnlyWholeClips) {
    ASSERT_NO_FATAL_FAILURE(Generate({"--duration", "30", "--noise", "white,0.01", "--calls", "24,1.0,1.0"}));
    RunResult whole = RunProgram({FinalTime(32.0)});
    ASSERT_EQ(whole.status, 0);
    const double span = std::max(whole.seconds, 0.05);
    std::mt19937 rng(20261215);
    std::uniform_real_distribution<double> when(0.0, span);
    std::set<std::string> decoded;
    // Fewer runs under the sanitizers, where each takes seconds.
    std::vector<int> stops = {SIGKILL, SIGTERM, SIGKILL, SIGINT, SIGKILL, SIGHUP};
    if (!kSanitized) stops.insert(stops.end(), {SIGKILL, SIGKILL, SIGKILL, SIGTERM});
    for (int sig : stops) {
        const double at = when(rng);
        SCOPED_TRACE(std::string(strsignal(sig)) + " after " + std::to_string(at) + " s");
        // What earlier kills left, so that this run's own leftovers show.
        for (const auto& e : fs::directory_iterator(ClipDir()))
            if (e.path().filename().string().front() == '.') fs::remove(e.path());
        const auto t0 = std::chrono::steady_clock::now();
        bool sent = false;
        RunResult r = RunProgram({FinalTime(32.0)}, 120, [&] {
            if (!sent && std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() >= at) {
                ::kill(g_child, sig);
                sent = true;
            }
        });
        if (sent) {
            EXPECT_TRUE(r.signal == sig || r.status == 0) << r.status << " " << r.signal;
        }
        EXPECT_EQ(r.err, "");
        ExpectEveryClipWhole(ClipDir(), root_, true, &decoded);
        if (sig != SIGKILL) {
            for (const auto& e : fs::directory_iterator(ClipDir()))
                EXPECT_NE(e.path().filename().string().front(), '.') << "a stop by " << sig << " left a temporary file";
        }
    }
    ExpectWholeLogLines(LogFile());
}

// Two runs writing into one clip folder at once each keep every clip: the
// second clip of a stamp takes serial 01 instead of overwriting 00.
TEST_F(EndToEnd, RunsSharingTheClipFolderKeepEveryClip) {
    ASSERT_NO_FATAL_FAILURE(Generate({"--duration", "30", "--noise", "white,0.01", "--calls", "24,1.0,1.0"}));
    RunResult alone = RunProgram({FinalTime(32.0)});
    ASSERT_EQ(alone.status, 0);
    const auto once = ClipContents(ClipDir());
    ASSERT_EQ(once.size(), 24u);
    for (const auto& e : fs::directory_iterator(ClipDir())) fs::remove(e.path());

    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
    RunResult ra, rb;
    std::thread ta([&] { ra = RunChild(program_, {FinalTime(32.0)}, work_, root_ / "a", 120); });
    std::thread tb([&] { rb = RunChild(program_, {FinalTime(32.0)}, work_, root_ / "b", 120); });
    ta.join();
    tb.join();
    EXPECT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(rb.status, 0) << rb.err;
    const auto twice = ClipContents(ClipDir());
    ASSERT_EQ(twice.size(), 48u);
    for (const auto& [name, bytes] : once) {
        std::string second = name;
        second.replace(second.size() - 6, 2, "01");
        SCOPED_TRACE(name);
        auto find = [&](const std::string& n) {
            auto it = std::find_if(twice.begin(), twice.end(), [&](const auto& c) { return c.first == n; });
            return it == twice.end() ? std::string() : it->second;
        };
        EXPECT_EQ(find(name), bytes);
        EXPECT_EQ(find(second), bytes);
    }
    ExpectEveryClipWhole(ClipDir(), root_, false);
}

// A full clip folder (a small tmpfs; needs root) ends the run with the
// message; the clips that fit are whole, the one that did not left nothing,
// and the log holds whole lines only.
TEST_F(EndToEnd, FullDiskLeavesOnlyWholeClipsAndLines) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string dir = ClipDir().string();
    RunResult m = RunChild("/bin/mount", {"-t", "tmpfs", "-o", "size=100k", "tmpfs", dir}, root_, root_, 30);
    if (m.status != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << m.err;
    struct Unmount {
        fs::path root;
        std::string dir;
        ~Unmount() { RunChild("/bin/umount", {"-l", dir}, root, root, 30); }
    } unmount{root_, dir};
    ASSERT_NO_FATAL_FAILURE(Generate({"--duration", "30", "--noise", "white,0.01", "--calls", "24,1.0,1.0"}));
    RunResult r = RunProgram({FinalTime(32.0)});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err == "Error writing clip file\n" || r.err == "Error creating clip file\n") << r.err;
    const auto clips = ClipContents(ClipDir());
    EXPECT_GT(clips.size(), 0u);
    EXPECT_LT(clips.size(), 24u);
    ExpectEveryClipWhole(ClipDir(), root_, false);
    ExpectWholeLogLines(LogFile());
}

// The same recording under the headers recorders and editors write gives
// the very same clips.
TEST_F(EndToEnd, RecordersHeadersGiveTheSameClips) {
    ASSERT_NO_FATAL_FAILURE(Generate({"--duration", "10", "--noise", "white,0.01", "--calls", "4,2.0,1.0"}));
    const std::string plain = ReadFile(Recording());
    const std::string samples = plain.substr(44);
    const std::string fmt = plain.substr(12, 24);
    auto le32 = [](uint64_t v) {
        std::string b(4, '\0');
        for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
        return b;
    };
    auto le64 = [&](uint64_t v) { return le32(v) + le32(v >> 32); };
    const uint64_t n = samples.size();
    std::string extFmt = "fmt " + le32(40) + std::string("\xFE\xFF", 2) + plain.substr(22, 14) + le32(22).substr(0, 2) +
                         le32(16).substr(0, 2) + le32(4) +
                         std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
    struct Case {
        const char* what;
        std::string file;
    };
    const std::string ds64 = "ds64" + le32(28) + le64(4 + 36 + 24 + 8 + n) + le64(n) + le64(n / 2) + le32(0);
    const Case cases[] = {
        {"unfinished: sizes 36 and 0", "RIFF" + le32(36) + "WAVE" + fmt + "data" + le32(0) + samples},
        {"unfinished: sizes 0 and 0", "RIFF" + le32(0) + "WAVE" + fmt + "data" + le32(0) + samples},
        {"stale sizes", "RIFF" + le32(36 + n / 3) + "WAVE" + fmt + "data" + le32(n / 3) + samples},
        {"sizes 0xFFFFFFFF", "RIFF" + le32(0xFFFFFFFF) + "WAVE" + fmt + "data" + le32(0xFFFFFFFF) + samples},
        {"RF64", "RF64" + le32(0xFFFFFFFF) + "WAVE" + ds64 + fmt + "data" + le32(0xFFFFFFFF) + samples},
        {"extensible PCM", "RIFF" + le32(4 + 48 + 8 + n) + "WAVE" + extFmt + "data" + le32(n) + samples},
    };
    RunResult r = RunProgram({FinalTime(12.0)});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto expected = ClipContents(ClipDir());
    ASSERT_EQ(expected.size(), 4u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(ClipDir())) fs::remove(e.path());
        std::ofstream(Recording(), std::ios::binary | std::ios::trunc) << c.file;
        RunResult rc = RunProgram({FinalTime(12.0)});
        EXPECT_EQ(rc.status, 0) << rc.err;
        EXPECT_EQ(ClipContents(ClipDir()), expected);
    }
}

// A recording past 4 GiB (27 hours of 16-bit audio; a sparse file, silence
// but for one call written 30 s past the 4 GiB mark), in each header form a
// recorder leaves it: the call gives its clip. Takes a few minutes per form
// and needs a file system that holds sparse files: set QV_BIG_TESTS=1 to run.
TEST_F(EndToEnd, CallPast4GiBIsFound) {
    if (!std::getenv("QV_BIG_TESTS")) GTEST_SKIP() << "set QV_BIG_TESTS=1 to run over a 4 GiB recording";
    ASSERT_NO_FATAL_FAILURE(Generate({"--duration", "4", "--noise", "white,0.01", "--call", "1.0,0.2"}));
    const std::string call = ReadFile(Recording()).substr(44);
    const uint64_t before = (uint64_t{1} << 32) + 22050 * 2 * 30;  // bytes before the call's snippet
    const uint64_t n = before + call.size();
    auto le32 = [](uint64_t v) {
        std::string b(4, '\0');
        for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
        return b;
    };
    auto le64 = [&](uint64_t v) { return le32(v) + le32(v >> 32); };
    const std::string fmt = ReadFile(Recording()).substr(12, 24);
    const std::string ds64 = "ds64" + le32(28) + le64(4 + 36 + 24 + 8 + n) + le64(n) + le64(n / 2) + le32(0);
    struct Case {
        const char* what;
        std::string head;
    };
    const Case cases[] = {
        {"sizes wrapped modulo 2^32", "RIFF" + le32(36 + n) + "WAVE" + fmt + "data" + le32(n)},
        {"RF64", "RF64" + le32(0xFFFFFFFF) + "WAVE" + ds64 + fmt + "data" + le32(0xFFFFFFFF)},
    };
    const double callAt = static_cast<double>(before / 2) / kRate + 1.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(ClipDir())) fs::remove(e.path());
        {
            std::ofstream out(Recording(), std::ios::binary | std::ios::trunc);
            out << c.head;
            out.seekp(static_cast<std::streamoff>(c.head.size() + before));
            out << call;
            ASSERT_TRUE(out.good());
        }
        ASSERT_GT(fs::file_size(Recording()), uint64_t{1} << 32);
        recording_.samples.clear();
        RunResult r = RunProgram({FinalTime(static_cast<double>((before + call.size()) / 2) / kRate + 3.0)}, 3600);
        EXPECT_EQ(r.status, 0) << r.err;
        const auto clips = ClipContents(ClipDir());
        ASSERT_EQ(clips.size(), 1u);
        // The stamp lies about 1.8 s after the clip's start, near the call.
        const long stamp = static_cast<long>(std::floor(callAt + 1.8));
        char name[64];
        std::snprintf(name, sizeof name, "Zera_%.3ld.%.2ld.", stamp / 3600, stamp / 60 % 60);
        EXPECT_EQ(clips[0].first.rfind(name, 0), 0u) << clips[0].first << " for a call at " << callAt << " s";
        ExpectEveryClipWhole(ClipDir(), root_, false);
        std::printf("[ info ] %s: %s in %.1f s\n", c.what, clips[0].first.c_str(), r.seconds);
    }
}

}  // namespace

#endif  // !_WIN32
