#include "scan/audio/Metadata.h"
#include "scan/core/StartTime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/WaveFiles.h"

namespace qv::scan {
namespace {

std::optional<std::string> NameTime(const char* name, const char* zone = "UTC") {
    TimeZone tz;
    std::string error;
    EXPECT_TRUE(ParseTimeZone(zone, tz, &error)) << error;
    auto t = StartFromName(name, tz);
    if (!t) return std::nullopt;
    return IsoTime(*t);
}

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
        {"99991231_235959.wav", "UTC", "9999-12-31T23:59:59.000Z"},  // the last second there is
        {"99991231_235959.wav", "-01:00", nullptr},                  // past 9999 in UTC
        {"19691231_235959.wav", "UTC", nullptr},                     // before 1970
        {"00000101_000000.wav", "UTC", nullptr},
        {"99999999_999999_20260601_213015.wav", "UTC", "2026-06-01T21:30:15.000Z"},
        {"2026060121301520260601_213015999999999999999999.wav", "UTC", nullptr},  // all one digit run
    };
    for (const Case& c : cases) {
        auto got = NameTime(c.name, c.zone);
        if (c.expected == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.name << " gave " << *got;
        } else {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(*got, c.expected) << c.name << " in " << c.zone;
        }
    }
}

TEST(ScanStartTime, GuanoTimestamps) {
    TimeZone utc;
    TimeZone plus2;
    std::string error;
    ASSERT_TRUE(ParseTimeZone("+02:00", plus2, &error));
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
        // A fraction longer than microseconds is cut there; no digit run overflows.
        {"Timestamp: 2026-06-01T21:30:15.123456789012345678901234567890Z\n", &utc, "2026-06-01T21:30:15.123Z"},
        {"Timestamp: 9999-12-31T23:59:59.999+00:00\n", &utc, "9999-12-31T23:59:59.999Z"},
        {"Timestamp: 9999-12-31T23:59:59-00:01\n", &utc, nullptr},  // past 9999 in UTC
        {"Timestamp: 99999-12-31T23:59:59Z\n", &utc, nullptr},
        {"Timestamp: 2026-06-01T21:30:15+99:00\n", &utc, nullptr},
        {"Timestamp: 2026-06-01T21:30:15+0200000000000000000000\n", &utc, nullptr},
        {"Timestamp: 2026-06-01T21:30\n", &utc, nullptr},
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

TEST(ScanStartTime, TimeZoneOption) {
    struct Case {
        const char* text;
        bool ok;
        int offset;
    } cases[] = {
        {"UTC", true, 0},       {"Z", true, 0},           {"+02:00", true, 120}, {"-0530", true, -330},
        {"UTC+3", true, 180},   {"Europe/Berlin", true, 0}, {"Mars/Olympus", false, 0},
        {"../../etc/passwd", false, 0}, {"/etc/passwd", false, 0}, {"+25:00", false, 0}, {"", false, 0},
        {"America/New_York", true, 0}, {"US/Eastern", true, 0},  // a link in the database
        {"Europe/Berlin ", false, 0}, {"Europe", false, 0},        // a folder of the database
    };
    for (const Case& c : cases) {
        TimeZone tz;
        std::string error;
        EXPECT_EQ(ParseTimeZone(c.text, tz, &error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(tz.offsetMinutes, c.offset) << c.text;
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TimeZone Zone(const char* text) {
    TimeZone tz;
    std::string error;
    EXPECT_TRUE(ParseTimeZone(text, tz, &error)) << error;
    return tz;
}

// Readings where the clocks changed are read on the clock in force before the
// change, and say so; every other reading says nothing.
TEST(ScanStartTime, DaylightSavingChangesAreNamed) {
    struct Case {
        const char* zone;
        int y, mo, d, h, mi, s;
        const char* expected;
        const char* note;  // empty: none
    } cases[] = {
        // Gap: same reading on the old clock, i.e. an hour on.
        {"Europe/Berlin", 2026, 3, 29, 2, 30, 0, "2026-03-29T01:30:00.000Z",
         "2026-03-29 02:30:00 does not exist in Europe/Berlin (clocks went forward); read as 03:30:00 CEST (01:30:00 UTC)"},
        {"Europe/Berlin", 2026, 3, 29, 1, 59, 59, "2026-03-29T00:59:59.000Z", ""},
        {"Europe/Berlin", 2026, 3, 29, 3, 0, 0, "2026-03-29T01:00:00.000Z", ""},
        // Overlap: the earlier instant.
        {"Europe/Berlin", 2026, 10, 25, 2, 30, 0, "2026-10-25T00:30:00.000Z",
         "2026-10-25 02:30:00 occurs twice in Europe/Berlin (clocks went back); read as the earlier, 02:30:00 CEST (00:30:00 UTC)"},
        {"Europe/Berlin", 2026, 10, 25, 3, 0, 0, "2026-10-25T02:00:00.000Z", ""},
        {"America/New_York", 2026, 3, 8, 2, 30, 0, "2026-03-08T07:30:00.000Z",
         "2026-03-08 02:30:00 does not exist in America/New_York (clocks went forward); read as 03:30:00 EDT (07:30:00 UTC)"},
        {"America/New_York", 2026, 11, 1, 1, 30, 0, "2026-11-01T05:30:00.000Z",
         "2026-11-01 01:30:00 occurs twice in America/New_York (clocks went back); read as the earlier, 01:30:00 EDT (05:30:00 UTC)"},
        {"America/New_York", 2026, 11, 1, 2, 0, 0, "2026-11-01T07:00:00.000Z", ""},
        // A whole day skipped: the reading moves to the next date.
        {"Pacific/Apia", 2011, 12, 30, 12, 0, 0, "2011-12-30T22:00:00.000Z",
         "2011-12-30 12:00:00 does not exist in Pacific/Apia (clocks went forward); read as 2011-12-31 12:00:00 +14 (22:00:00 UTC)"},
        // Past the changes a zone file lists (2037): its closing rule goes on.
        {"Europe/Berlin", 2040, 6, 1, 12, 0, 0, "2040-06-01T10:00:00.000Z", ""},
        {"Europe/Berlin", 2040, 12, 1, 12, 0, 0, "2040-12-01T11:00:00.000Z", ""},
        {"Europe/Berlin", 2040, 3, 25, 2, 30, 0, "2040-03-25T01:30:00.000Z",
         "2040-03-25 02:30:00 does not exist in Europe/Berlin (clocks went forward); read as 03:30:00 CEST (01:30:00 UTC)"},
        {"Europe/Berlin", 9999, 10, 31, 2, 30, 0, "9999-10-31T00:30:00.000Z",
         "9999-10-31 02:30:00 occurs twice in Europe/Berlin (clocks went back); read as the earlier, 02:30:00 CEST (00:30:00 UTC)"},
        {"Australia/Sydney", 2045, 1, 15, 12, 0, 0, "2045-01-15T01:00:00.000Z", ""},  // summer in the south
        {"Australia/Sydney", 2045, 7, 15, 12, 0, 0, "2045-07-15T02:00:00.000Z", ""},
        // Fixed offsets and UTC have no changes.
        {"+01:00", 2026, 3, 29, 2, 30, 0, "2026-03-29T01:30:00.000Z", ""},
        {"-05:00", 2026, 11, 1, 1, 30, 0, "2026-11-01T06:30:00.000Z", ""},
        {"UTC", 2026, 3, 29, 2, 30, 0, "2026-03-29T02:30:00.000Z", ""},
    };
    for (const Case& c : cases) {
        std::string note = "stale";
        const auto t = CivilToUtc(c.y, c.mo, c.d, c.h, c.mi, c.s, 0, Zone(c.zone), &note);
        ASSERT_TRUE(t.has_value()) << c.zone << ' ' << c.y << '-' << c.mo << '-' << c.d;
        EXPECT_EQ(IsoTime(*t), c.expected) << c.zone;
        EXPECT_EQ(note, c.note) << c.zone;
    }
}

// The note reaches callers of the name and GUANO readers, and belongs to the
// time they took.
TEST(ScanStartTime, NotesComeWithTheTimeTaken) {
    const TimeZone berlin = Zone("Europe/Berlin");
    std::string note;
    auto t = StartFromName("SITE_20261025_023000.wav", berlin, &note);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(IsoTime(*t), "2026-10-25T00:30:00.000Z");
    EXPECT_NE(note.find("occurs twice in Europe/Berlin"), std::string::npos) << note;
    // The last time in the name is taken, and so is its (lack of a) note.
    t = StartFromName("20260329_023000_20260601_120000.wav", berlin, &note);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(IsoTime(*t), "2026-06-01T10:00:00.000Z");
    EXPECT_EQ(note, "");
    note = "stale";
    EXPECT_FALSE(StartFromName("night.wav", berlin, &note).has_value());
    EXPECT_EQ(note, "");
    t = StartFromName("20260329_023000Z.wav", berlin, &note);  // UTC has no gap
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(note, "");

    t = StartFromGuano("GUANO|Version: 1.0\nTimestamp: 2026-03-29T02:30:00.250\n", berlin, &note);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(IsoTime(*t), "2026-03-29T01:30:00.250Z");
    EXPECT_NE(note.find("does not exist in Europe/Berlin"), std::string::npos) << note;
    t = StartFromGuano("Timestamp: 2026-03-29T02:30:00+01:00\n", berlin, &note);  // its own offset
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(note, "");
}

TEST(ScanStartTime, FieldsOutOfRangeGiveNoTime) {
    constexpr int kMax = std::numeric_limits<int>::max();
    constexpr int kMin = std::numeric_limits<int>::min();
    struct Case {
        int y, mo, d, h, mi, s;
        int64_t us;
    } cases[] = {
        {10000, 1, 1, 0, 0, 0, 0}, {1969, 12, 31, 23, 59, 59, 0}, {kMax, 1, 1, 0, 0, 0, 0}, {kMin, 1, 1, 0, 0, 0, 0},
        {2026, 0, 1, 0, 0, 0, 0},  {2026, kMax, 1, 0, 0, 0, 0},    {2026, 1, 0, 0, 0, 0, 0},  {2026, 1, kMin, 0, 0, 0, 0},
        {2026, 4, 31, 0, 0, 0, 0}, {2025, 2, 29, 0, 0, 0, 0},      {2026, 1, 1, -1, 0, 0, 0}, {2026, 1, 1, kMax, 0, 0, 0},
        {2026, 1, 1, 0, kMin, 0, 0}, {2026, 1, 1, 0, 0, 61, 0},    {2026, 1, 1, 0, 0, 0, -1}, {2026, 1, 1, 0, 0, 0, 1000000},
        {2026, 1, 1, 0, 0, 0, std::numeric_limits<int64_t>::max()},
    };
    for (const TimeZone& tz : {Zone("UTC"), Zone("-14:00"), Zone("Europe/Berlin")}) {
        for (const Case& c : cases) {
            std::string note = "stale";
            EXPECT_FALSE(CivilToUtc(c.y, c.mo, c.d, c.h, c.mi, c.s, c.us, tz, &note).has_value())
                << c.y << '-' << c.mo << '-' << c.d << ' ' << c.h << ':' << c.mi << ':' << c.s << " +" << c.us;
            EXPECT_EQ(note, "");
        }
    }
    // A zone built by hand that the database does not know, or an absurd offset.
    TimeZone unknown;
    unknown.name = "Mars/Olympus";
    EXPECT_FALSE(CivilToUtc(2026, 1, 1, 0, 0, 0, 0, unknown).has_value());
    TimeZone far;
    far.offsetMinutes = kMin;
    EXPECT_FALSE(CivilToUtc(2026, 1, 1, 0, 0, 0, 0, far).has_value());
    // A leap second reads as the next minute's start, and none lands in 10000.
    EXPECT_FALSE(CivilToUtc(9999, 12, 31, 23, 59, 60, 0, Zone("UTC")).has_value());
    EXPECT_EQ(IsoTime(*CivilToUtc(2016, 12, 31, 23, 59, 60, 0, Zone("UTC"))), "2017-01-01T00:00:00.000Z");
}

TEST(ScanStartTime, TextFormsRoundToMilliseconds) {
    const int64_t t = 1780349415LL * 1000000 + 123456;  // 2026-06-01T21:30:15.123456Z
    EXPECT_EQ(IsoTime(t), "2026-06-01T21:30:15.123Z");
    EXPECT_EQ(CompactTime(t), "20260601T213015.123Z");
    EXPECT_EQ(IsoTime(t + 999000 - 123456 + 500), "2026-06-01T21:30:16.000Z");  // carries into the second
}

// Times outside the years 0000..9999 (after rounding) print as nothing, not
// as a broken text.
TEST(ScanStartTime, TextFormsOutsideTheYears0To9999AreEmpty) {
    constexpr int64_t kYear10000 = 253402300800LL * 1000000;  // 10000-01-01T00:00:00Z
    constexpr int64_t kYear0 = -62167219200LL * 1000000;      // 0000-01-01T00:00:00Z
    struct Case {
        int64_t us;
        const char* iso;
        const char* compact;
    } cases[] = {
        {kYear10000 - 501, "9999-12-31T23:59:59.999Z", "99991231T235959.999Z"},
        {kYear10000 - 500, "", ""},  // rounds into 10000
        {kYear0, "0000-01-01T00:00:00.000Z", "00000101T000000.000Z"},
        {kYear0 - 1, "", ""},
        {-1, "1970-01-01T00:00:00.000Z", "19700101T000000.000Z"},
        {-501, "1969-12-31T23:59:59.999Z", "19691231T235959.999Z"},
        {std::numeric_limits<int64_t>::max(), "", ""},
        {std::numeric_limits<int64_t>::min(), "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsoTime(c.us), c.iso) << c.us;
        EXPECT_EQ(CompactTime(c.us), c.compact) << c.us;
    }
}

// A wave file with a "guan" chunk, or a damaged form of one.
std::string GuanoWave(const std::string& text, int64_t declaredSize = -1) {
    using namespace qv::test;
    const Bytes body(text.begin(), text.end());
    const Bytes wav = Riff("WAVE", Concat({Chunk("fmt ", FmtBody(Format{})), Chunk("guan", body, declaredSize),
                                          Chunk("data", Samples16(std::vector<int16_t>(64, 0)))}));
    return std::string(wav.begin(), wav.end());
}

TEST(ScanStartTime, GuanoChunkFromFileAndMemory) {
    const std::string text = "GUANO|Version: 1.0\nTimestamp: 2026-06-01T21:30:15\n";
    const std::string wav = GuanoWave(text);
    // From memory.
    auto got = GuanoFromBytes(wav);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, text);
    // From the file, the same.
    qv::test::ScratchCwd scratch;
    qv::test::WriteText("g.wav", wav);
    got = ReadGuano((scratch.Dir() / "g.wav").string());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, text);
    EXPECT_FALSE(ReadGuano((scratch.Dir() / "missing.wav").string()).has_value());

    // No chunk, no file, cut short, a chunk claiming more than the file has.
    const std::string plain = [] {
        const qv::test::Bytes b = qv::test::Wave16(std::vector<int16_t>(64, 0));
        return std::string(b.begin(), b.end());
    }();
    EXPECT_FALSE(GuanoFromBytes(plain).has_value());
    EXPECT_FALSE(GuanoFromBytes("").has_value());
    EXPECT_FALSE(GuanoFromBytes("not a sound file at all").has_value());
    for (size_t cut = 0; cut < wav.size(); cut += 7) {
        got = GuanoFromBytes(std::string_view(wav).substr(0, cut));  // anything, but safely
        if (got) {
            EXPECT_LE(got->size(), text.size());
        }
    }
    EXPECT_FALSE(GuanoFromBytes(GuanoWave(text, 0x7ffffff0)).has_value());
}

TEST(ScanStartTime, AudioMothCommentsAndGuanoPositions) {
    struct Case {
        const char* comment;
        const char* start;  // empty: no time
    } cases[] = {
        {"Recorded at 21:30:00 01/06/2026 (UTC) by AudioMoth 24F319055FDF2B5E at medium gain", "2026-06-01T21:30:00.000Z"},
        {"Recorded at 21:30:00 01/06/2026 (UTC+1) by AudioMoth 24F3", "2026-06-01T20:30:00.000Z"},
        {"Recorded at 01:15:30 02/06/2026 (UTC-5) by AudioMoth", "2026-06-02T06:15:30.000Z"},
        {"Recorded at 21:30:00 01/06/2026 (UTC+5:30) by AudioMoth", "2026-06-01T16:00:00.000Z"},
        {"Recorded at 21:30:00 31/02/2026 (UTC) by AudioMoth", ""},   // no such day
        {"Recorded at 21:30:00 01/06/2026 (UTC+15) by AudioMoth", ""},  // no such zone
        {"Recorded at 21:30:00 01/06/2026 (GMT) by AudioMoth", ""},
        {"Recorded at 21:30 01/06/2026 (UTC)", ""},
        {"recorded with care", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        const auto t = StartFromAudioMothComment(c.comment);
        EXPECT_EQ(t ? IsoTime(*t) : std::string(), c.start) << c.comment;
    }
    struct Pos {
        const char* guano;
        bool found;
        double lat, lon;
    } positions[] = {
        {"GUANO|Version: 1.0\nLoc Position: 52.52 13.405\n", true, 52.52, 13.405},
        {"GUANO|Version: 1.0\r\nLoc Position: -33.87 151.21 \r\n", true, -33.87, 151.21},
        {"Loc Position: 95 10\n", false, 0, 0},
        {"Loc Position: 52.5\n", false, 0, 0},
        {"Loc Position: 52.5 13.4 extra\n", false, 0, 0},
        {"Timestamp: 2026-06-01T21:30:00Z\n", false, 0, 0},
    };
    for (const Pos& p : positions) {
        const auto at = PositionFromGuano(p.guano);
        ASSERT_EQ(at.has_value(), p.found) << p.guano;
        if (at) {
            EXPECT_EQ(at->latitude, p.lat);
            EXPECT_EQ(at->longitude, p.lon);
        }
    }
}

}  // namespace
}  // namespace qv::scan
