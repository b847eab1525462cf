// The phase table shared by the polyphase block types, Downsample and
// Upsample & Hold.
//
// Both take three parameters: the frame length on the one-port side, the
// factor, and one 1-based phase per port on the many-port side (the phase
// count is the phase parameter's column count). InitConditions allocates two
// arrays kept in the pointer work vector: [0] one slot per phase port that
// Outputs fills with the port's buffer, [1] the 0-based phases. Terminate
// frees both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "block/Declare.h"
#include "block/Methods.h"
#include "block/Params.h"

namespace qv::phase_table {

enum Param { kLength = 0, kFactor = 1, kPhases = 2 };

// The refusal texts of one type.
struct Texts {
    const char* count;   // the phase count does not match the phase ports
    const char* factor;  // factor below 1
    const char* frame;   // the frame does not fit the ports
    const char* phase;   // a phase outside 1..factor
};

inline int32_t PhaseCount(const BlockRecord* rec) { return TruncToInt(rec->params[kPhases].Cols()); }

// Declares the counts both types share and returns the phase count. A
// negative count (a malformed phase parameter, refused at InitConditions)
// declares no sample time and no arrays.
inline int32_t DeclareSizes(BlockRecord* rec) {
    const int32_t p = PhaseCount(rec);
    qv::DeclareSizes(rec, {.params = 3, .sampleTimes = p < 0 ? 0 : 1, .ptrWork = p < 0 ? 0 : 2});
    return p;
}

// Everything Outputs relies on for staying inside its buffers but the phases
// (Build checks those): the phase count against the `ports` phase ports, the
// factor, the type's own frame check fits(p, length, factor).
template <class Fits>
const char* Check(const BlockRecord* rec, int32_t ports, const Texts& texts, Fits&& fits) {
    const int32_t p = PhaseCount(rec);
    if (p < 0 || p != ports || p > ParamCount(rec, kPhases)) return texts.count;
    const int32_t length = ParamInt(rec, kLength);
    const int32_t factor = ParamInt(rec, kFactor);
    if (factor < 1) return texts.factor;
    if (!fits(p, length, factor)) return texts.frame;
    return nullptr;
}

template <class Slot>
void Free(BlockRecord* rec) {
    delete[] static_cast<Slot*>(rec->ptrWork[0]);
    rec->ptrWork[0] = nullptr;
    delete[] static_cast<int32_t*>(rec->ptrWork[1]);
    rec->ptrWork[1] = nullptr;
}

// Allocates both arrays for `ports` phase ports of a checked record and
// reads the phases. After a failure an array is null, so Outputs has
// nothing to run with.
template <class Slot>
void Build(BlockRecord* rec, int32_t ports, const char* phaseError) {
    auto* slots = new (std::nothrow) Slot[static_cast<size_t>(ports)];
    rec->ptrWork[0] = slots;
    if (slots == nullptr) {
        SetError(rec, "Out of memory");
        return;
    }
    auto* phase = new (std::nothrow) int32_t[static_cast<size_t>(ports)];
    rec->ptrWork[1] = phase;
    if (phase == nullptr) {
        SetError(rec, "Out of memory");
        return;
    }
    const int32_t factor = ParamInt(rec, kFactor);
    for (int32_t j = 0; j < ports; ++j) {
        const int64_t v = int64_t{RoundToInt(ParamValue(rec, kPhases, j))} - 1;
        if (v < 0 || v >= factor) {
            Free<Slot>(rec);
            SetError(rec, phaseError);
            return;
        }
        phase[j] = static_cast<int32_t>(v);
    }
}

// What Outputs runs with: the record passed its check at start and has both
// arrays.
struct Settings {
    int32_t length = 0;
    int32_t factor = 0;
};

template <class Slot>
Slot* Slots(const BlockRecord* rec) {
    return static_cast<Slot*>(rec->ptrWork[0]);
}

inline const int32_t* Phases(const BlockRecord* rec) { return static_cast<const int32_t*>(rec->ptrWork[1]); }

}  // namespace qv::phase_table
