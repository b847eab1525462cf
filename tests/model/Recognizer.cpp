// The Dicksissel Recognizer: both decimation stages and both band filters
// against direct filtering, and the recogniser driven alone on a band power
// of our choosing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "model/DetectorModel.h"
#include "model/SignalChain.h"
#include "tests/model/ChainRig.h"

namespace qv {
namespace {

using namespace qv::test;

// Both decimation stages and both overlap-add band filters against direct
// filtering of the envelope the model computed.
TEST(RecognizerTest, DecimationAndBandFiltersAreDirectFiltering) {
    // Four frames of noise but five steps: in the last step the input is past the recording's end,
    // so the filters' tails are compared too.
    const std::vector<int16_t> rec = test::Noise(4 * kN, 3);
    Rig rig(rec);
    std::vector<double> envelope, stage1, stage2, narrow, wide;
    for (int k = 0; k < 5; ++k) {
        rig.driver.Step();
        const ModelSignals& s = Signals();
        const double* e = BlockOutput(blk::kEnvelopeIntegrate);
        envelope.insert(envelope.end(), e, e + kN);
        // Each step yields kN / 8 first-stage and kN / 64 second-stage samples. Appended in order,
        // they form streams that line up index for index with the direct filters, which also start
        // from zeros.
        stage1.insert(stage1.end(), s.stage1Sum, s.stage1Sum + kN / 8);
        stage2.insert(stage2.end(), s.stage2Sum, s.stage2Sum + kN / 64);
        narrow.insert(narrow.end(), s.narrowBandPower, s.narrowBandPower + kN / 64);
        wide.insert(wide.end(), s.wideBandPower, s.wideBandPower + kN / 64);
    }
    const std::vector<double> p = Prototype();
    const std::vector<double> s1 = DecimateDirect(envelope, p);
    // The second stage is fed the directly computed first stage, not the model's, so the
    // expectation depends on the model only through the envelope.
    const std::vector<double> s2 = DecimateDirect(s1, p);
    // A silent envelope would make every comparison below trivially true.
    ASSERT_GT(MaxAbs(envelope), 1e-3);
    const double tol = 1e-13 * MaxAbs(envelope);
    for (size_t n = 0; n < s1.size(); ++n) ASSERT_NEAR(stage1[n], s1[n], tol) << n;
    for (size_t n = 0; n < s2.size(); ++n) ASSERT_NEAR(stage2[n], s2[n], tol) << n;

    // The taps are designed for the decimated rate, 22050 / 64 or about 344.5 Hz. FilteredPower
    // squares its output, so the tolerances scale with the largest power.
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
        // The whole frame must be in the store before the outputs run. Advancing pos_ by kN
        // afterwards keeps f continuous from one step to the next.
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

    // The 201 band taps span 201 * 64 = 12864 input samples, under two frames, so ten steps flush
    // out the start from zero.
    for (int k = 0; k < 10; ++k) Step([](long) { return 0.01; });
    // Narrow over wide filter gain at 0 Hz, about 0.805. The ratio is one of powers, hence the
    // square, and at 0.648 it still counts as recognised.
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
    // 67.5 Hz lies in both bands, so the ratio is near 1; 30 Hz lies only in the wide one. Both
    // cases share one rig, and twelve steps clear the previous tone.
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
            // 33075 = 1.5 * 22050 falls inside the fifth frame, at sample 307.
            const double hz = n < 33075 ? 67.5 : 30.0;
            return 0.1 + 0.05 * std::sin(2.0 * M_PI * hz * n / 22050.0);
        });
        const double* r = Signals().recognised;
        // Starting at 1 leaves out the step from one frame to the next, itself a multiple of 64.
        for (int i = 1; i < kN; ++i) {
            if (i % 64 != 0) {
                ASSERT_EQ(r[i], r[i - 1]) << k << " " << i;
            } else if (r[i] != r[i - 1]) {
                ++changes;
            }
        }
    }
    // Without a change the test would also pass on a constant signal.
    EXPECT_GT(changes, 0);
}

}  // namespace
}  // namespace qv
