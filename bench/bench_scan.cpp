// Speed and memory of quelvarn5-scan on generated recordings: the whole
// program (decoding, resampling, the detector, the files), run as a user
// runs it. Reports the real-time factor of the scan (seconds of audio per
// second of wall time) and the peak resident memory of its workers, each of
// which records its own.
//
//   Wav22k/j2      4 x 10 min of 22050 Hz mono 16-bit WAV, -j 2
//   Flac48kStereo/j2  4 x 10 min of 48 kHz stereo 24-bit FLAC, -j 2
//   WorkerMemory/600 and /36000   one recording of 10 min and of 10 h, -j 1:
//                  memory per worker must stay flat
//   FlacDecodeShare   10 min of 48 kHz stereo 24-bit FLAC decoded, mixed and
//                  resampled to the end through the worker's RecordingSource,
//                  its CPU beside quelvarn5's own CPU on the same 10 minutes
//                  at 22050 Hz (goal: decoding at most 20 % of it)
//   FixedCost/1000    the CPU a scan spends per recording beyond its audio:
//                  1000 one-second files against one file of 1000 seconds,
//                  both -j 1 (goal: at most 3 ms per recording)
//   MinuteFiles       60 one-minute files at -j 1 and -j 2 beside one file
//                  of an hour at -j 1 (goals: 95 % of that speed at -j 1,
//                  1.9 times the -j 1 speed at -j 2 on two cores)
//   HourFiles         ten one-hour files at -j 1 and -j 2 (goal: 1.9 times)
//                  Both also run two -j 1 scans of half the files each at
//                  once: two_scans_speedup is what the machine itself gives.
//
// With $QV_BASELINE_DIR naming the build folder of another version, the
// scans of FixedCost and MinuteFiles also run with its quelvarn5-scan on
// the same recordings, printed beside ours as baseline_*.
//
// quelvarn5-scan, quelvarn5 and gen_recording are looked for beside this program (the
// build directory) or in $QV_BINARY_DIR; sox makes the FLAC and the 10-hour
// recording. Recordings are made in a scratch folder under $TMPDIR (the
// 10-hour one takes 1.6 GB while it runs) and removed afterwards.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "scan/audio/Decode.h"
#include "scan/rebuild/Results.h"

namespace fs = std::filesystem;

