// The sounds the score's test sets are made of (gen_recording's pulse
// calls, echo, reverberation and absorption) and score_eval's report of
// named sets. tools/score_sets.sh trusts these to be what their names say.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/scan/app/ScanFixture.h"

namespace qv::scan::test {
namespace {

class ScoreSets : public ScanEndToEnd {
protected:
    std::vector<int16_t> Make(const std::string& name, const std::string& args) {
        const fs::path p = dir_ / name;
        Gen(p, args);
        return WaveSamples(p);
    }
};

double Energy(const std::vector<int16_t>& x) {
    double e = 0.0;
    for (int16_t v : x) e += static_cast<double>(v) * v;
    return e;
}

uint64_t Fnv1a(const std::string& b) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : b) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// Tests elsewhere hold recordings made with the first options to their
// exact samples: the new sounds must leave those bytes alone.
TEST_F(ScoreSets, OlderOptionsGiveTheSameBytes) {
    const struct {
        const char* args;
        uint64_t hash;
    } cases[] = {
        {"--duration 2 --seed 3 --noise pink,0.02 --call 0.5,0.3,4500,60,0.4 --tone 1.2,0.2,1000",
         0xf885555dffc4f748ull},
        {"--duration 1 --rate 8000 --bits 8 --channels 2 --noise white,0.05 --calls 2,0.4,0.1,0.1,3000,70,0.3",
         0x8015fc282e5484eaull},
    };
    for (const auto& c : cases) {
        Gen(dir_ / "old.wav", c.args);
        EXPECT_EQ(Fnv1a(Read(dir_ / "old.wav")), c.hash) << c.args;
    }
}

// Runs of sounding samples: where each pulse begins and how long it lasts.
struct Sounding {
    size_t begin, length;
};
std::vector<Sounding> Runs(const std::vector<int16_t>& x) {
    std::vector<Sounding> runs;
    for (size_t i = 0; i < x.size(); ++i) {
        if (x[i] == 0) continue;
        if (runs.empty() || i > runs.back().begin + runs.back().length + 10) {
            runs.push_back({i, 1});
        } else {
            runs.back().length = i - runs.back().begin + 1;
        }
    }
    return runs;
}

TEST_F(ScoreSets, PulsesComeAtTheirRateAndWidthAndJitterMovesThem) {
    // 0.5 s at 50 a second, flat-topped 4 ms pulses.
    const std::vector<Sounding> steady = Runs(Make("steady.wav", "--duration 1 --pulses 0.1,0.5,4500,50,0.5,4,2"));
    ASSERT_EQ(steady.size(), 25u);
    // The call's 10 ms ramps thin out the first and last pulses.
    for (size_t k = 2; k + 1 < steady.size(); ++k) {
        EXPECT_NEAR(static_cast<double>(steady[k].begin - steady[k - 1].begin), 441.0, 1.0) << k;
        EXPECT_NEAR(static_cast<double>(steady[k].length), 88.0, 2.0) << k;
    }
    const std::vector<Sounding> jittered =
        Runs(Make("jitter.wav", "--duration 1 --pulses 0.1,0.5,4500,50,0.5,4,2,0,0,0.2"));
    ASSERT_GE(jittered.size(), 20u);
    double shortest = 1e9, longest = 0.0;
    for (size_t k = 1; k < jittered.size(); ++k) {
        const double gap = static_cast<double>(jittered[k].begin - jittered[k - 1].begin);
        shortest = std::fmin(shortest, gap);
        longest = std::fmax(longest, gap);
    }
    EXPECT_GE(shortest, 0.8 * 441.0 - 1.0);
    EXPECT_LE(longest, 1.2 * 441.0 + 1.0);
    EXPECT_GT(longest - shortest, 0.1 * 441.0);
}

TEST_F(ScoreSets, EchoAbsorptionAndReverbChangeTheCallAsTheySay) {
    const std::string call = "--duration 1 --pulses 0.1,0.3,5000,60,0.4,5,0";
    const std::vector<int16_t> dry = Make("dry.wav", call);
    // The echo: the same call again 10 ms (220.5 rounds to 221 samples) later at half the level.
    const std::vector<int16_t> echo = Make("echo.wav", call + " --echo 10,0.5");
    ASSERT_EQ(echo.size(), dry.size());
    int worst = 0;
    for (size_t i = 221; i < dry.size(); ++i) {
        const double want = dry[i] + 0.5 * dry[i - 221];
        worst = std::max(worst, static_cast<int>(std::fabs(echo[i] - want) + 0.5));
    }
    EXPECT_LE(worst, 2);
    // Absorption of 6 dB at 5 kHz halves a 5 kHz call.
    const double absorbed = Energy(Make("absorb.wav", call + " --absorb 6")) / Energy(dry);
    EXPECT_NEAR(10.0 * std::log10(absorbed), -6.0, 0.3);
    // Reverberation as loud as the direct sound: the tail holds about the
    // call's own energy.
    const std::vector<int16_t> wet = Make("reverb.wav", call + " --reverb 1,0.5");
    std::vector<int16_t> tail(wet.size());
    for (size_t i = 0; i < wet.size(); ++i) tail[i] = static_cast<int16_t>(wet[i] - dry[i]);
    EXPECT_NEAR(10.0 * std::log10(Energy(tail) / Energy(dry)), 0.0, 2.0);
}

TEST_F(ScoreSets, BadValuesOfTheNewOptionsAreRefused) {
    for (const char* bad : {"--pulses 1,0.2,4500", "--pulses 1,0.2,4500,60,0.5,4,3", "--pulses 1,0.2,4500,60,0.5,4,0,0,0,0.9",
                            "--pulses 1,0.2,4500,0,0.5", "--pulses 1,0.2,4500,60,0.5,0", "--pulses 1,0.2,8000,60,0.5,4,0,0,0.5",
                            "--trill 1,2,300,60,0.5,4,0,0,800", "--trill 1,2,4500,60,0.5,4,0.2", "--engine 1,2,60",
                            "--engine 1,2,60,0.1,6,50", "--band-noise 3000,2000,0.1", "--absorb -1", "--echo 0,0.5",
                            "--echo 10,2", "--reverb 1,0"}) {
        EXPECT_EQ(RunOurs("gen_recording", dir_, std::string(bad) + " " + Quote((dir_ / "x.wav").string()),
                          (dir_ / "err.txt").string()),
                  1)
            << bad;
    }
}

// The named form: every folder a set, the SNR taken from the names.
TEST_F(ScoreSets, EvalReportsNamedSetsAndCallsAtSixDecibelsOrMore) {
    if (!fs::exists(Bin("score_eval"))) GTEST_SKIP() << "score_eval not built";
    Gen(dir_ / "calls" / "mixed" / "snr9_a.wav", "--duration 0.7 --seed 1 --noise white,0.01 --call 0.22,0.25");
    Gen(dir_ / "calls" / "mixed" / "snr3_b.wav", "--duration 0.7 --seed 2 --noise white,0.01 --call 0.22,0.25");
    Gen(dir_ / "calls" / "mixed" / "x_c.wav", "--duration 0.7 --seed 3 --noise white,0.01 --call 0.22,0.25");
    Gen(dir_ / "others" / "tones" / "t.wav", "--duration 0.7 --seed 4 --noise white,0.01 --tone 0.22,0.25");
    const std::string calls = Quote((dir_ / "calls" / "mixed").string());
    const std::string others = Quote((dir_ / "others" / "tones").string());
    const fs::path out = dir_ / "out.txt", err = dir_ / "err.txt";
    ASSERT_EQ(RunOurs("score_eval", dir_, "--threshold 0.5 --calls " + calls + " --others " + others, err.string(),
                      out.string()),
              0)
        << Read(err);
    const std::string text = Read(out);
    EXPECT_NE(text.find("threshold 0.50"), std::string::npos) << text;
    // set, kind, made and clips of the row named.
    auto row = [&](const std::string& name) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(name + " ", 0) != 0) continue;
            std::istringstream words(line.substr(name.size()));
            std::string kind, made, clips;
            words >> kind >> made >> clips;
            return kind + " " + made + " " + clips;
        }
        return std::string("no row");
    };
    EXPECT_EQ(row("mixed"), "calls - 3") << text;
    // Only the snr9 clip is at 6 dB or more; the unnamed one is not known.
    EXPECT_EQ(row("mixed>=6dB"), "calls - 1") << text;
    EXPECT_EQ(row("calls>=6dB"), "calls - 1") << text;
    EXPECT_EQ(row("tones"), "others - 1") << text;
    // The first form still works; a set of one kind alone is bad usage.
    EXPECT_EQ(RunOurs("score_eval", dir_, calls + " " + others, err.string(), out.string()), 0);
    EXPECT_EQ(RunOurs("score_eval", dir_, "--calls " + calls, err.string(), out.string()), 2);
    EXPECT_EQ(RunOurs("score_eval", dir_, "--threshold 2 --calls " + calls + " --others " + others, err.string(),
                      out.string()),
              2);
}

}  // namespace
}  // namespace qv::scan::test
