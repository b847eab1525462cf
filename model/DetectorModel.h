// The detector model as the executive sees it: the seven model operations.
// The records, stores and named signals are reachable through
// model/ModelAssembly.h.
#pragma once

#include "model/ModelAssembly.h"
#include "block/ModelOps.h"

namespace qv {

const ModelOps& DetectorModelOps();

void ModelStart();
void ModelOutputs(int task);
void ModelUpdate(int task);
void ModelTerminate();

}  // namespace qv
