// The detector model as the executive sees it: the seven model operations.
// The records, stores and named signals are reachable through
// block/ModelAssembly.h.
#pragma once

#include "block/ModelAssembly.h"
#include "exec/ModelOps.h"

namespace qv {

const ModelOps& DetectorModelOps();

void ModelStart();
void ModelOutputs(int task);
void ModelUpdate(int task);
void ModelTerminate();

}  // namespace qv
