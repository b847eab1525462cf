// Cost of the scan's review page: one spectrogram picture (a 2 s clip read,
// transformed and written as PNG), and the page for 10,000 detections whose
// pictures already exist (the cost of writing it again after a rerun).
#include <benchmark/benchmark.h>

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "blocks/dsp/ComplexFft.h"
#include "scan/review/ReviewPage.h"
#include "scan/audio/ClipPicture.h"

namespace fs = std::filesystem;

namespace {

fs::path Scratch() {
    const fs::path p = fs::temp_directory_path() / ("qv-bench-review-" + std::to_string(getpid()));
    fs::create_directories(p / "clips");
    return p;
}

void WriteTone(const fs::path& path, double seconds) {
    SF_INFO info{};
    info.samplerate = 22050;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::vector<double> v(static_cast<size_t>(seconds * 22050));
    for (size_t i = 0; i < v.size(); ++i) {
        const double t = static_cast<double>(i) / 22050;
        v[i] = 0.3 * std::sin(2 * M_PI * 4750 * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 65 * t)) +
               0.01 * std::sin(2 * M_PI * 1234.5 * t * t);
    }
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return;
    sf_writef_double(f, v.data(), static_cast<sf_count_t>(v.size()));
    sf_close(f);
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A detection's clip is about 0.7 s; 2 s shows how the cost grows. A scan
// makes each picture under a new name (new_file 1); new_file 0 rewrites one
// picture, which on ext4 also pays for flushing the file it replaces.
// cpu_ms is CPU per picture (kernel time included) beside the 1 ms goal
// for a 0.7 s clip.
void BM_SpectrogramPng(benchmark::State& state) {
    const fs::path dir = Scratch();
    const std::string clip = (dir / "clips/a.wav").string();
    WriteTone(clip, static_cast<double>(state.range(0)) / 1000.0);
    const bool fresh = state.range(1) != 0;
    qv::PrepareFftTwiddles();  // once per process, not per picture
    std::string err;
    std::string png = clip + ".png";
    int64_t n = 0;
    const double cpu0 = ThreadCpuSeconds();
    for (auto _ : state) {
        if (fresh) png = (dir / "clips" / std::to_string(n++)).string() + ".png";
        if (!qv::scan::WriteSpectrogramPng(clip, png, 4000, 5500, &err)) state.SkipWithError(err.c_str());
    }
    const double cpu = ThreadCpuSeconds() - cpu0;
    state.counters["cpu_ms"] = cpu * 1e3 / static_cast<double>(state.iterations());
    if (state.range(0) == 700) state.counters["goal_ms"] = 1.0;
    state.counters["png_bytes"] = static_cast<double>(fs::file_size(png));
    fs::remove_all(dir);
}
BENCHMARK(BM_SpectrogramPng)
    ->ArgNames({"clip_ms", "new_file"})
    ->Args({700, 1})
    ->Args({700, 0})
    ->Args({2000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_ReviewPageRewrite(benchmark::State& state) {
    const fs::path dir = Scratch();
    const std::string first = (dir / "clips/c0.wav").string();
    WriteTone(first, 0.7);
    std::string err;
    qv::scan::WriteSpectrogramPng(first, first + ".png", 4000, 5500, &err);
    std::vector<qv::scan::ReviewDetection> dets;
    for (int64_t i = 0; i < state.range(0); ++i) {
        qv::scan::ReviewDetection d;
        d.recording = "site" + std::to_string(i % 10) + "/night.wav";
        d.clip = "clips/c" + std::to_string(i) + ".wav";
        d.begin_s = static_cast<double>(i);
        d.end_s = d.begin_s + 0.6;
        d.begin_time = "2026-06-01T22:00:00Z";
        d.end_time = "2026-06-01T22:00:01Z";
        if (i > 0) {
            fs::create_hard_link(first, dir / d.clip);
            fs::create_hard_link(first + ".png", dir / (d.clip + ".png"));
        }
        dets.push_back(d);
    }
    for (auto _ : state) {
        if (!qv::scan::WriteReviewPage(dir.string(), dets, {}, &err)) state.SkipWithError(err.c_str());
    }
    state.counters["page_bytes"] = static_cast<double>(fs::file_size(dir / "index.html"));
    fs::remove_all(dir);
}
BENCHMARK(BM_ReviewPageRewrite)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
