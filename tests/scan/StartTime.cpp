/*
 * Checks how a recording's start time is found and written out. ParseTimeZone reads the zone
 * option, StartFromName and StartFromGuano use that zone for times that carry none of their own,
 * and IsoTime and CompactTime print the result in UTC. Times are whole microseconds since 1970.
 * Text without a usable time gives no value instead of an error.
 */
#include "scan/StartTime.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv::scan {
namespace {

std::optional<std::string> NameTime(const char* name, const char* zone = "UTC") {
    TimeZone tz;
    std::string error;
    // EXPECT, not ASSERT: the ASSERT macros return without a value, which a function with a result
    // doesn't allow.
    EXPECT_TRUE(ParseTimeZone(zone, tz, error)) << error;
    auto t = StartFromName(name, tz);
    if (!t) return std::nullopt;
    return IsoTime(*t);
}

// A date of eight digits and a time of six must stand apart from other digits and be real calendar
// values. For a named zone the offset follows the date: 21:30:15 in Berlin is 19:30:15 UTC in June
// but 20:30:15 in January.
TEST(ScanStartTime, RecorderFileNames) {
    struct Case {
        const char* name;
        const char* zone;
        const char* expected;  // null: no time
    } cases[] = {
        {"20260601_213015.WAV", "UTC", "2026-06-01T21:30:15.000Z"},          // plain, upper-case extension
        {"SITE4_20260601_213015.wav", "UTC", "2026-06-01T21:30:15.000Z"},    // prefix
        {"S4A01234_20260601_213015.wav", "+02:00", "2026-06-01T19:30:15.000Z"},  // zone from the option
        {"20260601_213015Z.wav", "+02:00", "2026-06-01T21:30:15.000Z"},      // Z wins over the option
        {"20260601_213015UTC.flac", "-05:00", "2026-06-01T21:30:15.000Z"},   // so does UTC
        {"20260601_213015utc.flac", "-05:00", "2026-06-01T21:30:15.000Z"},
        {"ARU1-20260601-213015.wav", "UTC", "2026-06-01T21:30:15.000Z"},
        {"X$20260601$213015.wav", "UTC", "2026-06-01T21:30:15.000Z"},
        {"20260601T213015.wav", "UTC", "2026-06-01T21:30:15.000Z"},
        {"20260101_003000.wav", "+01:00", "2025-12-31T23:30:00.000Z"},       // across a year
        {"20260601_213015.wav", "Europe/Berlin", "2026-06-01T19:30:15.000Z"},  // summer time
        {"20260115_213015.wav", "Europe/Berlin", "2026-01-15T20:30:15.000Z"},
        {"night.wav", "UTC", nullptr},
        {"120260601_213015.wav", "UTC", nullptr},   // part of a longer number
        {"20260601_2130151.wav", "UTC", nullptr},
        {"20261301_213015.wav", "UTC", nullptr},    // month 13
        {"20260230_213015.wav", "UTC", nullptr},    // 30 February
        {"20260601_246015.wav", "UTC", nullptr},    // hour 24
        {"20240229_000000.wav", "UTC", "2024-02-29T00:00:00.000Z"},  // leap day
    };
    for (const Case& c : cases) {
        auto got = NameTime(c.name, c.zone);
        if (c.expected == nullptr) {
            // The message is evaluated only when the check fails, and then there is a value to
            // read.
            EXPECT_FALSE(got.has_value()) << c.name << " gave " << *got;
        } else {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(*got, c.expected) << c.name << " in " << c.zone;
        }
    }
}

// An offset or Z in the timestamp beats the option: 21:30:15.250 at -04:00 is 01:30:15.250 UTC the
// next day, whatever the zone given. The GUANO header line isn't required, and a space may replace
// the T.
TEST(ScanStartTime, GuanoTimestamps) {
    TimeZone utc;
    TimeZone plus2;
    std::string error;
    ASSERT_TRUE(ParseTimeZone("+02:00", plus2, error));
    struct Case {
        const char* text;
        const TimeZone* tz;
        const char* expected;
    } cases[] = {
        {"GUANO|Version: 1.0\nTimestamp: 2026-06-01T21:30:15\n", &utc, "2026-06-01T21:30:15.000Z"},
        {"GUANO|Version: 1.0\nTimestamp: 2026-06-01T21:30:15\n", &plus2, "2026-06-01T19:30:15.000Z"},
        {"GUANO|Version: 1.0\r\nTimestamp: 2026-06-01T21:30:15.250-04:00\r\n", &plus2, "2026-06-02T01:30:15.250Z"},
        {"Make: X\nTimestamp: 2026-06-01 21:30:15Z\n", &plus2, "2026-06-01T21:30:15.000Z"},
        {"GUANO|Version: 1.0\nTimestamp: yesterday\n", &utc, nullptr},
        {"GUANO|Version: 1.0\nLength: 3.0\n", &utc, nullptr},
    };
    for (const Case& c : cases) {
        auto t = StartFromGuano(c.text, *c.tz);
        if (c.expected == nullptr) {
            EXPECT_FALSE(t.has_value()) << c.text;
        } else {
            ASSERT_TRUE(t.has_value()) << c.text;
            EXPECT_EQ(IsoTime(*t), c.expected);
        }
    }
}

// Offsets are signed minutes, positive east of UTC: "-0530" is -(5 * 60 + 30) = -330. A named zone
// reports 0 here, as its offset depends on the date. Names that are absolute or climb with ".."
// are refused like unknown ones.
TEST(ScanStartTime, TimeZoneOption) {
    struct Case {
        const char* text;
        bool ok;
        int offset;
    } cases[] = {
        {"UTC", true, 0},       {"Z", true, 0},           {"+02:00", true, 120}, {"-0530", true, -330},
        {"UTC+3", true, 180},   {"Europe/Berlin", true, 0}, {"Mars/Olympus", false, 0},
        {"../../etc/passwd", false, 0}, {"/etc/passwd", false, 0}, {"+25:00", false, 0}, {"", false, 0},
    };
    for (const Case& c : cases) {
        TimeZone tz;
        std::string error;
        EXPECT_EQ(ParseTimeZone(c.text, tz, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(tz.offsetMinutes, c.offset) << c.text;
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(ScanStartTime, TextFormsRoundToMilliseconds) {
    const int64_t t = 1780349415LL * 1000000 + 123456;  // 2026-06-01T21:30:15.123456Z
    EXPECT_EQ(IsoTime(t), "2026-06-01T21:30:15.123Z");
    EXPECT_EQ(CompactTime(t), "20260601T213015.123Z");
    // The sum ends in 15.999500 s, exactly half a millisecond, which rounds up to the next second.
    EXPECT_EQ(IsoTime(t + 999000 - 123456 + 500), "2026-06-01T21:30:16.000Z");  // carries into the second
}

}  // namespace
}  // namespace qv::scan
