// When a recording started: from recorder-style file names or GUANO
// metadata, as UTC microseconds since 1970.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::scan {

// The zone of civil times that carry none.
struct TimeZone {
    int offsetMinutes = 0;  // fixed offset east of UTC
    std::string name;       // a zone of the system's database; empty: fixed offset
};

// "UTC", "Z", "+02:00", "-0530", "UTC+2", or a zone name such as
// "Europe/Berlin" (checked against the system's zone database).
bool ParseTimeZone(const std::string& text, TimeZone& tz, std::string& error);

// Civil date and time to UTC microseconds in the given zone.
std::optional<int64_t> CivilToUtc(int year, int month, int day, int hour, int minute, int second,
                                  int64_t micros, const TimeZone& tz);

// A start time in a file name: YYYYMMDD, one of '_', '-', 'T', '$', then
// HHMMSS, not part of a longer run of digits, with any prefix; a 'Z' or
// "UTC" right after it means UTC, else the zone `tz` applies. The last
// such time in the name is taken.
std::optional<int64_t> StartFromName(std::string_view fileName, const TimeZone& tz);

// The Timestamp field of a GUANO text (ISO 8601, with or without zone
// designator and fraction).
std::optional<int64_t> StartFromGuano(std::string_view guano, const TimeZone& tz);

// The GUANO text of a file ("guan" chunk), if any.
std::optional<std::string> ReadGuano(const std::string& path);

// 2026-06-01T21:30:15.123Z (milliseconds, rounded).
std::string IsoTime(int64_t utcMicros);
// 20260601T213015.123Z: the form used in clip names.
std::string CompactTime(int64_t utcMicros);

}  // namespace qv::scan
