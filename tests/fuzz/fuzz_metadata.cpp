// libFuzzer target for what a recording says about itself: its GUANO chunk,
// the Timestamp in it, a start time in its name, and the zone a user gives.
// The input's first byte chooses the reader (byte % 5) and the zone of times
// that carry none (byte / 5 % 5); the rest is the reader's input.
//
// Run for a bounded time from the source root, with a scratch directory
// first (libFuzzer adds new inputs to the first directory it is given, and
// the seeds must stay as they are):
//   w=$(mktemp -d); build-fuzz/fuzz_metadata -max_total_time=30 \
//       -max_len=4096 -artifact_prefix=$w/ $w tests/fuzz/corpus_metadata
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "scan/audio/Metadata.h"
#include "scan/core/StartTime.h"

namespace {

using namespace qv::scan;

const TimeZone& ZoneNumber(unsigned i) {
    static const TimeZone* zones = [] {
        static TimeZone z[5];
        const char* names[5] = {"UTC", "+05:45", "Europe/Berlin", "America/New_York", "Australia/Sydney"};
        std::string error;
        for (int k = 0; k < 5; ++k) {
            if (!ParseTimeZone(names[k], z[k], &error)) __builtin_trap();
        }
        return z;
    }();
    return zones[i % 5];
}

// Whatever time a reader gives prints in full; a note comes only from a
// named zone.
void Check(const std::optional<int64_t>& t, const std::string& note, const TimeZone& tz) {
    if (t) {
        if (IsoTime(*t).size() != 24 || CompactTime(*t).size() != 20) __builtin_trap();
    }
    if (!note.empty() && (tz.name.empty() || !t)) __builtin_trap();
}

void CheckText(int64_t us) {
    const std::string iso = IsoTime(us);
    const std::string compact = CompactTime(us);
    if (iso.empty() != compact.empty()) __builtin_trap();
    if (!iso.empty() && (iso.size() != 24 || compact.size() != 20)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const TimeZone& tz = ZoneNumber(data[0] / 5u);
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string note;
    switch (data[0] % 5) {
        case 0: {  // a sound file, its GUANO chunk, the Timestamp in that
            if (auto guano = GuanoFromBytes(in)) {
                const auto t = StartFromGuano(*guano, tz, &note);
                Check(t, note, tz);
            }
            break;
        }
        case 1: {  // GUANO text
            const auto t = StartFromGuano(in, tz, &note);
            Check(t, note, tz);
            break;
        }
        case 2: {  // a file name
            const auto t = StartFromName(in, tz, &note);
            Check(t, note, tz);
            break;
        }
        case 3: {  // a zone option, then readings in it around a change and past 2037
            TimeZone given;
            std::string error;
            if (ParseTimeZone(std::string(in), given, &error)) {
                for (int year : {2026, 2041}) {
                    for (int month : {3, 10}) {
                        const auto t = CivilToUtc(year, month, 29, 2, 30, 0, 0, given, &note);
                        Check(t, note, given);
                    }
                }
            } else if (error.empty()) {
                __builtin_trap();
            }
            break;
        }
        default: {  // civil fields and microsecond counts as they come
            int32_t f[6] = {};
            int64_t us = 0;
            std::memcpy(f, in.data(), std::min(in.size(), sizeof f));
            if (in.size() > sizeof f) std::memcpy(&us, in.data() + sizeof f, std::min(in.size() - sizeof f, sizeof us));
            const auto t = CivilToUtc(f[0], f[1], f[2], f[3], f[4], f[5], us, tz, &note);
            Check(t, note, tz);
            CheckText(us);
            CheckText(static_cast<int64_t>(static_cast<uint64_t>(f[0]) << 32 | static_cast<uint32_t>(f[1])));
            break;
        }
    }
    return 0;
}