namespace {

fs::path BinaryDir() {
    if (const char* env = std::getenv("QV_BINARY_DIR"); env && *env) return env;
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

// Starts a program with its output to nothing.
pid_t Start(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<std::string> store = args;
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::chdir(cwd.c_str()) != 0) _exit(127);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Waits for a program started by Start; *cpu gets the CPU seconds of it and
// every process it waited for.
int Wait(pid_t pid, double* cpu = nullptr) {
    if (pid < 0) return -1;
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    if (cpu) {
        *cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Run(const std::vector<std::string>& args, const fs::path& cwd, double* cpu = nullptr) {
    return Wait(Start(args, cwd), cpu);
}

struct Scratch {
    fs::path dir;
    Scratch() {
        dir = fs::temp_directory_path() / ("qv_bench_scan_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    ~Scratch() { fs::remove_all(dir); }
};

// 10 minutes with a call every 20 s in pink noise, at 22050 Hz mono 16-bit.
bool MakeBase(const fs::path& dir, const fs::path& out, int seconds) {
    const std::string gen = (BinaryDir() / "gen_recording").string();
    const std::string calls = std::to_string(seconds / 20) + ",20,5";
    return Run({gen, "--duration", std::to_string(seconds), "--noise", "pink,0.01", "--calls", calls, out.string()},
               dir) == 0;
}

void ScanAndReport(benchmark::State& state, const fs::path& dir, const std::vector<std::string>& inputs, int jobs,
                   double audioSeconds) {
    const std::string scan = (BinaryDir() / "quelvarn5-scan").string();
    double seconds = 0.0;
    double cpuSeconds = 0.0;
    long peak = 0;
    for (auto _ : state) {
        fs::remove_all(dir / "out");
        std::vector<std::string> args = {scan, "-q", "-j", std::to_string(jobs)};
        args.insert(args.end(), inputs.begin(), inputs.end());
        args.push_back("-o");
        args.push_back((dir / "out").string());
        const auto t0 = std::chrono::steady_clock::now();
        double cpu = 0.0;
        const int status = Run(args, dir, &cpu);
        cpuSeconds += cpu;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        seconds += s;
        if (status != 0) {
            state.SkipWithError("the scan failed");
            return;
        }
        for (const auto& r : qv::scan::LoadResults((dir / "out").string(), nullptr)) peak = std::max(peak, r.peakKiB);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["x_realtime"] = audioSeconds * runs / seconds;
    // Audio per CPU second, all processes: on an idle machine with -j N the
    // wall-clock factor approaches N times this.
    state.counters["x_realtime_per_cpu"] = audioSeconds * runs / cpuSeconds;
    state.counters["worker_peak_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["audio_h"] = audioSeconds / 3600.0;
}

void Wav22k(benchmark::State& state) {
    Scratch s;
    std::vector<std::string> inputs;
    if (!MakeBase(s.dir, s.dir / "a.wav", 600)) {
        state.SkipWithError("gen_recording failed");
        return;
    }
    for (int i = 0; i < 4; ++i) {
        const fs::path p = s.dir / "in" / ("rec" + std::to_string(i) + ".wav");
        fs::create_directories(p.parent_path());
        fs::copy_file(s.dir / "a.wav", p);
    }
    ScanAndReport(state, s.dir, {"in"}, static_cast<int>(state.range(0)), 4 * 600.0);
}

void Flac48kStereo(benchmark::State& state) {
    Scratch s;
    if (!MakeBase(s.dir, s.dir / "a.wav", 600) ||
        Run({"sox", "a.wav", "-r", "48000", "-c", "2", "-b", "24", "a48.flac"}, s.dir) != 0) {
        state.SkipWithError("making the FLAC recording failed (needs sox)");
        return;
    }
    for (int i = 0; i < 4; ++i) {
        const fs::path p = s.dir / "in" / ("rec" + std::to_string(i) + ".flac");
        fs::create_directories(p.parent_path());
        fs::copy_file(s.dir / "a48.flac", p);
    }
    ScanAndReport(state, s.dir, {"in"}, static_cast<int>(state.range(0)), 4 * 600.0);
}

void WorkerMemory(benchmark::State& state) {
    Scratch s;
    const int seconds = static_cast<int>(state.range(0));
    // Long recordings come from sox: noise, no calls.
    const bool made = seconds <= 600 ? MakeBase(s.dir, s.dir / "in.wav", seconds)
                                     : Run({"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", "in.wav", "synth",
                                            std::to_string(seconds), "pinknoise", "vol", "0.01"},
                                           s.dir) == 0;
    if (!made) {
        state.SkipWithError("making the recording failed");
        return;
    }
    ScanAndReport(state, s.dir, {"in.wav"}, 1, seconds);
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// quelvarn5 itself on 10 minutes at 22050 Hz: the recording where it looks
// for one, the clips' folder made; its CPU seconds, or a negative number.
double DetectorCpu(const fs::path& dir, const fs::path& wav, int seconds) {
    const fs::path run = dir / "detector";
    fs::create_directories(run / "My Recordings");
    fs::create_directories(run / "temp" / "Calls");
    fs::copy_file(wav, run / "My Recordings" / "Soundfile.wav", fs::copy_options::overwrite_existing);
    double cpu = 0.0;
    const std::string detector = (BinaryDir() / "quelvarn5").string();
    if (Run({detector, std::to_string(seconds + 1)}, run, &cpu) != 0) return -1.0;
    return cpu;
}

// The whole stream the detector would read, in the 64 KiB pieces a reader
// takes; false on a failed read.
bool ReadToEnd(qv::scan::RecordingSource& src) {
    static std::vector<unsigned char> buf(64 * 1024);
    uint64_t pos = 0;
    while (pos < src.Size()) {
        const long long got = src.ReadAt(pos, buf.data(), buf.size());
        if (got <= 0) return false;
        pos += static_cast<uint64_t>(got);
    }
    return true;
}

void FlacDecodeShare(benchmark::State& state) {
    Scratch s;
    constexpr int kSeconds = 600;
    if (!MakeBase(s.dir, s.dir / "a.wav", kSeconds) ||
        Run({"sox", "a.wav", "-r", "48000", "-c", "2", "-b", "24", "a48.flac"}, s.dir) != 0) {
        state.SkipWithError("making the FLAC recording failed (needs sox)");
        return;
    }
    const double detector = DetectorCpu(s.dir, s.dir / "a.wav", kSeconds);
    if (detector <= 0) {
        state.SkipWithError("quelvarn5 failed on the 22050 Hz recording");
        return;
    }
    const std::string flac = (s.dir / "a48.flac").string();
    double cpu = 0.0;
    for (auto _ : state) {
        const double t0 = ThreadCpuSeconds();
        std::string error;
        auto src = qv::scan::RecordingSource::Open(flac, {}, &error);
        if (!src || !ReadToEnd(*src)) {
            state.SkipWithError(("decoding failed: " + error).c_str());
            return;
        }
        cpu += ThreadCpuSeconds() - t0;
    }
    cpu /= static_cast<double>(state.iterations());
    state.counters["decode_cpu_s"] = cpu;
    state.counters["detector_cpu_s"] = detector;
    state.counters["decode_pct"] = 100.0 * cpu / detector;
    state.counters["goal_pct"] = 20.0;
}

// One timed scan: wall seconds, and CPU seconds of the scan and its workers.
struct Timed {
    double wall = 0.0, cpu = 0.0;
    bool ok = false;
};
Timed TimedScan(const fs::path& scanner, const fs::path& dir, const std::string& input, int jobs) {
    fs::remove_all(dir / "out");
    Timed t;
    const auto t0 = std::chrono::steady_clock::now();
    t.ok = Run({scanner.string(), "-q", "-j", std::to_string(jobs), input, "-o", (dir / "out").string()}, dir,
               &t.cpu) == 0;
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return t;
}

// The machine's own yardstick for -j 2: two -j 1 scans, each of one half,
// started at once; the wall time until both have ended. A shared or
// virtual machine rarely gives two cores' worth, whatever the scan does.
Timed TimedPairOfScans(const fs::path& scanner, const fs::path& dir, const std::string& half0,
                       const std::string& half1) {
    fs::remove_all(dir / "out0");
    fs::remove_all(dir / "out1");
    Timed t;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t a = Start({scanner.string(), "-q", "-j", "1", half0, "-o", (dir / "out0").string()}, dir);
    const pid_t b = Start({scanner.string(), "-q", "-j", "1", half1, "-o", (dir / "out1").string()}, dir);
    double cpuA = 0.0, cpuB = 0.0;
    const int statusA = Wait(a, &cpuA);
    const int statusB = Wait(b, &cpuB);
    t.ok = statusA == 0 && statusB == 0;
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t.cpu = cpuA + cpuB;
    return t;
}

fs::path Baseline() {
    const char* dir = std::getenv("QV_BASELINE_DIR");
    return dir && *dir ? fs::path(dir) / "quelvarn5-scan" : fs::path();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Copies of a few different recordings under dir/name, count in all.
bool MakeMany(const fs::path& dir, const std::string& name, int count, int seconds, const std::string& calls) {
    const std::string gen = (BinaryDir() / "gen_recording").string();
    const int kinds = std::min(count, 10);
    for (int k = 0; k < kinds; ++k) {
        std::vector<std::string> args = {gen, "--duration", std::to_string(seconds), "--noise", "pink,0.01", "--seed",
                                         std::to_string(k + 1)};
        if (!calls.empty()) {
            args.push_back("--calls");
            args.push_back(calls);
        }
        args.push_back((dir / ("kind" + std::to_string(k) + ".wav")).string());
        if (Run(args, dir) != 0) return false;
    }
    fs::create_directories(dir / name);
    for (int i = 0; i < count; ++i) {
        char file[32];
        std::snprintf(file, sizeof file, "r%05d.wav", i);
        fs::copy_file(dir / ("kind" + std::to_string(i % kinds) + ".wav"), dir / name / file);
    }
    return true;
}

// The files of dir/name linked into dir/name.half0 and dir/name.half1, one
// each in turn, for the machine's yardstick.
void SplitInHalves(const fs::path& dir, const std::string& name) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir / name)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (size_t i = 0; i < files.size(); ++i) {
        const fs::path half = dir / (name + ".half" + std::to_string(i % 2));
        fs::create_directories(half);
        fs::create_hard_link(files[i], half / files[i].filename());
    }
}

// The scan's cost per recording beyond the audio it holds: the CPU of
// scanning many one-second files less that of one file as long as all of
// them, per file. It includes the detector's run past each recording's end
// until nothing more can be written about it (one frame, 0.37 s, after a
// quiet end; at most 2.9 s, so that a call in the last moments is written).
void FixedCost(benchmark::State& state) {
    Scratch s;
    const int count = static_cast<int>(state.range(0));
    if (!MakeMany(s.dir, "many", count, 1, "") || !MakeMany(s.dir, "one", 1, count, "")) {
        state.SkipWithError("gen_recording failed");
        return;
    }
    const fs::path ours = BinaryDir() / "quelvarn5-scan";
    const fs::path theirs = Baseline();
    std::vector<double> fixed, baseFixed, longCpu;
    for (auto _ : state) {
        const Timed many = TimedScan(ours, s.dir, "many", 1);
        const Timed one = TimedScan(ours, s.dir, "one", 1);
        if (!many.ok || !one.ok) {
            state.SkipWithError("the scan failed");
            return;
        }
        state.SetIterationTime(many.wall);
        fixed.push_back((many.cpu - one.cpu) / count * 1e3);
        longCpu.push_back(one.cpu);
        if (!theirs.empty()) {
            const Timed bm = TimedScan(theirs, s.dir, "many", 1);
            const Timed bo = TimedScan(theirs, s.dir, "one", 1);
            if (bm.ok && bo.ok) baseFixed.push_back((bm.cpu - bo.cpu) / count * 1e3);
        }
    }
    state.counters["fixed_cpu_ms"] = Median(fixed);
    state.counters["goal_ms"] = 3.0;
    // The detector's own share of each recording's fixed cost: its run past
    // a quiet end, at the long file's speed.
    state.counters["tail_cpu_ms"] = Median(longCpu) / count * (8192.0 / 22050.0) * 1e3;
    state.counters["long_scan_cpu_s"] = Median(longCpu);
    if (!baseFixed.empty()) state.counters["baseline_fixed_cpu_ms"] = Median(baseFixed);
}

// Speed of files against one long one, and of two workers against one.
void JobsSpeedup(benchmark::State& state, int files, int seconds, bool withHour) {
    Scratch s;
    const std::string calls = std::to_string(seconds / 20) + ",20,5";
    if (!MakeMany(s.dir, "files", files, seconds, calls) || (withHour && !MakeMany(s.dir, "hour", 1, 3600, "180,20,5"))) {
        state.SkipWithError("gen_recording failed");
        return;
    }
    SplitInHalves(s.dir, "files");
    const double audio = static_cast<double>(files) * seconds;
    const fs::path ours = BinaryDir() / "quelvarn5-scan";
    const fs::path theirs = Baseline();
    std::vector<double> hourX, oneX, twoX, pairX, baseOneX, hourPerCpu, onePerCpu;
    for (auto _ : state) {
        const Timed one = TimedScan(ours, s.dir, "files", 1);
        const Timed two = TimedScan(ours, s.dir, "files", 2);
        const Timed pair = TimedPairOfScans(ours, s.dir, "files.half0", "files.half1");
        if (!one.ok || !two.ok || !pair.ok) {
            state.SkipWithError("the scan failed");
            return;
        }
        state.SetIterationTime(one.wall);
        oneX.push_back(audio / one.wall);
        onePerCpu.push_back(audio / one.cpu);
        twoX.push_back(audio / two.wall);
        pairX.push_back(audio / pair.wall);
        if (withHour) {
            const Timed hour = TimedScan(ours, s.dir, "hour", 1);
            if (hour.ok) {
                hourX.push_back(3600.0 / hour.wall);
                hourPerCpu.push_back(3600.0 / hour.cpu);
            }
        }
        if (!theirs.empty()) {
            const Timed b = TimedScan(theirs, s.dir, "files", 1);
            if (b.ok) baseOneX.push_back(audio / b.wall);
        }
    }
    state.counters["j1_x_realtime"] = Median(oneX);
    state.counters["j2_x_realtime"] = Median(twoX);
    state.counters["j2_speedup"] = Median(twoX) / Median(oneX);
    state.counters["goal_speedup"] = 1.9;
    // What this machine gives two scans of their own in the same run: -j 2
    // cannot beat it by more than the noise.
    state.counters["two_scans_speedup"] = Median(pairX) / Median(oneX);
    if (withHour) {
        state.counters["hour_file_j1_x_realtime"] = Median(hourX);
        state.counters["j1_share_of_hour_speed"] = Median(oneX) / Median(hourX);
        // The same in audio per second of CPU, which a machine shared with
        // other work disturbs less than the wall clock.
        state.counters["j1_cpu_share_of_hour"] = Median(onePerCpu) / Median(hourPerCpu);
        state.counters["goal_share"] = 0.95;
    }
    if (!baseOneX.empty()) state.counters["baseline_j1_x_realtime"] = Median(baseOneX);
}

void MinuteFiles(benchmark::State& state) { JobsSpeedup(state, 60, 60, true); }
void HourFiles(benchmark::State& state) { JobsSpeedup(state, 10, 3600, false); }

}  // namespace

BENCHMARK(FixedCost)->Arg(1000)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(MinuteFiles)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(HourFiles)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(Wav22k)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(Flac48kStereo)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(WorkerMemory)->Arg(600)->Arg(36000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(FlacDecodeShare)->Iterations(3)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
