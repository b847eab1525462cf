#include "scan/core/SunTimes.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace qv::scan {
namespace {

int64_t Utc(int y, unsigned m, unsigned d, int h, int mi = 0) {
    using namespace std::chrono;
    const auto t = date::sys_days{date::year{y} / date::month{m} / date::day{d}} + hours{h} + minutes{mi};
    return duration_cast<microseconds>(t.time_since_epoch()).count();
}

double MinutesBetween(int64_t a, int64_t b) { return static_cast<double>(b - a) / 60e6; }

TEST(SunTimesTable, AgreesWithPublishedSunriseAndSunset) {
    // Published times, to the minute, converted to UTC. Source: whattime.city
    // "Sunrise and sunset on the 1st of each month" for Berlin (52.52 N,
    // 13.41 E, CEST = UTC+2) and Sydney (33.87 S, 151.21 E, AEST = UTC+10,
    // AEDT = UTC+11). A year on, the same dates move by less than a minute.
    struct Case {
        const char* where;
        double lat, lon;
        int64_t localMidnight;  // of the day, in UTC
        int64_t sunrise, sunset;
    } cases[] = {
        {"Berlin 2026-06-01", 52.52, 13.41, Utc(2026, 5, 31, 22), Utc(2026, 6, 1, 2, 51), Utc(2026, 6, 1, 19, 20)},
        {"Sydney 2026-06-01", -33.87, 151.21, Utc(2026, 5, 31, 14), Utc(2026, 5, 31, 20, 52), Utc(2026, 6, 1, 6, 55)},
        {"Sydney 2026-01-01", -33.87, 151.21, Utc(2025, 12, 31, 13), Utc(2025, 12, 31, 18, 48), Utc(2026, 1, 1, 9, 10)},
    };
    SunClock sun;
    for (const Case& c : cases) {
        const auto rise = sun.NextRising(c.lat, c.lon, c.localMidnight, kSunriseAltitude);
        const auto set = sun.LastSetting(c.lat, c.lon, c.localMidnight + Utc(1970, 1, 1, 23, 59), kSunriseAltitude);
        ASSERT_TRUE(rise && set) << c.where;
        EXPECT_NEAR(MinutesBetween(c.sunrise, *rise), 0.0, 2.0) << c.where << " sunrise";
        EXPECT_NEAR(MinutesBetween(c.sunset, *set), 0.0, 2.0) << c.where << " sunset";
    }
}

TEST(SunTimesTable, MinutesFromSunsetAndToSunrise) {
    SunClock sun;
    // 23:00 CEST in Berlin: 100 minutes after the 21:20 sunset of the table
    // above, about 350 before sunrise (04:50 on 06-02).
    const SunTimes night = sun.At(52.52, 13.41, Utc(2026, 6, 1, 21));
    ASSERT_TRUE(night.afterSunset && night.beforeSunrise);
    EXPECT_NEAR(*night.afterSunset, 100.0, 2.0);
    EXPECT_NEAR(*night.beforeSunrise, 350.0, 2.0);
    ASSERT_TRUE(night.afterCivilDusk && night.beforeCivilDawn);
    EXPECT_LT(*night.afterCivilDusk, *night.afterSunset);
    EXPECT_LT(*night.beforeCivilDawn, *night.beforeSunrise);
    EXPECT_GT(*night.afterCivilDusk, 30.0);
    // Never 18 degrees down at Berlin in June: no astronomical night.
    EXPECT_FALSE(night.afterAstronomicalDusk);
    EXPECT_FALSE(night.beforeAstronomicalDawn);

    // At noon the last sunset is the day before's.
    const SunTimes noon = sun.At(52.52, 13.41, Utc(2026, 6, 1, 11));
    ASSERT_TRUE(noon.afterSunset && noon.beforeSunrise);
    EXPECT_NEAR(*noon.afterSunset, 15 * 60 + 41, 3.0);
    EXPECT_NEAR(*noon.beforeSunrise, 15 * 60 + 50, 3.0);

    // Astronomical night in January.
    const SunTimes winter = sun.At(52.52, 13.41, Utc(2026, 1, 15, 23));
    EXPECT_TRUE(winter.afterAstronomicalDusk && winter.beforeAstronomicalDawn);
}

TEST(SunTimesTable, PolarDayAndNightAreEmpty) {
    // Tromsø (69.65 N, 18.96 E): midnight sun from about 18 May to 26 July,
    // polar night from about 26 November to 15 January (Wikipedia, "Tromsø",
    // Light and darkness). In the polar night the Sun still comes within 6
    // degrees of the horizon at noon: civil twilight goes on.
    SunClock sun;
    const SunTimes summer = sun.At(69.65, 18.96, Utc(2026, 6, 21, 22));
    EXPECT_FALSE(summer.afterSunset || summer.beforeSunrise || summer.afterCivilDusk || summer.beforeCivilDawn);
    const SunTimes winter = sun.At(69.65, 18.96, Utc(2026, 12, 21, 22));
    EXPECT_FALSE(winter.afterSunset || winter.beforeSunrise);
    EXPECT_TRUE(winter.afterCivilDusk && winter.beforeCivilDawn);
    // Early May: the Sun sets, for a short night.
    const SunTimes may = sun.At(69.65, 18.96, Utc(2026, 5, 1, 22));
    EXPECT_TRUE(may.afterSunset && may.beforeSunrise);
}

TEST(SunTimesTable, NoPlaceNoTimes) {
    SunClock sun;
    const double nan = std::nan("");
    for (auto [lat, lon] : {std::pair{91.0, 0.0}, std::pair{0.0, -180.5}, std::pair{nan, 0.0}, std::pair{0.0, nan}}) {
        const SunTimes t = sun.At(lat, lon, Utc(2026, 6, 1, 21));
        EXPECT_FALSE(t.afterSunset || t.beforeSunrise || t.afterCivilDusk || t.beforeAstronomicalDawn);
    }
    // A recorder's clock far off: no overflow, no answer.
    EXPECT_FALSE(sun.At(52.5, 13.4, INT64_MAX).afterSunset);
    EXPECT_FALSE(sun.At(52.5, 13.4, INT64_MIN).beforeSunrise);
}

}  // namespace
}  // namespace qv::scan
