// The detector model stepped as the executive steps it, and its inline groups
// driven on their own with signals written straight into the store. Every
// expectation is computed here directly from the definitions (direct
// convolution, direct decimation, sums and logs), not from the code under
// test.
#include <gtest/gtest.h>

#include "tests/support/BuildKind.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/DetectorModel.h"
#include "model/FilterDesign.h"
#include "model/SignalChain.h"
#include "tests/support/ModelDriver.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::ModelDriver;
using test::ModelScratch;

constexpr int kN = kFrameSize;
constexpr double kFloor = 2.220446049250313e-16;

using qv::test::kSanitized;
#ifdef NDEBUG
constexpr bool kOptimized = true;
#else
constexpr bool kOptimized = false;
#endif

// A model on a recording, in a scratch directory of its own.
struct Rig {
    explicit Rig(const std::vector<int16_t>& samples) : scratch(samples) { driver.Start(); }
    ModelScratch scratch;
    ModelDriver driver;
};

std::vector<double> ToDoubles(const std::vector<int16_t>& s, size_t length) {
    std::vector<double> x(length, 0.0);
    for (size_t i = 0; i < std::min(length, s.size()); ++i) x[i] = s[i] * test::kToDouble16;
    return x;
}

// Steps the model and appends `signal` of every step to one stream.
std::vector<double> Record(ModelDriver& d, int steps, const std::function<const double*()>& signal,
                           int width) {
    std::vector<double> stream;
    for (int k = 0; k < steps; ++k) {
        d.Step();
        const double* v = signal();
        stream.insert(stream.end(), v, v + width);
    }
    return stream;
}

// Decimation prototype straight from its definition.
std::vector<double> Prototype() {
    std::vector<double> p(101);
    double sum = 0.0;
    for (int n = 0; n <= 100; ++n) {
        const double s = n == 50 ? 1.0 / 8.0 : std::sin(M_PI * (n - 50) / 8.0) / (M_PI * (n - 50));
        p[n] = (0.54 - 0.46 * std::cos(2.0 * M_PI * n / 100.0)) * s;
        sum += p[n];
    }
    for (double& v : p) v /= sum;
    return p;
}

// y[n] = sum over k of p[k] x[8n - k], zeros before the start.
std::vector<double> DecimateDirect(const std::vector<double>& x, const std::vector<double>& p) {
    std::vector<double> y(x.size() / 8);
    for (size_t n = 0; n < y.size(); ++n) {
        long double acc = 0;
        for (int k = 0; k <= 100; ++k) {
            const long long j = 8 * static_cast<long long>(n) - k;
            if (j >= 0) acc += static_cast<long double>(p[k]) * x[static_cast<size_t>(j)];
        }
        y[n] = static_cast<double>(acc);
    }
    return y;
}

// Band-pass taps of the recogniser straight from their definition.
std::vector<double> BandTaps(double f1, double f2) {
    const double fs = 22050.0 / 64.0;
    const double w1 = 2.0 * M_PI * f1 / fs, w2 = 2.0 * M_PI * f2 / fs, centre = (w1 + w2) / 2.0;
    std::vector<double> g(201);
    long double re = 0, im = 0;
    for (int n = 0; n <= 200; ++n) {
        const int t = n - 100;
        const double b = t == 0 ? (w2 - w1) / M_PI : (std::sin(w2 * t) - std::sin(w1 * t)) / (M_PI * t);
        g[n] = (0.54 - 0.46 * std::cos(2.0 * M_PI * n / 200.0)) * b;
        re += g[n] * std::cos(n * centre);
        im -= g[n] * std::sin(n * centre);
    }
    const double c = static_cast<double>(1.0L / std::sqrt(re * re + im * im));
    for (double& v : g) v *= c;
    return g;
}

