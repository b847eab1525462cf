#include "exec/SampleTimeEngine.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace qv {
namespace {

constexpr double kBase = 0.3715192743764172;

// A root with three rates and nothing else, as the executive sees it.
struct Rates {
    ModelInfo info;
    BlockRecord root;
    std::array<double, 3> periods{kBase, 1.114557823129252, 3600.021768707483};
    std::array<double, 3> offsets{0.0, 0.0, 0.0};
    std::array<int32_t, 3> rateIndex{};
    std::array<double, 3> rateTime{};
    std::array<int32_t, 3> sampleHit{};

    Rates() {
        root.root = &root;
        root.modelInfo = &info;
        root.sampleTimeCount = 3;
        root.samplePeriods = periods.data();
        root.sampleOffsets = offsets.data();
        root.rateIndex = rateIndex.data();
        info.rateTime = rateTime.data();
        info.sampleHit = sampleHit.data();
        info.stepSize = kBase;
    }

    // Hit flags used by each step k = 0 .. steps-1, per rate.
    std::vector<std::array<int, 3>> Schedule(int steps) {
        std::vector<std::array<int, 3>> hits;
        for (int k = 0; k < steps; ++k) {
            NextBaseHitTime();
            hits.push_back({sampleHit[0], sampleHit[1], sampleHit[2]});
            UpdateSampleHits(&root);
        }
        return hits;
    }
};

TEST(SampleTimeEngine, AllRatesDueAtFirstStepThenEveryThirdAndEvery9690th) {
    Rates r;
    ASSERT_EQ(InitSampleTimeEngine(&r.root), nullptr);
    EXPECT_EQ(r.info.majorStep, 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.sampleHit[i], 1);
        EXPECT_EQ(r.rateTime[i], 0.0);
        EXPECT_EQ(r.rateIndex[i], i);
    }
    auto hits = r.Schedule(19381);
    for (int k = 0; k < 19381; ++k) {
        ASSERT_EQ(hits[k][0], 1) << k;
        ASSERT_EQ(hits[k][1], k % 3 == 0 ? 1 : 0) << k;
        ASSERT_EQ(hits[k][2], k % 9690 == 0 ? 1 : 0) << k;
    }
}

TEST(SampleTimeEngine, RateTimesAreMultiplesOfTheirOwnPeriod) {
    Rates r;
    ASSERT_EQ(InitSampleTimeEngine(&r.root), nullptr);
    for (int k = 0; k < 9690; ++k) {
        NextBaseHitTime();
        UpdateSampleHits(&r.root);
        // After step k the base rate's time is (k + 1) base steps.
        ASSERT_EQ(r.rateTime[0], (k + 1) * kBase);
        if ((k + 1) % 3 == 0) {
            ASSERT_EQ(r.rateTime[1], ((k + 1) / 3) * r.periods[1]);
        }
    }
    EXPECT_EQ(r.rateTime[2], 1.0 * r.periods[2]);
}

TEST(SampleTimeEngine, OffsetRateFirstHitsAtItsOffset) {
    Rates r;
    r.periods[1] = 3 * kBase;
    r.offsets[1] = kBase;
    ASSERT_EQ(InitSampleTimeEngine(&r.root), nullptr);
    EXPECT_EQ(r.sampleHit[1], 0);
    std::vector<int> hitSteps;
    std::vector<double> hitTimes;
    for (int k = 0; k < 10; ++k) {
        NextBaseHitTime();
        if (r.sampleHit[1]) {
            hitSteps.push_back(k);
            hitTimes.push_back(r.rateTime[1]);
        }
        UpdateSampleHits(&r.root);
    }
    EXPECT_EQ(hitSteps, (std::vector<int>{1, 4, 7}));
    EXPECT_EQ(hitTimes[0], kBase);
    EXPECT_EQ(hitTimes[1], 1.0 * (3 * kBase) + kBase);
}

TEST(SampleTimeEngine, NonZeroStartTimeIsRefused) {
    Rates r;
    r.info.startTime = 0.5;
    EXPECT_STREQ(InitSampleTimeEngine(&r.root), "Start time must be zero for real-time systems");
    EXPECT_EQ(r.info.majorStep, 0);
    EXPECT_EQ(r.sampleHit[0], 0);
}

}  // namespace
}  // namespace qv
