// When a recording started: from recorder-style file names or GUANO
// metadata, as UTC microseconds since 1970.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace qv::scan {

// The zone of civil times that carry none.
struct TimeZone {
    int offsetMinutes = 0;  // fixed offset east of UTC
    std::string name;       // a zone of the system's database; empty: fixed offset
};

// "UTC", "Z", "+02:00", "-0530", "UTC+2", or a zone name such as
// "Europe/Berlin" (looked up in the system's zone database, never fetched).
bool ParseTimeZone(const std::string& text, TimeZone& tz, std::string* error);

// The named zone from the zone database (the system's; on Windows the one
// shipped beside the program); throws std::runtime_error for an unknown name.
const date::time_zone* LocateZone(const std::string& name);

// Civil date and time to UTC microseconds in the given zone. No time for a
// year outside 1970..9999, a field out of range or `micros` outside
// 0..999999.
//
// In a named zone, a reading that falls where the clocks changed is read on
// the clock in force before the change. A reading in a gap (clocks went
// forward) is what a recorder that missed the change would show: it comes
// out shifted forward by the gap. A reading in an overlap (clocks went
// back) gives the earlier of its two instants. `note`, when given, is set to
// a sentence saying which choice was made, or emptied when there was none.
std::optional<int64_t> CivilToUtc(int year, int month, int day, int hour, int minute, int second,
                                  int64_t micros, const TimeZone& tz, std::string* note = nullptr);

// A start time in a file name: YYYYMMDD, one of '_', '-', 'T', '$', then
// HHMMSS, not part of a longer run of digits, with any prefix; a 'Z' or
// "UTC" right after it means UTC, else the zone `tz` applies. The last
// such time in the name is taken. `note` as for CivilToUtc.
std::optional<int64_t> StartFromName(std::string_view fileName, const TimeZone& tz,
                                     std::string* note = nullptr);

// The Timestamp field of a GUANO text (ISO 8601, with or without zone
// designator and fraction). `note` as for CivilToUtc.
std::optional<int64_t> StartFromGuano(std::string_view guano, const TimeZone& tz,
                                      std::string* note = nullptr);

// The start time in an AudioMoth WAV comment: "Recorded at 21:30:00
// 01/06/2026 (UTC+1) by AudioMoth ..." (the zone may be "(UTC)", "(UTC-5)"
// or "(UTC+5:30)"). Nothing when the comment is not of that form.
std::optional<int64_t> StartFromAudioMothComment(std::string_view comment);

// The GUANO "Loc Position" field: latitude and longitude in degrees.
struct LatLon {
    double latitude = 0;
    double longitude = 0;
};
std::optional<LatLon> PositionFromGuano(std::string_view guano);

// 2026-06-01T21:30:15.123Z (milliseconds, rounded half up). Empty for a
// time that does not round into the years 0000..9999.
std::string IsoTime(int64_t utcMicros);
// 20260601T213015.123Z: the form used in clip names. Empty as IsoTime.
std::string CompactTime(int64_t utcMicros);

}  // namespace qv::scan