// Squares of x filtered by g, zeros before the start.
std::vector<double> FilteredPower(const std::vector<double>& x, const std::vector<double>& g) {
    std::vector<double> y(x.size());
    for (size_t n = 0; n < x.size(); ++n) {
        long double acc = 0;
        for (size_t m = 0; m < g.size() && m <= n; ++m) acc += static_cast<long double>(g[m]) * x[n - m];
        y[n] = static_cast<double>(acc * acc);
    }
    return y;
}

double MaxAbs(const std::vector<double>& v) {
    double m = 0.0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

// ---------------------------------------------------------------------------
// Model step: order, Select Channel, rates, stop request.

TEST(ModelStepTest, SilentStartRunsEveryRateOnce) {
    Rig rig(std::vector<int16_t>(100, 0));
    ModelDriver& d = rig.driver;
    ASSERT_EQ(d.Error(), nullptr);
    const ModelSignals& s = Signals();

    d.Step();
    ASSERT_EQ(d.Error(), nullptr);
    // Select Channel: the Deinterleave branch switched on, pass-through never.
    EXPECT_EQ(OwnState().modes[0], 1);
    EXPECT_EQ(OwnState().modes[1], 0);
    EXPECT_EQ(*s.channelSelector, 0.0);
    EXPECT_EQ(*s.deinterleaveEnable, 1.0);
    EXPECT_EQ(*s.overloadWindow, 20.0);
    // The hourly level of the first step comes from the empty buffer.
    EXPECT_EQ(*s.hourlyLevelDb, -INFINITY);
    EXPECT_EQ(*BlockOutput(blk::kFileExist), 0.0);
    EXPECT_EQ(d.root->modelInfo->stopRequested, 0);

    // Silence: the floors keep both quotients finite, no flag is set, and
    // the hold-off resets the flip-flop throughout.
    for (int i = 0; i < kN; ++i) {
        ASSERT_EQ(s.bandPower[i], 0.0) << i;
        ASSERT_EQ(s.shortTermEnergy[i], kFloor) << i;
        ASSERT_EQ(s.pastEnergy[i], i < 441 ? kFloor : 2 * kFloor) << i;  // the delay starts at 0
        ASSERT_EQ(s.dropFlag[i], 0.0) << i;
        ASSERT_EQ(s.riseFlag[i], 0.0) << i;
        ASSERT_EQ(s.holdOff[i], 1.0) << i;
        ASSERT_EQ(s.flipFlopReset[i], 1.0) << i;
        ASSERT_EQ(s.recognised[i], 0.0) << i;  // both band energies 0: NaN ratio
        ASSERT_EQ(s.extendedPulse[i], 0.0) << i;
        ASSERT_EQ(s.clipGate[i], 0.0) << i;
    }
    EXPECT_TRUE(std::isnan(s.bandRatio[0]));
    EXPECT_NEAR(s.clockSeconds[0], 21.0000453514739, 1e-12);
    EXPECT_EQ(s.clockSeconds[kN - 1], 4.53514739229025e-05 * (463051 + kN - 1));

    // The hold-off ends after 9830 samples, in the second frame.
    d.Step();
    for (int i = 0; i < kN; ++i) ASSERT_EQ(s.holdOff[i], kN + i < 9830 ? 1.0 : 0.0) << i;
    EXPECT_EQ(OwnState().modes[0], 1);
    EXPECT_EQ(OwnState().modes[1], 0);

    // To Log File wrote the first line, in the model's log directory.
    const std::string log = test::ReadText(rig.scratch.Dir() / "temp" / "Calls" / "LogZera.txt");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST(ModelStepTest, StopFileIsSeenAtStopFileRateSteps) {
    Rig rig(std::vector<int16_t>(100, 0));
    ModelDriver& d = rig.driver;
    d.Step();  // step 0: no stop file yet
    EXPECT_EQ(d.root->modelInfo->stopRequested, 0);
    test::WriteText(rig.scratch.Dir() / "stop.txt", "");
    d.Step();  // 1
    d.Step();  // 2
    EXPECT_EQ(d.root->modelInfo->stopRequested, 0);
    d.Step();  // 3: rate 1 due
    EXPECT_EQ(*BlockOutput(blk::kFileExist), 1.0);
    EXPECT_EQ(d.root->modelInfo->stopRequested, 1);
}

TEST(ModelStepTest, StopFileBeforeTheRunEndsItAfterTheFirstStep) {
    Rig rig(std::vector<int16_t>(100, 0));
    test::WriteText(rig.scratch.Dir() / "stop.txt", "");
    rig.driver.Step();
    EXPECT_EQ(rig.driver.root->modelInfo->stopRequested, 1);
}

// channelFrame is the recording; the clip feed sees it 15000 samples late,
// and both clip windows end with the current frame.
TEST(ModelStepTest, ChannelFrameAndClipFeed) {
    // The window as it is when Clip & Save reads it; the program leaves it
    // unwritten in steps with no gate set near the new rows.
    chain::SetClipWindowsAlwaysWritten(true);
    struct Restore {
        ~Restore() { chain::SetClipWindowsAlwaysWritten(false); }
    } restore;
    const std::vector<int16_t> rec = test::Noise(3 * kN, 7);
    Rig rig(rec);
    const std::vector<double> x = ToDoubles(rec, 4 * kN);
    for (int k = 0; k < 4; ++k) {
        rig.driver.Step();
        const double* frame = Signals().channelFrame;
        const double* delayed = BlockOutput(blk::kAudioDelay);
        const double* window = BlockOutput(blk::kAudioFifo);
        for (int i = 0; i < kN; ++i) {
            const int n = k * kN + i;
            ASSERT_EQ(frame[i], x[n]) << n;
            ASSERT_EQ(delayed[i], n >= 15000 ? x[n - 15000] : 0.0) << n;
        }
        for (int j = 0; j < 4 * kN; ++j) {
            const int n = (k - 3) * kN + j - 15000;  // stream position of window row j
            ASSERT_EQ(window[j], n >= 0 ? x[n] : 0.0) << k << " " << j;
        }
    }
}

// Gate runs placed at the edges the windows have: one that ends with the
// last old row (its clip is written one step later, from older rows only),
// one inside the new rows, one open at the end. Leaving the windows
// unwritten where Clip & Save does not read them must give the same clips.
TEST(ModelStepTest, ClipsAreTheSameWithWindowsWrittenOnlyWhenRead) {
    auto clips = [](bool always) {
        chain::SetClipWindowsAlwaysWritten(always);
        std::map<std::string, std::string> out;
        {
            Rig rig(test::Noise(6 * kN, 3));
            const std::vector<std::pair<int, int>> runs[] = {
                {}, {{kN - 100, kN}}, {}, {{10, 20}, {kN - 5, kN}}, {{0, 3}}, {}};
            for (const auto& step : runs) {
                double* gate = Signals().clipGate;
                std::fill(gate, gate + kN, 0.0);
                for (auto [from, to] : step) std::fill(gate + from, gate + to, 1.0);
                chain::ClipFeedOutputs(0);
                chain::ClipFeedUpdate(0);
            }
            for (const auto& e : fs::directory_iterator(rig.scratch.Dir() / "temp" / "Calls")) {
                std::ifstream in(e.path(), std::ios::binary);
                out[e.path().filename().string()] =
                    std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            }
        }
        chain::SetClipWindowsAlwaysWritten(false);
        return out;
    };
    const auto eager = clips(true);
    EXPECT_EQ(eager.size(), 3u);
    EXPECT_EQ(clips(false), eager);
}

// ---------------------------------------------------------------------------
// Band-pass detector.

TEST(BandPassTest, BandPowerIsTheSquaredDirectConvolution) {
    const std::vector<int16_t> rec = test::Noise(2 * kN + 3000, 11);
    Rig rig(rec);
    const int steps = 3;
    const std::vector<double> power =
        Record(rig.driver, steps, [] { return Signals().bandPower; }, kN);
    const std::vector<double> x = ToDoubles(rec, steps * kN);
    double h[kDetectorTapCount];
    DetectorTaps(h);
    for (int n = 0; n < steps * kN; ++n) {
        double y = 0.0;
        for (int m = 0; m < kDetectorTapCount && m <= n; ++m) y += h[m] * x[n - m];
        ASSERT_NEAR(power[n], y * y, 1e-13) << n;
    }
}

TEST(BandPassTest, ShortTermEnergyIsTheDelayedMovingAverage) {
    const std::vector<int16_t> rec = test::Noise(3 * kN, 5);
    Rig rig(rec);
    std::vector<double> power, energy, sums;
    for (int k = 0; k < 3; ++k) {
        rig.driver.Step();
        power.insert(power.end(), Signals().bandPower, Signals().bandPower + kN);
        energy.insert(energy.end(), Signals().shortTermEnergy, Signals().shortTermEnergy + kN);
        sums.push_back(*Signals().frameEnergySum);
    }
    for (int n = 0; n < 3 * kN; ++n) {
        if (n < 10000) {
            ASSERT_EQ(energy[n], kFloor) << n;  // the delay holds everything back
            continue;
        }
        double mean = 0.0;
        for (int j = std::max(0, n - 10000 - 1102); j <= n - 10000; ++j) mean += power[j];
        mean /= 1103.0;
        ASSERT_NEAR(energy[n], mean + kFloor, 1e-12) << n;
    }
    // frameEnergySum adds up the moving average of the frame, without floors.
    for (int k = 0; k < 3; ++k) {
        double sum = 0.0;
        for (int i = 0; i < kN; ++i) sum += energy[k * kN + i] - kFloor;
        EXPECT_NEAR(sums[k], sum, 1e-9 * std::max(1.0, std::fabs(sum))) << k;
    }
}

TEST(BandPassTest, PassesTheCallBandAndSuppressesLowTones) {
    struct Case {
        double hz;
        double low, high;  // range of the frame's largest band power
    } cases[] = {{4750, 0.965, 0.980}, {1000, 0.0, 5e-6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        Rig rig(test::Tone(c.hz, 1.0, 2 * kN));
        rig.driver.Step();
        rig.driver.Step();  // the filter has long settled in the second frame
        const double* p = Signals().bandPower;
        const double peak = *std::max_element(p, p + kN);
        EXPECT_GE(peak, c.low);
        EXPECT_LE(peak, c.high);
        EXPECT_GE(*std::min_element(p, p + kN), 0.0);
    }
}

// ---------------------------------------------------------------------------
// Dicksissel Recognizer.

// Both decimation stages and both overlap-add band filters against direct
// filtering of the envelope the model computed.
TEST(RecognizerTest, DecimationAndBandFiltersAreDirectFiltering) {
    const std::vector<int16_t> rec = test::Noise(4 * kN, 3);
    Rig rig(rec);
    std::vector<double> envelope, stage1, stage2, narrow, wide;
    for (int k = 0; k < 5; ++k) {
        rig.driver.Step();
        const ModelSignals& s = Signals();
        const double* e = BlockOutput(blk::kEnvelopeIntegrate);
        envelope.insert(envelope.end(), e, e + kN);
        stage1.insert(stage1.end(), s.stage1Sum, s.stage1Sum + kN / 8);
        stage2.insert(stage2.end(), s.stage2Sum, s.stage2Sum + kN / 64);
        narrow.insert(narrow.end(), s.narrowBandPower, s.narrowBandPower + kN / 64);
        wide.insert(wide.end(), s.wideBandPower, s.wideBandPower + kN / 64);
    }
    const std::vector<double> p = Prototype();
    const std::vector<double> s1 = DecimateDirect(envelope, p);
    const std::vector<double> s2 = DecimateDirect(s1, p);
    ASSERT_GT(MaxAbs(envelope), 1e-3);
    const double tol = 1e-13 * MaxAbs(envelope);
    for (size_t n = 0; n < s1.size(); ++n) ASSERT_NEAR(stage1[n], s1[n], tol) << n;
    for (size_t n = 0; n < s2.size(); ++n) ASSERT_NEAR(stage2[n], s2[n], tol) << n;

    const std::vector<double> pn = FilteredPower(s2, BandTaps(55, 80));
    const std::vector<double> pw = FilteredPower(s2, BandTaps(20, 105));
    ASSERT_GT(MaxAbs(pw), 0.0);
    for (size_t n = 0; n < pn.size(); ++n) {
        ASSERT_NEAR(narrow[n], pn[n], 1e-12 * MaxAbs(pn)) << n;
        ASSERT_NEAR(wide[n], pw[n], 1e-12 * MaxAbs(pw)) << n;
    }
}

// Drives the recogniser alone on a band power of our choosing.
class RecognizerDrive : public ::testing::Test {
protected:
    RecognizerDrive() : rig_(std::vector<int16_t>(16, 0)) {}

    // One step with bandPower[i] = f(stream position).
    void Step(const std::function<double(long)>& f) {
        for (int i = 0; i < kN; ++i) Signals().bandPower[i] = f(pos_ + i);
        chain::RecognizerOutputs(0);
        chain::RecognizerUpdate(0);
        pos_ += kN;
    }

    Rig rig_;
    long pos_ = 0;
};

TEST_F(RecognizerDrive, ConstantEnvelopeGivesTheSquaredDcGainRatio) {
    Step([](long) { return 0.0; });
    for (int k = 0; k < 128; ++k) {
        ASSERT_TRUE(std::isnan(Signals().bandRatio[k])) << k;  // 0 / 0
        ASSERT_EQ(Signals().recognitionFlags[k], 0.0) << k;
    }
    for (int i = 0; i < kN; ++i) ASSERT_EQ(Signals().recognised[i], 0.0) << i;

    for (int k = 0; k < 10; ++k) Step([](long) { return 0.01; });
    const double g = 0.0006991782190352777 / 0.0008687300432883294;
    for (int k = 0; k < 128; ++k) {
        ASSERT_NEAR(Signals().bandRatio[k], g * g, 1e-9) << k;
        ASSERT_EQ(Signals().recognitionFlags[k], 1.0) << k;
    }
    EXPECT_NEAR(g * g, 0.648, 5e-4);
    for (int i = 0; i < kN; ++i) ASSERT_EQ(Signals().recognised[i], 1.0) << i;
}

TEST_F(RecognizerDrive, ModulationInTheNarrowBandIsRecognised) {
    struct Case {
        double hz;
        bool recognised;
    };
    for (const Case& c : {Case{67.5, true}, Case{30.0, false}}) {
        SCOPED_TRACE(c.hz);
        for (int k = 0; k < 12; ++k) {
            Step([&](long n) { return 0.1 + 0.05 * std::sin(2.0 * M_PI * c.hz * n / 22050.0); });
        }
        const double* ratio = Signals().bandRatio;
        for (int k = 0; k < 128; ++k) {
            if (c.recognised) {
                ASSERT_GT(ratio[k], 0.9) << k;
                ASSERT_LT(ratio[k], 1.1) << k;
            } else {
                ASSERT_LT(ratio[k], 0.1) << k;
            }
        }
        const double* r = Signals().recognised;
        for (int i = 0; i < kN; ++i) ASSERT_EQ(r[i], c.recognised ? 1.0 : 0.0) << i;
    }
}

TEST_F(RecognizerDrive, RecognisedChangesOnlyAtMultiplesOf64) {
    int changes = 0;
    for (int k = 0; k < 12; ++k) {
        // Narrow-band modulation for 1.5 s, then modulation outside it.
        Step([](long n) {
            const double hz = n < 33075 ? 67.5 : 30.0;
            return 0.1 + 0.05 * std::sin(2.0 * M_PI * hz * n / 22050.0);
        });
        const double* r = Signals().recognised;
        for (int i = 1; i < kN; ++i) {
            if (i % 64 != 0) {
                ASSERT_EQ(r[i], r[i - 1]) << k << " " << i;
            } else if (r[i] != r[i - 1]) {
                ++changes;
            }
        }
    }
    EXPECT_GT(changes, 0);
}

// ---------------------------------------------------------------------------
// Peak detector and call pulse, driven on a short-term energy of our choosing.

class PeakDrive : public ::testing::Test {
protected:
    PeakDrive() : rig_(std::vector<int16_t>(16, 0)) {}

    struct Trace {
        std::vector<double> rise, drop, pulse, extended;
    };

    Trace Run(int steps, const std::function<double(long)>& energy,
              const std::function<double(long)>& recognised) {
        Trace t;
        const ModelSignals& s = Signals();
        for (int k = 0; k < steps; ++k) {
            const long base = static_cast<long>(k) * kN;
            for (int i = 0; i < kN; ++i) s.shortTermEnergy[i] = energy(base + i);
            chain::PeakDetectorFirstHalf(0);
            for (int i = 0; i < kN; ++i) s.recognised[i] = recognised(base + i);
            chain::PeakDetectorSecondHalf(0);
            chain::PeakDetectorFirstUpdate(0);
            chain::PeakDetectorSecondUpdate(0);
            t.rise.insert(t.rise.end(), s.riseFlag, s.riseFlag + kN);
            t.drop.insert(t.drop.end(), s.dropFlag, s.dropFlag + kN);
            t.pulse.insert(t.pulse.end(), s.callPulse, s.callPulse + kN);
            t.extended.insert(t.extended.end(), s.extendedPulse, s.extendedPulse + kN);
        }
        return t;
    }

    static long Count(const std::vector<double>& v) { return std::count(v.begin(), v.end(), 1.0); }
    // [first, last] of the samples equal to 1.0, or {-1, -1}.
    static std::pair<long, long> Span(const std::vector<double>& v) {
        auto a = std::find(v.begin(), v.end(), 1.0);
        if (a == v.end()) return {-1, -1};
        auto b = std::find(v.rbegin(), v.rend(), 1.0);
        return {a - v.begin(), static_cast<long>(v.rend() - b) - 1};
    }

    ModelDriver& Driver() { return rig_.driver; }
    Rig rig_;
};

// The delay line starts at zero, so for the first 441 samples of the run
// pastEnergy is the floor alone and any energy counts as a rise.
TEST_F(PeakDrive, StepsOfThreeSetTheFlagsFor441Samples) {
    const long up = 12000, down = 20000;
    const Trace t = Run(4, [&](long n) { return n < up ? 1e-6 : n < down ? 3e-6 : 1e-6; },
                        [](long) { return 0.0; });
    for (long n = 0; n < 441; ++n) ASSERT_EQ(t.rise[n], 1.0) << n;
    const std::vector<double> rise(t.rise.begin() + 441, t.rise.end());
    EXPECT_EQ(Span(rise), (std::pair<long, long>{up - 441, up + 440 - 441}));
    EXPECT_EQ(Count(rise), 441);
    EXPECT_EQ(Span(t.drop), (std::pair<long, long>{down, down + 440}));
    EXPECT_EQ(Count(t.drop), 441);
    EXPECT_EQ(Count(t.pulse), 0);  // never recognised: no pulse
}

TEST_F(PeakDrive, RatioOfExactly22SetsNoFlag) {
    // 4.0 absorbs the floor, and 8.8 / 4.0 is the stored 2.2 exactly.
    const Trace t = Run(4, [](long n) { return n < 12000 ? 4.0 : n < 20000 ? 8.8 : 4.0; },
                        [](long) { return 1.0; });
    EXPECT_EQ(Count(std::vector<double>(t.rise.begin() + 441, t.rise.end())), 0);
    EXPECT_EQ(Count(t.drop), 0);
    EXPECT_EQ(Count(t.pulse), 0);
}

TEST_F(PeakDrive, OneSetSampleGivesAMinimumPulseStretchedBy10000) {
    const long n0 = 20000;
    // Rise by 3 at n0, fall to a ninth 100 samples later; recognised at n0 only.
    const Trace t = Run(4, [&](long n) { return n < n0 ? 1e-6 : n < n0 + 100 ? 3e-6 : 1e-6 / 3; },
                        [&](long n) { return n == n0 ? 1.0 : 0.0; });
    EXPECT_EQ(Span(t.pulse), (std::pair<long, long>{n0, n0 + 2204}));
    EXPECT_EQ(Count(t.pulse), 2205);
    EXPECT_EQ(Span(t.extended), (std::pair<long, long>{n0, n0 + 12204}));
    EXPECT_EQ(Count(t.extended), 12205);
}

TEST_F(PeakDrive, NoPulseStartsDuringTheHoldOff) {
    // A rise at 5000, recognised throughout: still inside the first 9830 samples.
    const Trace t = Run(2, [](long n) { return n < 5000 ? 1e-6 : 3e-6; }, [](long) { return 1.0; });
    EXPECT_EQ(Count(t.rise), 441 + 441);
    EXPECT_EQ(Count(t.pulse), 0);
    EXPECT_EQ(Count(t.extended), 0);
}

// ---------------------------------------------------------------------------
// Overload Check Valve, driven on an extended pulse of our choosing.

class ValveDrive : public ::testing::Test {
protected:
    ValveDrive() : rig_(std::vector<int16_t>(16, 0)) {}

    struct Trace {
        std::vector<double> edge, gate;
    };

    Trace Run(int steps, const std::function<bool(long)>& pulse) {
        Trace t;
        const ModelSignals& s = Signals();
        for (int k = 0; k < steps; ++k) {
            const long base = static_cast<long>(k) * kN;
            chain::ClockOutputs(0);
            for (int i = 0; i < kN; ++i) s.extendedPulse[i] = pulse(base + i) ? 1.0 : 0.0;
            chain::ValveOutputs(0);
            chain::ValveUpdate(0);
            chain::ClockUpdate(0);
            t.edge.insert(t.edge.end(), s.triggerEdge, s.triggerEdge + kN);
            t.gate.insert(t.gate.end(), s.clipGate, s.clipGate + kN);
        }
        return t;
    }

    static double Clock(long n) { return 4.53514739229025e-05 * static_cast<double>(463051 + n); }

    Rig rig_;
};

TEST_F(ValveDrive, PulseAtTheFirstSampleIsAnEdge) {
    const Trace t = Run(1, [](long n) { return n < 50; });
    EXPECT_EQ(t.edge[0], 1.0);
    EXPECT_EQ(std::count(t.edge.begin(), t.edge.end(), 1.0), 1);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(t.gate[i], 1.0) << i;
}

TEST_F(ValveDrive, LetsTwentyFourEdgesThroughInTwentySeconds) {
    // 25 pulses of 1000 samples every 0.4 s, then a long pulse that starts
    // just before the second edge is 20 s old.
    const long spacing = 8820, width = 1000, first = 100;
    auto start = [&](int j) { return first + j * spacing; };
    const long lateStart = start(1) + 441000 - 500;
    const long lateEnd = lateStart + 2000;
    auto pulse = [&](long n) {
        if (n >= lateStart && n < lateEnd) return true;
        if (n < first || n >= start(25)) return false;
        return (n - first) % spacing < width;
    };
    const int steps = static_cast<int>(lateEnd / kN) + 1;
    const Trace t = Run(steps, pulse);

    for (int j = 0; j < 24; ++j) {
        for (long n = start(j); n < start(j) + width; ++n) ASSERT_EQ(t.gate[n], 1.0) << j << " " << n;
    }
    for (long n = start(24); n < start(24) + width; ++n) ASSERT_EQ(t.gate[n], 0.0) << n;  // the 25th
    EXPECT_EQ(std::count(t.edge.begin(), t.edge.end(), 1.0), 26);

    // The 26th edge compares with the 2nd: the gate opens in the middle of
    // the pulse, at the first sample more than 20 s after that edge.
    long opens = lateStart;
    while (!(20.0 < Clock(opens) - Clock(start(1)))) ++opens;
    ASSERT_GT(opens, lateStart);
    ASSERT_LT(opens, lateEnd);
    for (long n = lateStart; n < lateEnd; ++n) ASSERT_EQ(t.gate[n], n >= opens ? 1.0 : 0.0) << n;
}

// ---------------------------------------------------------------------------
// Hourly level.

// The level buffer and the hourly level on frame sums of our choosing, on the
// model's schedule (read before write, both before the level).
TEST(HourlyLevelTest, EachHourCoversThePrecedingFrames) {
    Rig rig(std::vector<int16_t>(16, 0));
    ModelDriver& d = rig.driver;
    auto value = [](long k) { return k < 9690 ? 1e-3 * (1 + k % 7) : 0.0; };
    std::vector<double> levels;
    for (long k = 0; k <= 2 * 9690; ++k) {
        d.SetHits(k);
        *Signals().frameEnergySum = value(k);
        if (chain::RateDue(kHourlyRate)) chain::LevelBufferRead();
        if (chain::RateDue(kFrameRate)) chain::LevelBufferWrite();
        if (chain::RateDue(kHourlyRate)) {
            chain::HourlyLevel();
            levels.push_back(*Signals().hourlyLevelDb);
        }
    }
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0], -INFINITY);  // the buffer's initial zeros
    double sum = 0.0;
    for (long k = 0; k < 9690; ++k) sum += value(k);
    EXPECT_NEAR(levels[1], 10.0 * std::log10(1.259755546955624e-08 * sum), 1e-12);
    EXPECT_EQ(levels[2], -INFINITY);  // a silent hour
}

TEST(HourlyLevelTest, ConstantEnergyGivesItsLevel) {
    Rig rig(std::vector<int16_t>(16, 0));
    ModelDriver& d = rig.driver;
    const double c = 2.5e-4;  // Integrate output, the same at every sample
    for (long k = 0; k <= 9690; ++k) {
        d.SetHits(k);
        *Signals().frameEnergySum = c * kN;
        if (chain::RateDue(kHourlyRate)) chain::LevelBufferRead();
        chain::LevelBufferWrite();
        if (chain::RateDue(kHourlyRate)) chain::HourlyLevel();
    }
    EXPECT_NEAR(*Signals().hourlyLevelDb, 10.0 * std::log10(c), 1e-9);
}

// A whole hour of the full model: long, so only in an optimised build
// without sanitizers.
TEST(HourlyLevelTest, FullModelHour) {
    if (!kOptimized || kSanitized) GTEST_SKIP() << "needs an optimised build without sanitizers";
    Rig rig(test::Tone(4750, 0.5, 3 * kN));
    ModelDriver& d = rig.driver;
    double total = 0.0;
    for (long k = 0; k < 9690; ++k) {
        d.Step();
        ASSERT_EQ(d.Error(), nullptr);
        const double* mean = BlockOutput(blk::kEnergyIntegrate);
        double frame = 0.0;
        for (int i = 0; i < kN; ++i) frame += mean[i];
        total += frame;
    }
    d.Step();  // step 9690: the hourly rate again
    EXPECT_NEAR(*Signals().hourlyLevelDb, 10.0 * std::log10(1.259755546955624e-08 * total), 1e-9);
    EXPECT_TRUE(std::isfinite(*Signals().hourlyLevelDb));
    const std::string log = test::ReadText(rig.scratch.Dir() / "temp" / "Calls" / "LogZera.txt");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

}  // namespace
}  // namespace qv
