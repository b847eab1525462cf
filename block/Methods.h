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

// Registration of one record: the type installs its slots, then the block
// declares its sizes and sample time.
using RegisterFn = void (*)(BlockRecord* rec);

inline void RegisterBlock(BlockRecord* rec, RegisterFn reg) {
    reg(rec);
    if (rec->methods.InitSizes) rec->methods.InitSizes(rec);
    if (rec->methods.InitSampleTimes) rec->methods.InitSampleTimes(rec);
}

}  // namespace qv
