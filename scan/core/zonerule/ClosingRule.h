// A civil reading under a zone's closing rule, the TZ-variable form a zone
// file ends with (e.g. "CET-1CEST,M3.5.0,M10.5.0/3"). Built apart from the
// rest: the date library's rule reader (ptz.h) builds as C++17 only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::scan {

struct RuleReading {
    enum Kind { kUnique, kGap, kOverlap } kind = kUnique;
    // Offsets east of UTC in seconds, and their abbreviations, in force
    // before and after the change a gap or overlap belongs to; for a unique
    // reading both are the one in force.
    int64_t offsetBefore = 0;
    int64_t offsetAfter = 0;
    std::string abbrevBefore;
    std::string abbrevAfter;
};

// No reading for a rule the reader does not take.
std::optional<RuleReading> ReadUnderRule(std::string_view rule, int64_t localSeconds);

}  // namespace qv::scan
