// The contract between the executive and the model code and output logging:
// the seven model operations and the three logging operations. The executive
// relies on nothing else of them.
#pragma once

#include "block/BlockRecord.h"

namespace qv {

struct ModelOps {
    ModelRecord* (*RegisterModel)() = nullptr;
    void (*InitModelSizes)() = nullptr;
    void (*InitModelSampleTimes)() = nullptr;
    void (*ModelStart)() = nullptr;
    void (*ModelOutputs)(int task) = nullptr;
    void (*ModelUpdate)(int task) = nullptr;
    void (*ModelTerminate)() = nullptr;
};

struct LoggingOps {
    // Returns null, or an error text.
    const char* (*Start)(ModelRecord* root, const char* prefix) = nullptr;
    void (*Step)(ModelRecord* root) = nullptr;
    void (*Stop)(const char* fileName, ModelRecord* root) = nullptr;
};

}  // namespace qv
