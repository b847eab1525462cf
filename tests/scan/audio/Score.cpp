#include "scan/audio/Score.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "blocks/dsp/ComplexFft.h"
#include "platform/CpuLanes.h"
#include "platform/RoundedMath.h"
#include "tests/scan/app/ScanFixture.h"

#ifndef QV_SOURCE_DIR
#define QV_SOURCE_DIR ""
#endif

namespace qv::scan {
namespace {

constexpr double kRate = kScoreRate;
constexpr double kPi = 3.14159265358979323846;
// A detection's clip: ~0.25 s of lead-in, the sound, ~0.25 s after.
constexpr size_t kClip = 15435;  // 0.7 s
constexpr double kLead = 0.22;

// Our own noise: the same on every library.
class Noise {
public:
    explicit Noise(uint64_t seed) : s_(seed) {}
    // Uniform in [-1, 1).
    double Next() {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return static_cast<double>(z >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    }

private:
    uint64_t s_;
};

struct Sound {
    double carrierHz = 4750;
    double modHz = 67.5;  // 0: unmodulated
    double amp = 0.5;
    double seconds = 0.25;
    double whiteRms = 0;  // background over the whole clip
    double bandRms = 0;   // broadband noise (1 to 10 kHz) under the sound's envelope instead of a tone
};

// A sound in the middle of a clip under 10 ms raised-cosine ramps, as
// gen_recording shapes its calls.
std::vector<float> Clip(const Sound& s, size_t n = kClip, uint64_t seed = 7) {
    Noise noise(seed);
    std::vector<float> x(n, 0.0f);
    const double t0 = kLead, t1 = kLead + s.seconds, ramp = 0.01;
    double lp = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double env = 0.0;
        if (t >= t0 && t < t1) {
            env = 1.0;
            if (t - t0 < ramp) env = 0.5 - 0.5 * std::cos(kPi * (t - t0) / ramp);
            if (t1 - t < ramp) env = 0.5 - 0.5 * std::cos(kPi * (t1 - t) / ramp);
        }
        const double am = s.modHz > 0 ? 0.5 - 0.5 * std::cos(2 * kPi * s.modHz * t) : 1.0;
        double v = 0.0;
        if (s.bandRms > 0) {
            // White noise less a one-pole low-pass of itself: mostly above 1 kHz.
            const double w = noise.Next();
            lp += 0.25 * (w - lp);
            v = s.bandRms * 2.0 * (w - lp) * env * am;
        } else {
            v = s.amp * env * am * std::sin(2 * kPi * s.carrierHz * t);
        }
        if (s.whiteRms > 0) v += s.whiteRms * std::sqrt(3.0) * noise.Next();
        x[i] = static_cast<float>(v);
    }
    return x;
}

ClipScore Score(const std::vector<float>& x) { return ScoreClip(x.data(), x.size()); }

void ExpectSane(const ClipScore& s, const std::string& what) {
    EXPECT_TRUE(std::isfinite(s.score) && s.score >= 0.0 && s.score <= 1.0) << what << ": " << s.score;
    EXPECT_TRUE(std::isfinite(s.snrDb)) << what;
    EXPECT_TRUE(std::isfinite(s.modulationHz) && s.modulationHz >= 0.0 && s.modulationHz <= 260.0) << what;
    for (double f : {s.beat, s.band, s.persistence, s.modulation, s.depth}) EXPECT_TRUE(std::isfinite(f) && f >= 0.0 && f <= 1.0) << what;
}

TEST(Score, CallsAtEveryRateAndCarrierScoreHighWithTheirRate) {
    for (double carrier : {4100.0, 4750.0, 5400.0}) {
        for (double rate : {55.0, 62.0, 67.5, 75.0, 80.0}) {
            for (double seconds : {0.15, 0.4}) {
                Sound s;
                s.carrierHz = carrier;
                s.modHz = rate;
                s.seconds = seconds;
                const ClipScore r = Score(Clip(s));
                const std::string what = std::to_string(carrier) + " Hz at " + std::to_string(rate) + " Hz, " +
                                         std::to_string(seconds) + " s";
                ExpectSane(r, what);
                EXPECT_NEAR(r.modulationHz, rate, 0.5) << what;
                EXPECT_GT(r.score, 0.9) << what;
                EXPECT_GT(r.depth, 0.8) << what;
                EXPECT_GT(r.snrDb, 40.0) << what;
            }
        }
    }
}

TEST(Score, SoundsThatAreNotCallsScoreLow) {
    struct Case {
        const char* name;
        Sound sound;
        double rate;  // expected strongest rate, or 0 to leave unchecked
    };
    const Case cases[] = {
        {"unmodulated tone in the band", {4750, 0, 0.5, 0.25, 0.001, 0}, 0},
        {"tone beating at 30 Hz", {4750, 30, 0.5, 0.25, 0, 0}, 30},
        {"tone beating at 150 Hz", {4750, 150, 0.5, 0.25, 0, 0}, 150},
        {"call-rate beating below the band", {2750, 67.5, 0.5, 0.25, 0, 0}, 0},
        {"call-rate beating above the band", {7000, 67.5, 0.5, 0.25, 0, 0}, 0},
        {"broadband hiss beating at the call's rate", {0, 67.5, 0, 0.3, 0, 0.2}, 0},
        {"white noise", {4750, 0, 0, 0.25, 0.05, 0}, 0},
    };
    for (const Case& c : cases) {
        const ClipScore r = Score(Clip(c.sound));
        ExpectSane(r, c.name);
        EXPECT_LT(r.score, 0.2) << c.name;
        if (c.rate > 0) {
            EXPECT_NEAR(r.modulationHz, c.rate, 1.0) << c.name;
        }
    }
}

TEST(Score, CallInNoiseStandsAboveTheNoiseAlone) {
    for (double rms : {0.005, 0.02, 0.05}) {
        Sound call;
        call.amp = 0.2;
        call.whiteRms = rms;
        Sound none = call;
        none.amp = 0;
        const ClipScore c = Score(Clip(call)), n = Score(Clip(none));
        EXPECT_GT(c.score, 0.5) << rms;
        EXPECT_LT(n.score, 0.2) << rms;
        EXPECT_GT(c.snrDb, n.snrDb + 3.0) << rms;
        EXPECT_NEAR(c.modulationHz, 67.5, 1.0) << rms;
    }
}

TEST(Score, SilenceAndShortOrDegenerateInputsGiveDefinedResults) {
    // Silence of any length, and nothing at all, score exactly 0.
    for (size_t n : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{129}, kClip}) {
        const std::vector<float> zeros(n, 0.0f);
        const ClipScore r = Score(zeros);
        EXPECT_EQ(r.score, 0.0) << n;
        EXPECT_EQ(r.snrDb, 0.0) << n;
        EXPECT_EQ(r.modulationHz, 0.0) << n;
        EXPECT_EQ(r.modulation, 0.0) << n;
    }
    EXPECT_EQ(ScoreClip(static_cast<const float*>(nullptr), 100).score, 0.0);
    EXPECT_EQ(ScoreClip(static_cast<const int16_t*>(nullptr), 100).score, 0.0);

