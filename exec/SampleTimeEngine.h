// Fixed-step discrete sample-time engine: per rate, a count of base steps and
// a count of hits, from which it decides which rates are due in each step.
// Time advances only by whole base steps; no clock is ever read.
#pragma once

#include "block/BlockRecord.h"

namespace qv {

// Returns null, or an error text when the model cannot run on this engine.
const char* InitSampleTimeEngine(ModelRecord* root);

// Advances the counters; returns the time of the next base-rate hit.
double NextBaseHitTime();

// Recomputes sampleHit and rateTime for the next step.
void UpdateSampleHits(ModelRecord* root);

}  // namespace qv
