// One frame (Outputs + Update, N = 8192) of the frame blocks of the
// detection chain, with the parameters the model gives them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "blocks/dsp/Counter.h"
#include "blocks/dsp/Delay.h"
#include "blocks/dsp/Integrate.h"
#include "tests/support/TestBlock.h"

namespace {

using qv::test::Param;
using qv::test::Scalar;
using qv::test::TestBlock;

// Samples per frame. It sets the first block parameter, the port widths and the item count alike,
// so these stay in step if it changes.
constexpr int kN = 8192;
// Seconds per frame, 8192 / 22050. Being a literal, it does not follow kN and must be changed with
// it.
constexpr double kFramePeriod = 0.3715192743764172;

// The offset keeps every sample between 0.5 and 2.5, so the blocks never work on zeros.
void FillSignal(std::vector<double>& v) {
    for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.01 * static_cast<double>(i)) + 1.5;
}

// Inputs must be filled before this call. InitConditions runs once, outside the timing, so block
// state carries over from one timed frame to the next.
void RunFrames(benchmark::State& state, TestBlock& b) {
    b.InitConditions();
    for (auto _ : state) {
        b.Outputs();
        b.Update();
        benchmark::DoNotOptimize(b.outputs[0].data());
        benchmark::ClobberMemory();
    }
    // Items are samples, so the reported rate is samples per second, not frames.
    state.SetItemsProcessed(state.iterations() * kN);
}

void BM_Delay10000(benchmark::State& state) {
    TestBlock b(qv::RegisterDelay, {Scalar(kN), Scalar(10000), Scalar(1), Scalar(1)}, {kN}, {kN});
    FillSignal(b.inputs[0]);
    RunFrames(state, b);
}
BENCHMARK(BM_Delay10000);

void BM_Integrate1103(benchmark::State& state) {
    TestBlock b(qv::RegisterIntegrate, {Scalar(kN), Scalar(0), Scalar(1103), Scalar(1), Scalar(1), Scalar(0)}, {kN},
                {kN});
    FillSignal(b.inputs[0]);
    RunFrames(state, b);
}
BENCHMARK(BM_Integrate1103);

// Builds the counter's twelve parameters by position. Only those that differ between the
// benchmarks are arguments; the others are fixed here.
std::vector<Param> CounterParams(double load, double down, double loadValue, double limited, double initial,
                                 double layout, double period) {
    return {Scalar(kN),      Scalar(0),       Scalar(0),      Scalar(load),   Scalar(down),   Scalar(loadValue),
            Scalar(limited), Scalar(0),       Scalar(initial), Scalar(1),     Scalar(layout), Scalar(period)};
}

void BM_CounterSampleClock(benchmark::State& state) {
    TestBlock b(qv::RegisterCounter, CounterParams(0, 0, 0, 0, 463050, 1, kFramePeriod), {}, {kN});
    RunFrames(state, b);
}
BENCHMARK(BM_CounterSampleClock);

void BM_CounterCountdown(benchmark::State& state) {
    TestBlock b(qv::RegisterCounter, CounterParams(0, 1, 0, 1, 9830.4, 1, kFramePeriod), {}, {kN});
    RunFrames(state, b);
}
BENCHMARK(BM_CounterCountdown);

// The only counter here with an input port. Its pulses start at samples 0, 3000 and 6000, each 40
// samples long, and every timed frame rereads the same ones.
void BM_CounterPulseStretcher(benchmark::State& state) {
    TestBlock b(qv::RegisterCounter, CounterParams(1, 1, 10001, 1, 0, 0, -1.0), {kN}, {kN});
    // A few load pulses per frame, as a call pulse train would give.
    for (int i = 0; i < kN; ++i) b.inputs[0][i] = (i % 3000) < 40 ? 1.0 : 0.0;
    RunFrames(state, b);
}
BENCHMARK(BM_CounterPulseStretcher);

}  // namespace

BENCHMARK_MAIN();