    // Shorter than one frame, a few frames, and clips cut inside the call.
    Sound call;
    for (size_t n : {size_t{1}, size_t{50}, size_t{127}, size_t{128}, size_t{129}, size_t{300}, size_t{5000}}) {
        ExpectSane(Score(Clip(call, n)), "call cut to " + std::to_string(n));
        Sound hiss;
        hiss.whiteRms = 0.3;
        ExpectSane(Score(Clip(hiss, n)), "noise cut to " + std::to_string(n));
    }

    // A call driven far past full scale and clipped still reads as beating
    // at its rate.
    call.amp = 8.0;
    std::vector<float> loud = Clip(call);
    for (float& v : loud) v = v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
    const ClipScore clipped = Score(loud);
    ExpectSane(clipped, "clipped call");
    EXPECT_NEAR(clipped.modulationHz, 67.5, 1.0);

    // The extremes of 16-bit samples, and non-finite floats (read as silence).
    std::vector<int16_t> extremes(kClip);
    for (size_t i = 0; i < kClip; ++i) extremes[i] = (i / 3) % 2 ? int16_t{32767} : int16_t{-32768};
    ExpectSane(ScoreClip(extremes.data(), extremes.size()), "16-bit extremes");
    std::vector<float> odd(kClip, std::numeric_limits<float>::quiet_NaN());
    for (size_t i = 0; i < kClip; i += 2) odd[i] = std::numeric_limits<float>::infinity();
    const ClipScore nan = Score(odd);
    EXPECT_EQ(nan.score, 0.0);
    EXPECT_EQ(nan.snrDb, 0.0);
}

TEST(Score, SameBitsFromSixteenBitOrFloatAndOnEitherTransformPath) {
    Sound s;
    s.whiteRms = 0.02;
    const std::vector<float> f = Clip(s);
    std::vector<int16_t> q(f.size());
    std::vector<float> back(f.size());
    for (size_t i = 0; i < f.size(); ++i) {
        q[i] = static_cast<int16_t>(std::lround(f[i] * 32767.0));
        back[i] = static_cast<float>(q[i] / 32768.0);
    }
    auto same = [](const ClipScore& a, const ClipScore& b) {
        return a.score == b.score && a.snrDb == b.snrDb && a.modulationHz == b.modulationHz &&
               a.modulation == b.modulation && a.band == b.band && a.depth == b.depth && a.beat == b.beat &&
               a.persistence == b.persistence;
    };
    const ClipScore fromInt = ScoreClip(q.data(), q.size());
    EXPECT_TRUE(same(fromInt, Score(back)));

    const bool was = host::WideLanes();
    host::SetWideLanes(false);
    const ClipScore portable = ScoreClip(q.data(), q.size());
    host::SetWideLanes(true);
    const ClipScore wide = ScoreClip(q.data(), q.size());
    host::SetWideLanes(was);
    EXPECT_TRUE(same(portable, wide));
    EXPECT_TRUE(same(portable, fromInt));
}

// Real clips: calls the detector finds in generated recordings, against
// clips of other sounds it fired on (tests/scan/data/score/SOURCES.txt).
std::vector<int16_t> ReadFlac(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<int16_t> s(static_cast<size_t>(info.frames));
    s.resize(static_cast<size_t>(sf_read_short(f, s.data(), info.frames)));
    sf_close(f);
    return info.channels == 1 && info.samplerate == kScoreRate ? s : std::vector<int16_t>{};
}

// A clip of n 16-bit samples: a call of 0.25 s from sample `at` (its
// carrier beating at mod Hz to full depth) in white noise, made with the
// program's own sine, so that the samples are the same on every system.
std::vector<int16_t> FixedClip(double carrier, double mod, double amp, double noiseRms, uint64_t seed, size_t n,
                               size_t at = 4851) {
    Noise noise(seed);
    std::vector<int16_t> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double w = noise.Next();
        const double t = static_cast<double>(i) / kRate;
        const double am = 0.5 - 0.5 * rounded::Cos(2 * kPi * mod * t);
        const bool on = i >= at && i < at + 5512;
        const double v = (on ? amp * am * rounded::Sin(2 * kPi * carrier * t) : 0.0) + noiseRms * w;
        x[i] = static_cast<int16_t>(std::lround(std::fmax(-1.0, std::fmin(v, 32767.0 / 32768.0)) * 32768.0));
    }
    return x;
}

