/*
 * Turns whole base steps into due flags and hit times for the model's rates, with one engine
 * shared by all calls. InitSampleTimeEngine sizes the arrays and sets the state for time zero.
 * Each step then needs NextBaseHitTime, which advances the counters, before UpdateSampleHits,
 * which reads them into the model's sampleHit and rateTime arrays.
 */
#include "exec/SampleTimeEngine.h"

#include <cmath>
#include <vector>

#include "block/Params.h"

namespace qv {

namespace {

struct SampleTimeEngine {
    std::vector<double> period;
    std::vector<double> offset;
    std::vector<double> hitIndex;
    std::vector<int32_t> stepCounter;
    std::vector<int32_t> stepsPerHit;
    int firstUpdatedRate = 0;
};

SampleTimeEngine g_engine;

}  // namespace

const char* InitSampleTimeEngine(ModelRecord* root) {
    ModelInfo* info = root->modelInfo;
    if (info->startTime != 0.0) return "Start time must be zero for real-time systems";

    const int n = root->sampleTimeCount;
    SampleTimeEngine& e = g_engine;
    e.period.assign(n, 0.0);
    e.offset.assign(n, 0.0);
    e.hitIndex.assign(n, 0.0);
    e.stepCounter.assign(n, 0);
    e.stepsPerHit.assign(n, 0);

    info->majorStep = 1;
    info->timingEngine = &e;
    const double step = info->stepSize;
    for (int i = 0; i < n; ++i) {
        root->rateIndex[i] = i;
        e.period[i] = root->samplePeriods[i];
        e.offset[i] = root->sampleOffsets[i];
        e.stepsPerHit[i] = RoundToInt(e.period[i] / step);
        // An offset rate starts part-way through its period. With a period of 4 steps and an
        // offset of 1, the counter starts at 3 and the hit index at -1; one step later the counter
        // wraps and the index is 0, so the hit time equals the offset.
        if (e.period[i] != 0.0 && e.offset[i] != 0.0) {
            e.stepCounter[i] = RoundToInt((e.period[i] - e.offset[i]) / step);
            e.hitIndex[i] = -1.0;
            info->sampleHit[i] = 0;
        } else {
            e.stepCounter[i] = 0;
            e.hitIndex[i] = 0.0;
            info->sampleHit[i] = 1;
        }
    }
    if (n > 0) {
        e.period[0] = step;
        e.stepsPerHit[0] = 1;
    }
    e.firstUpdatedRate = 0;
    // A leading rate of period zero keeps the hit set above, as UpdateSampleHits starts after it.
    // The test reads the model's periods because e.period[0] now holds the step.
    if (n > 0 && root->samplePeriods[0] == 0.0) ++e.firstUpdatedRate;
    if (n > 1 && root->samplePeriods[1] == 0.0) ++e.firstUpdatedRate;
    return nullptr;
}

double NextBaseHitTime() {
    SampleTimeEngine& e = g_engine;
    e.hitIndex[0] += 1.0;
    // A product, not a running sum, so rounding errors do not pile up over a long run.
    const double t = e.period[0] * e.hitIndex[0];
    const int n = static_cast<int>(e.stepCounter.size());
    for (int i = 1; i < n; ++i) {
        // A counter that can never reach its period (a period below half a
        // base step, or a negative offset) stays still instead of counting
        // towards an overflow; the rate never hits either way.
        if (e.stepsPerHit[i] < 1 || e.stepCounter[i] >= e.stepsPerHit[i]) continue;
        ++e.stepCounter[i];
        if (e.stepCounter[i] == e.stepsPerHit[i]) {
            e.stepCounter[i] = 0;
            e.hitIndex[i] += 1.0;
        }
    }
    return t;
}

void UpdateSampleHits(ModelRecord* root) {
    SampleTimeEngine& e = g_engine;
    ModelInfo* info = root->modelInfo;
    const int n = static_cast<int>(e.stepCounter.size());
    for (int i = e.firstUpdatedRate; i < n; ++i) {
        const bool due = e.stepCounter[i] == 0;
        if (due) info->rateTime[i] = e.hitIndex[i] * e.period[i] + e.offset[i];
        info->sampleHit[i] = due ? 1 : 0;
    }
}

}  // namespace qv
