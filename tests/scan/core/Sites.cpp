#include "scan/core/Sites.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qv::scan {
namespace {

constexpr const char* kHeader = "folder,site,timezone,latitude,longitude\n";

TEST(SitesFile, ReadsRowsAsWritten) {
    const std::string text =
        "\xEF\xBB\xBF"
        "Folder, Site ,TimeZone,Latitude,Longitude\r\n"
        "north/A1,Moor A,Europe/Berlin,52.52,13.41\r\n"
        "\r\n"
        "\"south/B, wet\",\"B \"\"east\"\"\",+01:00,-33.87,+151.21\r\n"
        "./west/,,,,\r\n"
        "\"multi\nline\",C,UTC-0530,,\n"
        "east/*,,America/New_York,40.7,-74";
    SiteTable t;
    std::string error;
    ASSERT_TRUE(ParseSitesFile(text, t, &error)) << error;
    ASSERT_EQ(t.rows.size(), 5u);

    EXPECT_EQ(t.rows[0].line, 2);
    EXPECT_EQ(t.rows[0].folder, "north/A1");
    EXPECT_EQ(t.rows[0].site, "Moor A");
    ASSERT_TRUE(t.rows[0].zone);
    EXPECT_EQ(t.rows[0].zone->text, "Europe/Berlin");
    EXPECT_NE(t.rows[0].zone->zone, nullptr);
    ASSERT_TRUE(t.rows[0].position);
    EXPECT_DOUBLE_EQ(t.rows[0].position->latitude, 52.52);
    EXPECT_DOUBLE_EQ(t.rows[0].position->longitude, 13.41);

    EXPECT_EQ(t.rows[1].line, 4);
    EXPECT_EQ(t.rows[1].folder, "south/B, wet");
    EXPECT_EQ(t.rows[1].site, "B \"east\"");
    EXPECT_EQ(t.rows[1].zone->offsetMinutes, 60);
    EXPECT_DOUBLE_EQ(t.rows[1].position->longitude, 151.21);

    EXPECT_EQ(t.rows[2].folder, "west");
    EXPECT_EQ(t.rows[2].site, "");
    EXPECT_FALSE(t.rows[2].zone);
    EXPECT_FALSE(t.rows[2].position);

    EXPECT_EQ(t.rows[3].folder, "multi\nline");
    EXPECT_EQ(t.rows[3].zone->offsetMinutes, -330);
    EXPECT_EQ(t.rows[4].line, 8);  // the quoted line end counts
}

TEST(SitesFile, RefusesBadInputNamingTheLine) {
    struct Case {
        std::string text;
        const char* wanted;  // in the message
    } cases[] = {
        {"", "line 1: the header"},
        {"folder,site,timezone,lat,lon\n", "line 1: the header"},
        {"site,folder,timezone,latitude,longitude\n", "line 1: the header"},
        {std::string(kHeader) + "a,b,UTC,1\n", "line 2: 5 cells expected, found 4"},
        {std::string(kHeader) + "a,b,UTC,1,2,3\n", "line 2: 5 cells expected, found 6"},
        {std::string(kHeader) + "a,b,,91,0\n", "line 2: latitude \"91\""},
        {std::string(kHeader) + "a,b,,-90.5,0\n", "line 2: latitude"},
        {std::string(kHeader) + "a,b,,abc,0\n", "line 2: latitude"},
        {std::string(kHeader) + "a,b,,nan,0\n", "line 2: latitude"},
        {std::string(kHeader) + "a,b,,1e400,0\n", "line 2: latitude"},
        {std::string(kHeader) + "a,b,,52.5x,0\n", "line 2: latitude"},
        {std::string(kHeader) + "a,b,,52,180.01\n", "line 2: longitude"},
        {std::string(kHeader) + "a,b,,52,\n", "line 2: latitude and longitude go together"},
        {std::string(kHeader) + "a,b,Europe/Berlinn,,\n", "line 2: unknown time zone \"Europe/Berlinn\""},
        {std::string(kHeader) + "a,b,+25:00,,\n", "line 2: not a UTC offset"},
        {std::string(kHeader) + ",b,UTC,,\n", "line 2: no folder given"},
        {std::string(kHeader) + "a,b,,,\n./a/,c,,,\n", "line 3: folder \"a\" is given on line 2 already"},
        {std::string(kHeader) + "a,S,Europe/Berlin,,\nb,S,UTC,,\n", "line 3: site \"S\" has time zone"},
        {std::string(kHeader) + "\"a,b,,,\n", "line 2: a quote is not closed"},
        {std::string(kHeader) + "\"a\"x,b,,,\n", "line 2: text after a closing quote"},
        {std::string(kHeader) + std::string("a\0b,c,,,\n", 9), "line 2: a cell holds a NUL byte"},
    };
    for (const Case& c : cases) {
        SiteTable t;
        std::string error;
        EXPECT_FALSE(ParseSitesFile(c.text, t, &error)) << c.text;
        EXPECT_NE(error.find(c.wanted), std::string::npos) << c.text << " -> " << error;
    }
}

TEST(SitesFile, SameZoneTwiceForOneSiteIsFine) {
    SiteTable t;
    std::string error;
    EXPECT_TRUE(ParseSitesFile(std::string(kHeader) + "a,S,Europe/Berlin,,\nb,S,Europe/Berlin,,\nc,S,,,\n", t, &error))
        << error;
}

TEST(SitesFile, AnyBytesAreSafe) {
    // Mangled copies of a good file, and bytes at random: parsed or refused,
    // never read past (the sanitizer build watches).
    const std::string good = std::string(kHeader) + "\"a,\"\"x\",S,Europe/Berlin,52.5,13.4\r\nb/*,T,-03:30,,\n";
    uint64_t state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state >> 33);
    };
    for (int i = 0; i < 3000; ++i) {
        std::string text = good;
        if (i % 3 == 0) {
            text.resize(next() % 64);
            for (char& c : text) c = static_cast<char>(next() & 0xff);
        } else {
            for (int k = 0; k < 1 + i % 4; ++k) text[next() % text.size()] = "\",\r\n\0x*/+-9"[next() % 12];
            text.resize(next() % (text.size() + 1));
        }
        SiteTable t;
        std::string error;
        if (!ParseSitesFile(text, t, &error)) {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(SitesZone, OffsetsAndNames) {
    struct Case {
        const char* text;
        bool ok;
        int minutes;
    } cases[] = {
        {"UTC", true, 0},         {"Z", true, 0},         {"+02:00", true, 120}, {"-0530", true, -330},
        {"+2", true, 120},        {"UTC+2", true, 120},   {"UTC-03:30", true, -210}, {"+14:00", true, 840},
        {"+14:01", false, 0},     {"+2:3", false, 0},     {"+123", false, 0},     {"++02", false, 0},
        {"", false, 0},           {"Mars/Olympus", false, 0},
    };
    for (const Case& c : cases) {
        SiteZone z;
        std::string error;
        EXPECT_EQ(ParseSiteZone(c.text, z, &error), c.ok) << c.text << ": " << error;
        if (c.ok) {
            EXPECT_EQ(z.zone, nullptr) << c.text;
            EXPECT_EQ(z.offsetMinutes, c.minutes) << c.text;
        }
    }
}

TEST(SitesZone, NamedZonesFollowSummerTime) {
    SiteZone berlin;
    ASSERT_TRUE(ParseSiteZone("Europe/Berlin", berlin, nullptr));
    const int64_t summer = 1780351200;  // 2026-06-01T22:00:00Z
    const int64_t winter = 1768514400;  // 2026-01-15T22:00:00Z
    EXPECT_EQ(UtcOffsetSeconds(berlin, summer), 7200);
    EXPECT_EQ(UtcOffsetSeconds(berlin, winter), 3600);
    // Local noon of 2026-03-29 (clocks go forward that night) and of
    // 2026-10-25 (back): 10:00Z and 11:00Z.
    EXPECT_EQ(LocalNoonUtc(berlin, 20541), 1774778400);
    EXPECT_EQ(LocalNoonUtc(berlin, 20751), 1792926000);
    SiteZone fixed;
    ASSERT_TRUE(ParseSiteZone("-05:00", fixed, nullptr));
    EXPECT_EQ(UtcOffsetSeconds(fixed, summer), -18000);
    EXPECT_EQ(LocalNoonUtc(fixed, 20541), 1774803600);  // 17:00Z
}

TEST(SitesResolve, FolderOrItsFirstLevels) {
    const SiteTable none;
    struct Case {
        const char* path;
        int depth;
        const char* site;
    } cases[] = {
        {"north/A1/card2", 0, "north/A1/card2"},
        {"north/A1/card2", 1, "north"},
        {"north/A1/card2", 2, "north/A1"},
        {"north/A1/card2", 3, "north/A1/card2"},
        {"north/A1/card2", 9, "north/A1/card2"},
        {"A1", 2, "A1"},
        {"", 0, "."},
        {"", 1, "."},
    };
    for (const Case& c : cases) {
        const SiteInfo info = ResolveSite(none, c.path, c.depth);
        EXPECT_EQ(info.site, c.site) << c.path << " depth " << c.depth;
        EXPECT_EQ(info.row, 0);
    }
}

TEST(SitesResolve, FirstMatchingRowWins) {
    SiteTable t;
    std::string error;
    ASSERT_TRUE(ParseSitesFile(std::string(kHeader) +
                                   "north/A1,Moor,Europe/Berlin,52.5,13.4\n"  // line 2
                                   "north/*,,Europe/Berlin,,\n"               // line 3: glob, no name
                                   "north,North,UTC,,\n"                      // line 4: parent folder
                                   "s?uth/[AB]*,South,Australia/Sydney,-33.9,151.2\n",
                               t, &error))
        << error;
    struct Case {
        const char* path;
        int depth;
        const char* site;
        int row;
    } cases[] = {
        {"north/A1", 0, "Moor", 2},
        {"north/A1/card2", 0, "Moor", 2},      // below a named folder
        {"north/A2", 0, "north/A2", 3},        // the glob gives the zone, the site keeps its name
        {"north/A2/card1", 1, "north", 3},     // ... as --site-depth names it
        {"north", 0, "North", 4},              // '*' matches no empty folder
        {"south/B7/x", 0, "South", 5},
        {"south/C7", 0, "south/C7", 0},
        {"northern/A1", 0, "northern/A1", 0},  // a name is not a prefix of another
        {"", 0, ".", 0},
    };
    for (const Case& c : cases) {
        const SiteInfo info = ResolveSite(t, c.path, c.depth);
        EXPECT_EQ(info.site, c.site) << c.path;
        EXPECT_EQ(info.row, c.row) << c.path;
    }
    const SiteInfo moor = ResolveSite(t, "north/A1", 0);
    ASSERT_TRUE(moor.zone && moor.position);
    EXPECT_EQ(moor.zone->text, "Europe/Berlin");
    EXPECT_DOUBLE_EQ(moor.position->latitude, 52.5);
    EXPECT_FALSE(ResolveSite(t, "north/A2", 0).position);
}

TEST(SitesResolve, SitePathOfARecording) {
    EXPECT_EQ(SitePathOf("north/A1/20260601_213015", "/data/in/north/A1/20260601_213015.wav"), "north/A1");
    // Directly in its input (or given as a file): the folder holding it.
    EXPECT_EQ(SitePathOf("20260601_213015", "/data/in/moor/20260601_213015.wav"), "moor");
    EXPECT_EQ(SitePathOf("x", "/x.wav"), "");
    EXPECT_EQ(SitePathOf("x", "x.wav"), "");
}

}  // namespace
}  // namespace qv::scan