// The score of a clip is the same to the bit on every build and system,
// and from one version to the next unless the score itself is meant to
// change: the figures of fixed clips, as the score gave them when it was
// made.
TEST(Score, FixedClipsKeepTheirFiguresToTheBit) {
    struct Case {
        const char* name;
        double score, snrDb, modulationHz, beat, band, persistence, modulation, depth;
    };
    const Case cases[] = {
        {"speech_voiced", 0x1.3496f34364737p-3, 0x1.ddacdc18adae1p+2, 0x1.22afed435268p+6, 0x1.7379bd8e6b138p-3, 0x1.a9533e45e234ep-1, 0x0p+0, 0x1.2e6f37b1cd627p-1, 0x1.4a815e3467fc5p-2},
        {"speech_sibilants", 0x1.5fbd7083db561p-6, 0x1.8ba77f30049d4p+5, 0x1.27c8916c10edbp+6, 0x1.3b2ab89efeacp-3, 0x1.1db509906f2ecp-3, 0x0p+0, 0x1.27655713dfd58p-1, 0x1.e33c85362bd92p-2},
        {"bird", 0x0p+0, 0x1.1cbf4047eb86fp+6, 0x1.1ec64694819adp+5, 0x0p+0, 0x0p+0, 0x0p+0, 0x1.7f54631a1f7cep-2, 0x1.706ba56e9abe5p-1},
        {"call", 0x1.ff938ac0232ep-1, 0x1.e2b7d6c91788bp+4, 0x1.0dfad84b8e1adp+6, 0x1.ff938ac0232ep-1, 0x1p+0, 0x0p+0, 0x1.ffc9c5601197p-1, 0x1.dc20ac8f72e43p-1},
        {"weak call", 0x1.d954d8adcd262p-1, 0x1.dadabb1cc798ep+2, 0x1.37896c60bff57p+6, 0x1.d954d8adcd262p-1, 0x1p+0, 0x0p+0, 0x1.ecaa6c56e6931p-1, 0x1.4298d3ae2fb77p-1},
        {"noise", 0x0p+0, 0x1.00103a629b5bep-1, 0x1.5524b9f998ec7p+6, 0x1.97f77cce3608p-4, 0x0p+0, 0x0p+0, 0x1.197f77cce3608p-1, 0x1.1c3b949c79cc1p-2},
        {"short call", 0x1.feb299f621194p-1, 0x1.730742eb5bc2fp+0, 0x1.0df0a488910f9p+6, 0x1.feb299f621194p-1, 0x1p+0, 0x0p+0, 0x1.ff594cfb108cap-1, 0x1.d4a053c9b9fc3p-1},
    };
    const std::vector<int16_t> clips[] = {
        ReadFlac(std::string(QV_SOURCE_DIR) + "/tests/scan/data/score/speech_voiced.flac"),
        ReadFlac(std::string(QV_SOURCE_DIR) + "/tests/scan/data/score/speech_sibilants.flac"),
        ReadFlac(std::string(QV_SOURCE_DIR) + "/tests/scan/data/score/bird.flac"),
        FixedClip(4750, 67.5, 0.3, 0.02, 11, kClip),
        FixedClip(5300, 78, 0.03, 0.03, 12, kClip),
        FixedClip(4750, 0, 0, 0.1, 13, kClip),
        FixedClip(4750, 67.5, 0.3, 0.02, 14, 3000, 200),
    };
    static_assert(std::size(cases) == std::size(clips));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        ASSERT_GT(clips[i].size(), 1000u) << c.name;
        const ClipScore s = ScoreClip(clips[i].data(), clips[i].size());
        EXPECT_EQ(s.score, c.score) << c.name;
        EXPECT_EQ(s.snrDb, c.snrDb) << c.name;
        EXPECT_EQ(s.modulationHz, c.modulationHz) << c.name;
        EXPECT_EQ(s.beat, c.beat) << c.name;
        EXPECT_EQ(s.band, c.band) << c.name;
        EXPECT_EQ(s.persistence, c.persistence) << c.name;
        EXPECT_EQ(s.modulation, c.modulation) << c.name;
        EXPECT_EQ(s.depth, c.depth) << c.name;
    }
}

