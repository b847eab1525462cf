// Throughput of the whole program: runs the real quelvarn5 binary on generated
// recordings (calls in white noise) of ten minutes and of one hour, with a call
// every 2 s (/busy) and with one call a minute (/quiet), and reports,
// per run, the real-time factor (seconds of audio per second of run time, wall
// clock and CPU) and the child's peak resident memory. Cost should grow with
// the audio and memory should not.
//
// quelvarn5 and gen_recording are looked for beside this program (the build
// directory), or in $QV_BINARY_DIR. With $QV_BASELINE_DIR set to the build
// directory of another version (say, a worktree of an earlier commit), its
// quelvarn5 runs on the same recordings in the same run, as
// BM_WholeProgramBaseline, for a side-by-side comparison.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path BinaryDir() {
    if (const char* env = std::getenv("QV_BINARY_DIR"); env && *env) return env;
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

struct ChildRun {
    int status = -1;
    double wall = 0.0, cpu = 0.0;
    long maxRssKiB = 0;
};

// Runs one program in cwd with its output discarded, and collects this child's
// own resource use (wait4), not the running maximum over all children.
ChildRun Spawn(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<std::string> store{exe.string()};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    ChildRun r;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(null, 0);
        dup2(null, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) return r;
    int wstatus = 0;
    struct rusage ru {};
    if (wait4(pid, &wstatus, 0, &ru) != pid) return r;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
    r.maxRssKiB = ru.ru_maxrss;
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    return r;
}

// A working directory with a recording of the given length, made once per
// length and removed at exit.
class Workspace {
public:
    ~Workspace() {
        std::error_code ec;
        for (auto& [len, dir] : dirs_) fs::remove_all(dir, ec);
    }
    fs::path Get(long seconds, bool busy, std::string& error) {
        const long key = busy ? seconds : -seconds;
        auto it = dirs_.find(key);
        if (it != dirs_.end()) return it->second;
        fs::path dir = fs::temp_directory_path() /
                       ("qv_bench_" + std::to_string(getpid()) + "_" + std::to_string(key));
        fs::create_directories(dir / "My Recordings");
        fs::create_directories(dir / "temp" / "Calls");
        // Busy: a call every 2 s, never enough to close the valve, so every
        // call makes a clip and the clip writer's cost is part of the figure.
        // Quiet: one a minute, nearly all of the time the detector alone.
        const long every = busy ? 2 : 60;
        std::string calls = std::to_string(seconds / every - 1) + "," + std::to_string(every) + ",1,0.2";
        ChildRun g = Spawn(BinaryDir() / "gen_recording",
                           {"--duration", std::to_string(seconds), "--noise", "white,0.01", "--calls",
                            calls, (dir / "My Recordings" / "Soundfile.wav").string()},
                           dir);
        if (g.status != 0) {
            error = "gen_recording failed";
            return {};
        }
        dirs_[key] = dir;
        return dir;
    }
    // A working directory of its own for one run: the recording linked in,
    // an empty clip folder. Clips of earlier runs stay until exit: deleting
    // thousands of files just before a run makes ext4 search past the
    // recently freed inodes for every new file, which would be measured as
    // the program's time.
    fs::path FreshRun(const fs::path& base) {
        const fs::path run = base / ("run_" + std::to_string(runs_++));
        fs::create_directories(run / "My Recordings");
        fs::create_directories(run / "temp" / "Calls");
        const fs::path recording = base / "My Recordings" / "Soundfile.wav";
        std::error_code ec;
        fs::create_hard_link(recording, run / "My Recordings" / "Soundfile.wav", ec);
        if (ec) fs::copy_file(recording, run / "My Recordings" / "Soundfile.wav", ec);
        return ec ? fs::path{} : run;
    }

private:
    std::map<long, fs::path> dirs_;
    long runs_ = 0;
};

Workspace& Spaces() {
    static Workspace w;
    return w;
}

void RunWholeProgram(benchmark::State& state, const fs::path& program) {
    const long seconds = state.range(0);
    const bool busy = state.range(1) != 0;
    if (!fs::exists(program) || !fs::exists(BinaryDir() / "gen_recording")) {
        state.SkipWithError("quelvarn5 or gen_recording not found beside the benchmark");
        return;
    }
    std::string error;
    fs::path dir = Spaces().Get(seconds, busy, error);
    if (dir.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    ChildRun last;
    double cpu = 0.0, wall = 0.0;
    long rss = 0;
    fs::path run;
    for (auto _ : state) {
        run = Spaces().FreshRun(dir);
        if (run.empty()) {
            state.SkipWithError("no working directory for the run");
            return;
        }
        // The final time ends the run right at the end of the recording.
        last = Spawn(program, {std::to_string(seconds)}, run);
        if (last.status != 0) {
            state.SkipWithError("quelvarn5 failed");
            return;
        }
        state.SetIterationTime(last.wall);
        cpu += last.cpu;
        wall += last.wall;
        rss = std::max(rss, last.maxRssKiB);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["audio_s"] = static_cast<double>(seconds);
    state.counters["x_realtime_wall"] = seconds / (wall / n);
    state.counters["x_realtime_cpu"] = seconds / (cpu / n);
    state.counters["peak_rss_MiB"] = rss / 1024.0;
    long clips = 0;
    for (const auto& e : fs::directory_iterator(run / "temp" / "Calls"))
        clips += e.path().filename().string().rfind("Zera_", 0) == 0;
    state.counters["clips"] = static_cast<double>(clips);
}

void BM_WholeProgram(benchmark::State& state) { RunWholeProgram(state, BinaryDir() / "quelvarn5"); }

void BM_WholeProgramBaseline(benchmark::State& state) {
    const char* dir = std::getenv("QV_BASELINE_DIR");
    if (dir == nullptr || *dir == '\0') {
        state.SkipWithError("QV_BASELINE_DIR not set");
        return;
    }
    RunWholeProgram(state, fs::path(dir) / "quelvarn5");
}

void Register(const std::string& name, void (*fn)(benchmark::State&), long seconds, bool busy) {
    benchmark::RegisterBenchmark((name + (busy ? "/busy" : "/quiet")).c_str(), fn)
        ->Args({seconds, busy ? 1 : 0})
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(3)
        ->Unit(benchmark::kSecond);
}

}  // namespace

int main(int argc, char** argv) {
    // Each length for both versions one after the other, so that both see
    // much the same machine.
    const char* baseline = std::getenv("QV_BASELINE_DIR");
    for (bool busy : {false, true}) {
        for (long seconds : {600L, 3600L}) {
            Register("BM_WholeProgram", BM_WholeProgram, seconds, busy);
            if (baseline != nullptr && *baseline != '\0')
                Register("BM_WholeProgramBaseline", BM_WholeProgramBaseline, seconds, busy);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
