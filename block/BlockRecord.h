// Block instance record, method slots and the model-wide run record.
//
// Every block instance of the diagram is described by one BlockRecord; the
// model as a whole by a record of the same type (the root), which also lists
// the block records and holds the run's one errorStatus. Records never own
// their storage: the model binds them to slices of its stores.
#pragma once

#include <cstdint>

namespace qv {

struct BlockRecord;
using ModelRecord = BlockRecord;

// One parameter as kept in the parameter store: row count, column count,
// then rows x cols values in column-major order.
struct ParamMatrix {
    const double* raw = nullptr;  // raw[0] rows, raw[1] cols, raw + 2 values

    double Rows() const { return raw[0]; }
    double Cols() const { return raw[1]; }
    const double* Values() const { return raw + 2; }
};

struct InputPort {
    int32_t width = 0;
    int32_t directFeedthrough = 0;
    const double* const* signals = nullptr;  // one pointer per element
    // signals[i] == contiguous + i for every element, when the model found
    // it so at start (block/InputView.h); null means read through signals.
    const double* contiguous = nullptr;
};

struct OutputPort {
    int32_t width = 0;
    double* signal = nullptr;  // width contiguous doubles
};

// The eight method slots. Level-2 types use the record forms; level-1 types
// (FFT(u), IFFT, Zero Pad) take their buffers explicitly. An empty slot is
// null and never called.
struct BlockMethods {
    void (*InitSizes)(BlockRecord* rec) = nullptr;
    void (*InitSampleTimes)(BlockRecord* rec) = nullptr;

    void (*InitConditions)(BlockRecord* rec) = nullptr;
    void (*Start)(BlockRecord* rec) = nullptr;
    void (*Outputs)(BlockRecord* rec, int task) = nullptr;
    void (*Update)(BlockRecord* rec, int task) = nullptr;
    void (*Derivatives)(BlockRecord* rec) = nullptr;
    void (*Terminate)(BlockRecord* rec) = nullptr;

    // Level-1 forms of the slots whose arguments differ.
    void (*InitConditionsL1)(double* state, BlockRecord* rec) = nullptr;
    void (*OutputsL1)(double* y, double* state, const double* const* u, BlockRecord* rec,
                      int task) = nullptr;
    void (*UpdateL1)(double* state, const double* const* u, BlockRecord* rec, int task) = nullptr;
    void (*DerivativesL1)(double* dx, double* state, const double* const* u, BlockRecord* rec,
                          int task) = nullptr;
};

// Model-wide run record, one instance shared by every record.
struct ModelInfo {
    double* rateTime = nullptr;   // one per rate
    int32_t* sampleHit = nullptr; // one per rate
    double startTime = 0.0;
    double finalTime = 0.0;  // 0: no limit
    void* timingEngine = nullptr;
    int32_t majorStep = 0;
    int32_t stopRequested = 0;
    const char* solverName = "";
    double nextBaseTime = 0.0;
    double stepSize = 0.0;

    // Output logging settings; an empty name means the kind is not logged.
    const char* logTimeName = "";
    const char* logStateName = "";
    const char* logOutputNames = "";
    const int32_t* logOutputWidths = nullptr;
    const char* logFinalStateName = "";
    int32_t logMaxRows = 0;
    int32_t logDecimation = 1;
    void* logInfo = nullptr;
};

// What a block type read from its parameters and checked at start, kept for
// the calls after (block/Params.h: KeepSettings); nothing until then.
struct BlockSettings {
    alignas(8) unsigned char bytes[96] = {};
    bool kept = false;
};

struct BlockRecord {
    const char* name = nullptr;
    const char* path = nullptr;
    BlockRecord* parent = nullptr;
    BlockRecord* root = nullptr;
    const char* errorStatus = nullptr;  // root only

    int32_t level = 2;  // calling form: 1 or 2

    // Sizes declared by InitSizes (the root's by InitModelSizes).
    int32_t contStateCount = 0;
    int32_t discStateCount = 0;
    int32_t outputCount = 0;  // level 2: ports; level 1: output width
    int32_t inputCount = 0;   // level 2: ports; level 1: input width
    int32_t directFeedthrough = 0;
    int32_t sampleTimeCount = 0;
    int32_t paramCountExpected = 0;
    int32_t intWorkCount = 0;
    int32_t realWorkCount = 0;
    int32_t ptrWorkCount = 0;
    int32_t modeCount = 0;
    int32_t childCount = 0;

    InputPort* inputPorts = nullptr;    // level 2
    OutputPort* outputPorts = nullptr;  // level 2
    int32_t paramCount = 0;
    const ParamMatrix* params = nullptr;
    const double* const* inputPtrs = nullptr;  // level 1
    double* outputBuf = nullptr;               // level 1 and root
    double* stateBuf = nullptr;                // level 1 and root
    double* discState = nullptr;               // level 2 and root
    int32_t* intWork = nullptr;
    double* realWork = nullptr;
    void** ptrWork = nullptr;
    int32_t* modeVector = nullptr;  // root only
    ModelInfo* modelInfo = nullptr;

    double* samplePeriods = nullptr;
    double* sampleOffsets = nullptr;
    int32_t* rateIndex = nullptr;

    BlockMethods methods;
    BlockRecord** childRecords = nullptr;  // root only

    // Level 1: inputPtrs[i] == inputBase + i for every element, when the
    // model found it so at start; null means read through inputPtrs.
    const double* inputBase = nullptr;

    BlockSettings settings;
};

// Store a constant failure text in the root; the executive reports it.
inline void SetError(BlockRecord* rec, const char* text) { rec->root->errorStatus = text; }

inline bool IsMajorStep(const BlockRecord* rec) { return rec->modelInfo->majorStep == 1; }

}  // namespace qv