using ScoreOnDetections = test::ScanEndToEnd;

TEST_F(ScoreOnDetections, EveryCallScoresAboveEveryOtherSound) {
    // Calls barely, fairly and well above the noise (about 7, 10 and 40 dB
    // in the band) across the carriers and rates, in white and pink noise.
    Gen(dir_ / "in" / "weak.wav", "--duration 3 --seed 3 --noise white,0.02 --call 1.5,0.18,4200,57,0.03");
    Gen(dir_ / "in" / "mid.wav", "--duration 3 --seed 4 --noise pink,0.04 --call 1.5,0.3,4750,67.5,0.05");
    Gen(dir_ / "in" / "strong.wav", "--duration 3 --seed 5 --noise white,0.004 --call 1.5,0.4,5300,78,0.4");
    ASSERT_EQ(Scan("in -o out -q"), 0);
    std::vector<double> calls, others;
    std::string table;
    for (const auto& [name, result] : Results(dir_ / "out")) {
        ASSERT_EQ(result.detections.size(), 1u) << name;
        const std::vector<int16_t> clip = test::WaveSamples(dir_ / "out" / result.detections[0].clip);
        const ClipScore s = ScoreClip(clip.data(), clip.size());
        calls.push_back(s.score);
        table += name + " " + std::to_string(s.score) + "\n";
    }
    ASSERT_EQ(calls.size(), 3u);
    for (const char* other : {"speech_voiced", "speech_sibilants", "bird"}) {
        const std::vector<int16_t> clip = ReadFlac(std::string(QV_SOURCE_DIR) + "/tests/scan/data/score/" + other + ".flac");
        ASSERT_GT(clip.size(), 10000u) << other;
        const ClipScore s = ScoreClip(clip.data(), clip.size());
        others.push_back(s.score);
        table += std::string(other) + " " + std::to_string(s.score) + "\n";
    }
    double lowestCall = 1.0, highestOther = 0.0;
    for (double c : calls) lowestCall = std::min(lowestCall, c);
    for (double o : others) highestOther = std::max(highestOther, o);
    EXPECT_GT(lowestCall, highestOther) << table;
    EXPECT_GT(lowestCall, 0.5) << table;
    EXPECT_LT(highestOther, 0.3) << table;
}

}  // namespace
}  // namespace qv::scan

