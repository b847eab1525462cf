// Calling the slots of a record in whichever form its type uses. An empty
// slot is skipped.
#pragma once

#include "block/BlockRecord.h"

namespace qv {

inline void CallInitConditions(BlockRecord* rec) {
    if (rec->level == 1) {
        if (rec->methods.InitConditionsL1) rec->methods.InitConditionsL1(rec->stateBuf, rec);
    } else if (rec->methods.InitConditions) {
        rec->methods.InitConditions(rec);
    }
}

inline void CallStart(BlockRecord* rec) {
    if (rec->methods.Start) rec->methods.Start(rec);
}

inline void CallOutputs(BlockRecord* rec, int task) {
    if (rec->level == 1) {
        if (rec->methods.OutputsL1)
            rec->methods.OutputsL1(rec->outputBuf, rec->stateBuf, rec->inputPtrs, rec, task);
    } else if (rec->methods.Outputs) {
        rec->methods.Outputs(rec, task);
    }
}

inline void CallUpdate(BlockRecord* rec, int task) {
    if (rec->level == 1) {
        if (rec->methods.UpdateL1) rec->methods.UpdateL1(rec->stateBuf, rec->inputPtrs, rec, task);
    } else if (rec->methods.Update) {
        rec->methods.Update(rec, task);
    }
}

inline void CallTerminate(BlockRecord* rec) {
    if (rec->methods.Terminate) rec->methods.Terminate(rec);
}

// Slots a type installs as "empty": present, and doing nothing.
inline void EmptyMethod(BlockRecord* /*rec*/) {}
inline void EmptyTaskMethod(BlockRecord* /*rec*/, int /*task*/) {}
inline void EmptyInitConditionsL1(double* /*state*/, BlockRecord* /*rec*/) {}
inline void EmptyUpdateL1(double* /*state*/, const double* const* /*u*/, BlockRecord* /*rec*/, int /*task*/) {}
inline void EmptyDerivativesL1(double* /*dx*/, double* /*state*/, const double* const* /*u*/, BlockRecord* /*rec*/,
                               int /*task*/) {}

// For method bodies: stores `why` as the run's error when there is one and
// says so, so that `if (Refused(rec, Check(rec))) return;` ends the call.
inline bool Refused(BlockRecord* rec, const char* why) {
    if (why == nullptr) return false;
    SetError(rec, why);
    return true;
}

// Registration of one record: the type installs its slots, then the block
// declares its sizes and sample time.
using RegisterFn = void (*)(BlockRecord* rec);

inline void RegisterBlock(BlockRecord* rec, RegisterFn reg) {
    reg(rec);
    if (rec->methods.InitSizes) rec->methods.InitSizes(rec);
    if (rec->methods.InitSampleTimes) rec->methods.InitSampleTimes(rec);
}

}  // namespace qv
