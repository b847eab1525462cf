// Helpers for the tests of the frame-shaping and pulse block types.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "block/BlockRecord.h"
#include "block/Methods.h"

namespace qv::test {

// Names of the slots a type installs, in slot order, for a compact check of
// the slot table. Level-1 forms are named with an "L1" suffix.
inline std::string InstalledSlots(RegisterFn reg) {
    BlockRecord r;
    reg(&r);
    const BlockMethods& m = r.methods;
    std::string s;
    auto add = [&s](bool present, const char* name) {
        if (!present) return;
        if (!s.empty()) s += ' ';
        s += name;
    };
    add(m.InitSizes != nullptr, "InitSizes");
    add(m.InitSampleTimes != nullptr, "InitSampleTimes");
    add(m.InitConditions != nullptr, "InitConditions");
    add(m.InitConditionsL1 != nullptr, "InitConditionsL1");
    add(m.Start != nullptr, "Start");
    add(m.Outputs != nullptr, "Outputs");
    add(m.OutputsL1 != nullptr, "OutputsL1");
    add(m.Update != nullptr, "Update");
    add(m.UpdateL1 != nullptr, "UpdateL1");
    add(m.Derivatives != nullptr, "Derivatives");
    add(m.DerivativesL1 != nullptr, "DerivativesL1");
    add(m.Terminate != nullptr, "Terminate");
    if (r.level == 1) s += " (level 1)";
    return s;
}

// Index of the first element where got and want differ (NaN equals NaN), or
// -1; a length difference counts as a mismatch at the shorter length.
inline long FirstMismatch(const std::vector<double>& got, const std::vector<double>& want) {
    const size_t n = got.size() < want.size() ? got.size() : want.size();
    for (size_t i = 0; i < n; ++i) {
        const bool same = got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i]));
        if (!same) return static_cast<long>(i);
    }
    return got.size() == want.size() ? -1 : static_cast<long>(n);
}

}  // namespace qv::test