namespace qv::scan {
namespace {

// Field-like sounds, made in 16 bits: pulse trains as real calls are, with
// the ways distance, weather and other animals change them.
struct Field {
    double carrierHz = 4750;
    double rate = 67.5;       // pulses a second
    double pulseMs = 5;       // Hann-shaped pulses this long
    double jitter = 0;        // each interval varies by up to this share
    double echo = 0;          // a copy this loud half a period later
    double reverb = 0;        // a tail this loud (energy against the direct sound)
    double amp = 0.2;
    double seconds = 0.2;     // of the sound
    double start = 0.25;      // where it starts in the clip
    double repeatEvery = 0;   // and again every so many seconds (0: once)
    int times = 0;            // this many times in all (0: to the end)
    double whiteRms = 0.004;  // background
    double lowBandRms = 0;    // 2 to 3.5 kHz background
    double engineRms = 0;     // harmonics of 60 Hz up to 8 kHz, all the time
};

// The band-pass of a background: white noise through a few resonators,
// cheap and the same on every system.
std::vector<int16_t> Make(const Field& f, size_t n, uint64_t seed = 21) {
    Noise noise(seed);
    std::vector<double> x(n, 0.0);
    // Pulse times.
    std::vector<double> pulses;
    int made = 0;
    for (double t0 = f.start; t0 < n / kRate && (f.times == 0 || made < f.times);
         t0 += f.repeatEvery > 0 ? f.repeatEvery : 1e9, ++made) {
        for (double t = t0; t < t0 + f.seconds; t += (1.0 + f.jitter * noise.Next()) / f.rate) pulses.push_back(t);
    }
    const double w = f.pulseMs / 1000.0;
    auto add = [&](double t, double gain) {
        const int64_t a = static_cast<int64_t>(t * kRate), b = static_cast<int64_t>((t + w) * kRate);
        for (int64_t i = std::max<int64_t>(a, 0); i < b && i < static_cast<int64_t>(n); ++i) {
            const double u = (i / kRate - t) / w;
            x[static_cast<size_t>(i)] += gain * f.amp * (0.5 - 0.5 * rounded::Cos(2 * kPi * u)) *
                                         rounded::Sin(2 * kPi * f.carrierHz * (i / kRate));
        }
    };
    for (double t : pulses) {
        add(t, 1.0);
        if (f.echo > 0) add(t + 0.5 / f.rate, f.echo);
        // A tail of copies 3 to 40 ms late, dying away.
        if (f.reverb > 0) {
            for (int k = 1; k <= 12; ++k) add(t + 0.003 * k * (1.0 + 0.3 * (k % 3)), std::sqrt(f.reverb / 6.0) * (1.0 - k / 13.0));
        }
    }
    // The engine repeats every two of its cycles (735 samples).
    std::vector<double> engine(f.engineRms > 0 ? 735 : 0);
    for (size_t i = 0; i < engine.size(); ++i) {
        for (int h = 1; h * 60.0 < 8000; ++h) engine[i] += rounded::Sin(2 * kPi * 60.0 * h * (i / kRate) + h * h) / std::sqrt(h);
    }
    // Backgrounds: a two-pole resonator per band, its gain set by ear.
    double y1 = 0, y2 = 0;
    const double r = 0.93, c = 2 * r * rounded::Cos(2 * kPi * 2750 / kRate);
    for (size_t i = 0; i < n; ++i) {
        double v = x[i] + f.whiteRms * std::sqrt(3.0) * noise.Next();
        if (f.lowBandRms > 0) {
            const double y = noise.Next() + c * y1 - r * r * y2;
            y2 = y1;
            y1 = y;
            v += f.lowBandRms * 0.095 * y;
        }
        if (f.engineRms > 0) v += f.engineRms * 0.2 * engine[i % engine.size()];
        x[i] = v;
    }
    std::vector<int16_t> q(n);
    for (size_t i = 0; i < n; ++i) q[i] = static_cast<int16_t>(std::lround(std::fmax(-1.0, std::fmin(x[i], 32767.0 / 32768.0)) * 32768.0));
    return q;
}

// A detection's clip cut out of a longer stretch, scored with the stretch
// around it.
ClipScore ScoreIn(const std::vector<int16_t>& all, size_t at, size_t n = kClip) {
    return ScoreClip(all.data() + at, n, ScoreContext{all.data(), all.size(), at});
}

std::string Figures(const ClipScore& s) {
    char b[160];
    std::snprintf(b, sizeof b, "score %.3f beat %.3f band %.3f persistence %.3f rate %.1f snr %.1f", s.score, s.beat,
                  s.band, s.persistence, s.modulationHz, s.snrDb);
    return b;
}

// A sound 2.5 s into 6 s of stream, scored as the worker scores its clip.
constexpr size_t kAt = static_cast<size_t>(2.5 * kRate);
ClipScore InStream(Field f) {
    f.start += 2.5;
    return ScoreIn(Make(f, static_cast<size_t>(6 * kRate)), kAt);
}

TEST(ScoreField, PulseTrainsScoreAsCallsWhateverTheirShape) {
    auto with = [](auto change) {
        Field f;
        change(f);
        return f;
    };
    struct Case {
        const char* name;
        Field f;
        double least;
    };
    const Case cases[] = {
        {"2 ms pulses", with([](Field& f) { f.pulseMs = 2; }), 0.95},
        {"3 ms pulses", with([](Field& f) { f.pulseMs = 3; }), 0.95},
        {"8 ms pulses", with([](Field& f) { f.pulseMs = 8; }), 0.95},
        {"55 a second", with([](Field& f) { f.rate = 55; }), 0.95},
        {"80 a second, 4.2 kHz", with([](Field& f) { f.rate = 80, f.carrierHz = 4200; }), 0.95},
        {"intervals +-10 %", with([](Field& f) { f.jitter = 0.1; }), 0.8},
        {"intervals +-20 %", with([](Field& f) { f.jitter = 0.2; }), 0.5},
        {"echo half a period on, 6 dB down", with([](Field& f) { f.echo = 0.5; }), 0.95},
        {"echo half a period on, 2 dB down", with([](Field& f) { f.echo = 0.8; }), 0.95},
        {"reverberation as loud as the call", with([](Field& f) { f.reverb = 1.0; }), 0.95},
        // The neighbour is over 20 dB louder per Hz than the band's own
        // background; the call stands 10 dB above that in its band.
        {"loud 2 to 3.5 kHz background",
         with([](Field& f) { f.amp = 0.03, f.whiteRms = 0.003, f.lowBandRms = 0.1; }), 0.9},
        {"10 dB over white noise", with([](Field& f) { f.amp = 0.02; }), 0.9},
        {"5 dB over white noise, +-10 %", with([](Field& f) { f.amp = 0.008, f.jitter = 0.1; }), 0.6},
    };
    for (const Case& c : cases) {
        const ClipScore s = InStream(c.f);
        ExpectSane(s, c.name);
        EXPECT_GE(s.score, c.least) << c.name << ": " << Figures(s);
        EXPECT_EQ(s.persistence, 0.0) << c.name << ": " << Figures(s);
        // The call's own rate, also where an echo makes the strongest
        // beating twice that.
        EXPECT_NEAR(s.modulationHz, c.f.rate, 2.0) << c.name << ": " << Figures(s);
    }
}

TEST(ScoreField, SoundsThatGoOnOrRepeatAreTold) {
    struct Case {
        const char* name;
        Field f;
        double seconds, first, every;  // first: seconds from the detected sound's start
        int times;
        double least, most;            // persistence
    };
    Field trill;
    trill.carrierHz = 5000;
    trill.pulseMs = 3;
    trill.rate = 72;
    const Case cases[] = {
        {"an insect's trill for 6 s", trill, 6.0, -2.65, 0, 0, 0.9, 1.0},
        {"an insect's chirps every 0.7 s", trill, 0.2, -2.1, 0.7, 0, 0.9, 1.0},
        {"a call repeating every 0.6 s", Field{}, 0.2, -2.4, 0.6, 0, 0.9, 1.0},
        {"a call with one more 2.4 s before", Field{}, 0.2, -2.4, 2.4, 2, 0.0, 0.0},
        {"a call with one more 1.2 s after", Field{}, 0.2, 0.0, 1.2, 2, 0.0, 0.0},
        {"a call with one more either side", Field{}, 0.2, -1.2, 1.2, 3, 0.9, 1.0},
    };
    for (const Case& c : cases) {
        Field f = c.f;
        f.seconds = c.seconds;
        f.start = 2.75 + c.first;
        f.repeatEvery = c.every;
        f.times = c.times;
        const std::vector<int16_t> all = Make(f, static_cast<size_t>(6 * kRate));
        const ClipScore s = ScoreIn(all, kAt);
        const ClipScore alone = ScoreClip(all.data() + kAt, kClip);
        ExpectSane(s, c.name);
        EXPECT_GE(s.persistence, c.least) << c.name << ": " << Figures(s);
        EXPECT_LE(s.persistence, c.most) << c.name << ": " << Figures(s);
        EXPECT_NEAR(s.score, s.beat * s.band * (1.0 - s.persistence), 1e-12) << c.name;
        if (c.least >= 0.9) {
            EXPECT_LT(s.score, 0.1) << c.name << ": " << Figures(s);
        }
        if (c.most == 0.0) {
            EXPECT_GT(s.score, 0.9) << c.name << ": " << Figures(s);
        }
        // The clip alone cannot tell a chirp from a call; the trill that
        // fills it has nothing of its own over its quiet part.
        EXPECT_EQ(alone.persistence, 0.0) << c.name;
    }
}

TEST(ScoreField, EnginesAndNoiseScoreLowAndASoundAroundThatCannotHoldTheClipIsPassedOver) {
    Field engine;
    engine.amp = 0;
    engine.engineRms = 0.05;
    Field noise;
    noise.amp = 0;
    noise.whiteRms = 0.01;
    Field engineAndCall = engine;
    engineAndCall.amp = 0.1;
    for (const auto& [name, f, most] : {std::tuple{"engine harmonics of 60 Hz", engine, 0.1},
                                        std::tuple{"white noise", noise, 0.1}}) {
        const ClipScore s = InStream(f);
        ExpectSane(s, name);
        EXPECT_LT(s.score, most) << name << ": " << Figures(s);
    }
    // A call over the engine: the engine goes on around it, but it does not
    // beat like the call in the band.
    const ClipScore over = InStream(engineAndCall);
    EXPECT_GT(over.score, 0.5) << Figures(over);

    Field call;
    const std::vector<int16_t> all = Make(call, kClip);
    const ClipScore alone = ScoreClip(all.data(), all.size());
    for (const ScoreContext& c : {ScoreContext{nullptr, 5, 0}, ScoreContext{all.data(), 10, 11},
                                  ScoreContext{all.data(), 100, 0}}) {
        const ClipScore s = ScoreClip(all.data(), all.size(), c);
        EXPECT_EQ(s.score, alone.score);
        EXPECT_EQ(s.persistence, 0.0);
    }
}

}  // namespace
}  // namespace qv::scan

