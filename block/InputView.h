// Reading a block's inputs. Every input element has a pointer of its own, so
// any wiring can be bound; the model's binding makes them point at
// consecutive doubles, and then a block may read from the first pointer on
// instead. Whether an input is contiguous is found once, after the records
// are bound (FindContiguousInputs); whoever rebinds the pointers afterwards
// clears or refinds it.
#pragma once

#include <cstdint>

#include "block/BlockRecord.h"

namespace qv {

// First of `width` pointers when each points just past the one before, else
// null.
inline const double* ContiguousBase(const double* const* p, int64_t width) {
    if (p == nullptr || width < 1 || p[0] == nullptr) return nullptr;
    for (int64_t i = 1; i < width; ++i) {
        if (p[i] != p[0] + i) return nullptr;
    }
    return p[0];
}

// Marks the contiguous inputs of a bound record: its level-2 ports, or its
// level-1 input vector.
inline void FindContiguousInputs(BlockRecord* rec) {
    if (rec->level == 1) {
        rec->inputBase = ContiguousBase(rec->inputPtrs, rec->inputCount);
        return;
    }
    if (rec->inputPorts == nullptr) return;
    for (int32_t i = 0; i < rec->inputCount; ++i) {
        InputPort& p = rec->inputPorts[i];
        p.contiguous = ContiguousBase(p.signals, p.width);
    }
}

// The two ways of reading element i, for kernels written once for both.
struct PointerInput {
    const double* const* p;
    double operator[](int64_t i) const { return *p[i]; }
};
struct DirectInput {
    const double* p;
    double operator[](int64_t i) const { return p[i]; }
};

// Calls fn(reader) with the direct reader when the port is contiguous.
template <class Fn>
inline decltype(auto) WithInput(const InputPort& port, Fn&& fn) {
    if (port.contiguous != nullptr) return fn(DirectInput{port.contiguous});
    return fn(PointerInput{port.signals});
}

// The same for a level-1 input vector.
template <class Fn>
inline decltype(auto) WithInput(const double* base, const double* const* u, Fn&& fn) {
    if (base != nullptr) return fn(DirectInput{base});
    return fn(PointerInput{u});
}

}  // namespace qv
