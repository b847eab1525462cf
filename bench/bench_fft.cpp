// One forward plus one inverse real transform per iteration, as the model
// runs an FFT(u) / IFFT pair per frame: the blocks (twiddle table, reordered
// stages) against the literal algorithm (cos and sin per butterfly group).
// Both produce the same bits; BM_FftIfftPair checks that before timing, for
// the portable two-lane kernels and the AVX2 ones (where the processor has
// them) side by side.

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "block/InputView.h"
#include "blocks/dsp/ComplexFft.h"
#include "blocks/dsp/RealFft.h"
#include "blocks/dsp/RealIfft.h"
#include "platform/CpuLanes.h"
#include "tests/support/LiteralFft.h"
#include "tests/support/TestBlock.h"

namespace {

using qv::test::Scalar;
using qv::test::TestBlock;

// An FFT(u) record and an IFFT record wired to its output, like one pair of
// the model.
struct Pair {
    explicit Pair(int n)
        : fft(qv::RegisterRealFft, {Scalar(-1)}, {n}, {2 * n}, 1),
          ifft(qv::RegisterRealIfft, {Scalar(-1)}, {2 * n}, {2 * n}, 1) {
        const std::vector<double> x = qv::test::RandomValues(static_cast<size_t>(n), 2024);
        std::copy(x.begin(), x.end(), fft.inputs[0].begin());
        for (double& v : fft.outputs[0]) spectrumPtrs.push_back(&v);
        ifft.rec.inputPtrs = spectrumPtrs.data();
        // Read from their first element, as the model's binding allows.
        qv::FindContiguousInputs(&fft.rec);
        qv::FindContiguousInputs(&ifft.rec);
    }
    void Run() {
        fft.Outputs();
        ifft.Outputs();
    }
    TestBlock fft;
    TestBlock ifft;
    std::vector<const double*> spectrumPtrs;
};

// The same pair through the literal algorithm.
struct LiteralPair {
    explicit LiteralPair(int n)
        : n(n), x(qv::test::RandomValues(static_cast<size_t>(n), 2024)), spectrum(2 * n), frame(2 * n) {
        for (const double& v : x) xPtrs.push_back(&v);
        for (const double& v : spectrum) spectrumPtrs.push_back(&v);
    }
    void Run() {
        qv::test::LiteralRealFft(n, xPtrs.data(), spectrum.data());
        qv::test::LiteralRealIfft(2 * n, spectrumPtrs.data(), frame.data());
    }
    int n;
    std::vector<double> x, spectrum, frame;
    std::vector<const double*> xPtrs, spectrumPtrs;
};

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Sets the lanes the second argument asks for (0 portable, 1 AVX2) and
// labels the run; gives the lanes to restore afterwards, or nothing (the run
// skipped) where AVX2 is missing.
std::optional<bool> ChooseLanes(benchmark::State& state) {
    const bool want = state.range(1) != 0;
    const bool before = qv::host::WideLanes();
    if (qv::host::SetWideLanes(want) != want) {
        qv::host::SetWideLanes(before);
        state.SkipWithError("AVX2 not available here");
        return std::nullopt;
    }
    state.SetLabel(want ? "avx2" : "portable");
    return before;
}

void BM_FftIfftPair(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::optional<bool> before = ChooseLanes(state);
    if (!before) return;
    Pair pair(n);
    LiteralPair literal(n);
    pair.Run();
    literal.Run();
    if (!SameBits(pair.fft.outputs[0], literal.spectrum) || !SameBits(pair.ifft.outputs[0], literal.frame)) {
        qv::host::SetWideLanes(*before);
        state.SkipWithError("results differ from the literal algorithm");
        return;
    }
    for (auto _ : state) {
        pair.Run();
        benchmark::DoNotOptimize(pair.ifft.outputs[0].data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
    qv::host::SetWideLanes(*before);
}

void BM_FftIfftPairLiteral(benchmark::State& state) {
    LiteralPair literal(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        literal.Run();
        benchmark::DoNotOptimize(literal.frame.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The two halves of the pair separately, to see where the time goes.
void BM_FftOnly(benchmark::State& state) {
    Pair pair(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        pair.fft.Outputs();
        benchmark::DoNotOptimize(pair.fft.outputs[0].data());
        benchmark::ClobberMemory();
    }
}

void BM_IfftOnly(benchmark::State& state) {
    Pair pair(static_cast<int>(state.range(0)));
    pair.fft.Outputs();
    for (auto _ : state) {
        pair.ifft.Outputs();
        benchmark::DoNotOptimize(pair.ifft.outputs[0].data());
        benchmark::ClobberMemory();
    }
}

// The complex transform alone (stages and permutation), at the sizes the
// real transforms above run it, in either lanes.
void BM_ComplexFft(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const std::optional<bool> before = ChooseLanes(state);
    if (!before) return;
    qv::PrepareFftTwiddles();
    const std::vector<double> re0 = qv::test::RandomValues(static_cast<size_t>(m), 7);
    const std::vector<double> im0 = qv::test::RandomValues(static_cast<size_t>(m), 8);
    std::vector<double> re(re0.size()), im(im0.size());
    for (auto _ : state) {
        // A fresh frame each time (the copy costs the same in both lanes), so
        // the values never grow out of range.
        std::copy(re0.begin(), re0.end(), re.begin());
        std::copy(im0.begin(), im0.end(), im.begin());
        qv::ComplexFft(m, re.data(), im.data());
        benchmark::DoNotOptimize(re.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * m);
    qv::host::SetWideLanes(*before);
}

// The same pair through FFTW's r2c and c2r (planned with FFTW_MEASURE), as
// the yardstick the pair's time is quoted against. Loaded at run time where
// libfftw3 is installed, so nothing builds or ships against it; skipped
// where it is not.
struct Fftw {
    using Plan = void*;
    Plan (*planR2c)(int, double*, double*, unsigned) = nullptr;
    Plan (*planC2r)(int, double*, double*, unsigned) = nullptr;
    void (*execute)(Plan) = nullptr;
    void (*destroy)(Plan) = nullptr;
    static const Fftw* Get() {
        static const Fftw f = [] {
            Fftw r;
            void* lib = dlopen("libfftw3.so.3", RTLD_NOW | RTLD_LOCAL);
            if (lib == nullptr) return r;
            r.planR2c = reinterpret_cast<decltype(r.planR2c)>(dlsym(lib, "fftw_plan_dft_r2c_1d"));
            r.planC2r = reinterpret_cast<decltype(r.planC2r)>(dlsym(lib, "fftw_plan_dft_c2r_1d"));
            r.execute = reinterpret_cast<decltype(r.execute)>(dlsym(lib, "fftw_execute"));
            r.destroy = reinterpret_cast<decltype(r.destroy)>(dlsym(lib, "fftw_destroy_plan"));
            return r;
        }();
        return f.planR2c && f.planC2r && f.execute && f.destroy ? &f : nullptr;
    }
};

void BM_FftwPair(benchmark::State& state) {
    const Fftw* fftw = Fftw::Get();
    if (fftw == nullptr) {
        state.SkipWithError("libfftw3.so.3 not found");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    std::vector<double> x = qv::test::RandomValues(static_cast<size_t>(n), 2024);
    std::vector<double> spectrum(static_cast<size_t>(n) + 2), frame(static_cast<size_t>(n));
    constexpr unsigned kMeasure = 0;
    // Planning may scribble over the arrays: the input is set afterwards.
    const std::vector<double> keep = x;
    Fftw::Plan fwd = fftw->planR2c(n, x.data(), spectrum.data(), kMeasure);
    Fftw::Plan inv = fftw->planC2r(n, spectrum.data(), frame.data(), kMeasure);
    x = keep;
    for (auto _ : state) {
        fftw->execute(fwd);
        fftw->execute(inv);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
    fftw->destroy(fwd);
    fftw->destroy(inv);
}

#define QV_FFT_SIZES Arg(16384)->Arg(2048)->Arg(512)->Arg(256)->Unit(benchmark::kMicrosecond)

BENCHMARK(BM_FftIfftPair)->ArgsProduct({{16384, 2048, 512, 256}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComplexFft)->ArgsProduct({{8192, 1024, 256, 128}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FftIfftPairLiteral)->QV_FFT_SIZES;
BENCHMARK(BM_FftwPair)->QV_FFT_SIZES;
BENCHMARK(BM_FftOnly)->QV_FFT_SIZES;
BENCHMARK(BM_IfftOnly)->QV_FFT_SIZES;

}  // namespace

BENCHMARK_MAIN();