namespace qv::scan {
namespace {

using ScoreAroundDetections = test::ScanEndToEnd;

// The worker scores each clip with the stream it still holds around it: a
// sound beating like a call for seconds is an insect or a machine, and the
// results say so; a call alone keeps its score.
TEST_F(ScoreAroundDetections, ATrillThatGoesOnIsPersistentAndACallIsNot) {
    Gen(dir_ / "in" / "trill.wav", "--duration 12 --seed 6 --noise white,0.004 --call 3,7,5000,72,0.2");
    Gen(dir_ / "in" / "call.wav", "--duration 6 --seed 7 --noise white,0.004 --call 3,0.25,4750,67.5,0.2");
    ASSERT_EQ(Scan("in -o out -q"), 0);
    for (const auto& [name, result] : Results(dir_ / "out")) {
        ASSERT_FALSE(result.detections.empty()) << name;
        for (const Detection& d : result.detections) {
            const std::string what = name + " " + d.clip;
            ASSERT_FALSE(std::isnan(d.persistence)) << what;
            if (name.find("trill") != std::string::npos) {
                EXPECT_GE(d.persistence, 0.9) << what;
                EXPECT_LT(d.score, 0.2) << what;
            } else {
                EXPECT_EQ(d.persistence, 0.0) << what;
                EXPECT_GT(d.score, 0.9) << what;
                EXPECT_GT(d.beat, 0.9) << what;
                EXPECT_GT(d.band, 0.9) << what;
            }
        }
    }
}

}  // namespace
}  // namespace qv::scan
