// The cost of a detection's score: one clip of 0.7 s (a call in noise, so
// that every part of the score is worked out), alone and with the 6 s of
// stream the worker hands it (goal: under 1 ms a clip). Noise alone costs
// less: its beat is 0 and the sound around it is not looked at.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/RoundedMath.h"
#include "scan/audio/Score.h"

namespace {

constexpr double kRate = 22050.0;
constexpr size_t kClip = 15435;

// 6.7 s of white noise with a 0.25 s call beating at 67.5 Hz 3 s in.
std::vector<int16_t> Stream() {
    std::vector<int16_t> x(static_cast<size_t>(6.7 * kRate));
    uint64_t s = 1;
    for (size_t i = 0; i < x.size(); ++i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const double noise = (static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5) * 0.02;
        const double t = static_cast<double>(i) / kRate;
        const bool on = t >= 3.22 && t < 3.47;
        const double call = on ? 0.2 * (0.5 - 0.5 * qv::rounded::Cos(2 * 3.141592653589793 * 67.5 * t)) *
                                     qv::rounded::Sin(2 * 3.141592653589793 * 4750 * t)
                               : 0.0;
        x[i] = static_cast<int16_t>(std::lround((noise + call) * 32767.0));
    }
    return x;
}

const size_t kAt = static_cast<size_t>(3.0 * kRate);

void ClipAlone(benchmark::State& state) {
    const std::vector<int16_t> x = Stream();
    for (auto _ : state) benchmark::DoNotOptimize(qv::scan::ScoreClip(x.data() + kAt, kClip));
}
BENCHMARK(ClipAlone)->Unit(benchmark::kMicrosecond);

#ifndef QV_SCORE_BASELINE
void ClipInItsStream(benchmark::State& state) {
    const std::vector<int16_t> x = Stream();
    const qv::scan::ScoreContext around{x.data(), x.size(), kAt};
    for (auto _ : state) benchmark::DoNotOptimize(qv::scan::ScoreClip(x.data() + kAt, kClip, around));
}
BENCHMARK(ClipInItsStream)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
