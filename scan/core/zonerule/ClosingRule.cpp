#include "scan/core/zonerule/ClosingRule.h"

#include <date/ptz.h>

#include <chrono>
#include <exception>

namespace qv::scan {

std::optional<RuleReading> ReadUnderRule(std::string_view rule, int64_t localSeconds) {
    try {
        const Posix::time_zone zone(rule);
        const date::local_info info = zone.get_info(date::local_seconds{std::chrono::seconds{localSeconds}});
        RuleReading r;
        r.kind = info.result == date::local_info::nonexistent ? RuleReading::kGap
                 : info.result == date::local_info::ambiguous ? RuleReading::kOverlap
                                                              : RuleReading::kUnique;
        const date::sys_info& after = r.kind == RuleReading::kUnique ? info.first : info.second;
        r.offsetBefore = info.first.offset.count();
        r.abbrevBefore = info.first.abbrev;
        r.offsetAfter = after.offset.count();
        r.abbrevAfter = after.abbrev;
        return r;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace qv::scan
