#include "scan/core/SunTimes.h"

#include <libnova/precession.h>
#include <libnova/solar.h>
#include <libnova/transform.h>

#include <cmath>

namespace qv::scan {

namespace {

constexpr int64_t kMicrosPerHour = int64_t{3600} * 1000000;
constexpr double kJulianDay1970 = 2440587.5;
constexpr double kJulianDay2000 = 2451545.0;
// Sunset moves by minutes from one day to the next, by more near the polar
// circles: a day and two hours back (or on) always holds the last (next) one.
constexpr int64_t kWindow = 26 * kMicrosPerHour;
// The altitude is sampled this often; a dip below and back within it is
// a grazing Sun the tables can do without.
constexpr int64_t kStep = kMicrosPerHour / 6;
// Sampled hours kept; a season of a year is about 9000.
constexpr size_t kMostHours = 50000;

int64_t FloorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

double JulianDay(int64_t utcMicros) { return kJulianDay1970 + static_cast<double>(utcMicros) / 86400e6; }

bool ValidPlace(double latitude, double longitude) {
    return std::isfinite(latitude) && std::isfinite(longitude) && latitude >= -90.0 && latitude <= 90.0 &&
           longitude >= -180.0 && longitude <= 180.0;
}

// Instants a day either side of 1970 by more than a few thousand years are
// no recording's; kept away so that no sum overflows.
bool ValidTime(int64_t utcMicros) {
    constexpr int64_t kLimit = int64_t{284012524800} * 1000000;
    return utcMicros > -kLimit && utcMicros < kLimit;
}

}  // namespace

SunClock::Equatorial SunClock::SunAtHour(int64_t hour) {
    if (const auto it = hours_.find(hour); it != hours_.end()) return it->second;
    if (hours_.size() >= kMostHours) hours_.clear();
    const double jd = JulianDay(hour * kMicrosPerHour);
    // libnova gives the Sun's place for the equinox of J2000; the hour
    // angle needs it for the date, or sunset comes out minutes early.
    ln_equ_posn j2000{};
    ln_get_solar_equ_coords(jd, &j2000);
    ln_equ_posn ofDate{};
    ln_get_equ_prec2(&j2000, kJulianDay2000, jd, &ofDate);
    const Equatorial e{ofDate.ra, ofDate.dec};
    hours_.emplace(hour, e);
    return e;
}

double SunClock::Altitude(double latitude, double longitude, int64_t utcMicros) {
    const int64_t hour = FloorDiv(utcMicros, kMicrosPerHour);
    const double frac = static_cast<double>(utcMicros - hour * kMicrosPerHour) / static_cast<double>(kMicrosPerHour);
    const Equatorial a = SunAtHour(hour);
    const Equatorial b = SunAtHour(hour + 1);
    double dra = b.ra - a.ra;
    if (dra > 180.0) dra -= 360.0;
    if (dra < -180.0) dra += 360.0;
    ln_equ_posn sun{a.ra + frac * dra, a.dec + frac * (b.dec - a.dec)};
    ln_lnlat_posn observer{longitude, latitude};
    ln_hrz_posn h{};
    ln_get_hrz_from_equ(&sun, &observer, JulianDay(utcMicros), &h);
    return h.alt;
}

std::optional<int64_t> SunClock::Crossing(double latitude, double longitude, int64_t utcMicros, double altitude,
                                          bool setting) {
    if (!ValidPlace(latitude, longitude) || !ValidTime(utcMicros)) return std::nullopt;
    auto above = [&](int64_t t) { return Altitude(latitude, longitude, t) >= altitude; };
    // Walk away from the moment, a step at a time, and take the first step
    // the Sun crosses in the wanted direction; then halve it down to a second.
    const int64_t dir = setting ? -1 : 1;
    int64_t near = utcMicros;
    bool nearAbove = above(near);
    for (int64_t walked = 0; walked < kWindow; walked += kStep) {
        const int64_t far = near + dir * kStep;
        const bool farAbove = above(far);
        // Earlier and later ends of the step.
        int64_t early = setting ? far : near;
        int64_t late = setting ? near : far;
        const bool earlyAbove = setting ? farAbove : nearAbove;
        const bool lateAbove = setting ? nearAbove : farAbove;
        if (earlyAbove != lateAbove && earlyAbove == setting) {
            while (late - early > 1000000) {
                const int64_t mid = early + (late - early) / 2;
                if (above(mid) == earlyAbove) {
                    early = mid;
                } else {
                    late = mid;
                }
            }
            return early + (late - early) / 2;
        }
        near = far;
        nearAbove = farAbove;
    }
    return std::nullopt;
}

std::optional<int64_t> SunClock::LastSetting(double latitude, double longitude, int64_t utcMicros, double altitude) {
    return Crossing(latitude, longitude, utcMicros, altitude, true);
}

std::optional<int64_t> SunClock::NextRising(double latitude, double longitude, int64_t utcMicros, double altitude) {
    return Crossing(latitude, longitude, utcMicros, altitude, false);
}

SunTimes SunClock::At(double latitude, double longitude, int64_t utcMicros) {
    SunTimes out;
    auto minutes = [&](std::optional<int64_t> t) -> std::optional<double> {
        if (!t) return std::nullopt;
        return static_cast<double>(*t > utcMicros ? *t - utcMicros : utcMicros - *t) / 60e6;
    };
    out.afterSunset = minutes(LastSetting(latitude, longitude, utcMicros, kSunriseAltitude));
    out.beforeSunrise = minutes(NextRising(latitude, longitude, utcMicros, kSunriseAltitude));
    out.afterCivilDusk = minutes(LastSetting(latitude, longitude, utcMicros, kCivilAltitude));
    out.beforeCivilDawn = minutes(NextRising(latitude, longitude, utcMicros, kCivilAltitude));
    out.afterAstronomicalDusk = minutes(LastSetting(latitude, longitude, utcMicros, kAstronomicalAltitude));
    out.beforeAstronomicalDawn = minutes(NextRising(latitude, longitude, utcMicros, kAstronomicalAltitude));
    return out;
}

}  // namespace qv::scan
