// Where a moment stands between sunset and sunrise at a place: minutes
// since the Sun last went down and minutes until it next comes up, also for
// civil (6 degrees below) and astronomical (18 degrees) twilight.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace qv::scan {

// The Sun's upper limb on the horizon, with refraction; then the twilights,
// by the centre's altitude.
inline constexpr double kSunriseAltitude = -0.8333;
inline constexpr double kCivilAltitude = -6.0;
inline constexpr double kAstronomicalAltitude = -18.0;

// Minutes, each empty when the Sun did not cross that altitude in the 26
// hours before (for "after") or after (for "before") the moment: polar day
// or night, or a summer night that never gets that dark. (Sunset moves from
// day to day; 26 hours always reach the last one outside the polar regions.)
struct SunTimes {
    std::optional<double> afterSunset;
    std::optional<double> beforeSunrise;
    std::optional<double> afterCivilDusk;
    std::optional<double> beforeCivilDawn;
    std::optional<double> afterAstronomicalDusk;
    std::optional<double> beforeAstronomicalDawn;
};

// Keeps the Sun's positions it has worked out (one an hour): one clock for
// a whole season of a scan; not for use by two threads at once.
class SunClock {
public:
    // latitude in degrees north, longitude east; empty when out of range.
    SunTimes At(double latitude, double longitude, int64_t utcMicros);

    // The last moment at or before utcMicros, within 26 hours, when the
    // Sun's altitude fell through `altitude` (a setting), and the next one
    // after it, within 26 hours, when it rose through it. UTC micros, to
    // about a second.
    std::optional<int64_t> LastSetting(double latitude, double longitude, int64_t utcMicros, double altitude);
    std::optional<int64_t> NextRising(double latitude, double longitude, int64_t utcMicros, double altitude);

    // The Sun's altitude in degrees.
    double Altitude(double latitude, double longitude, int64_t utcMicros);

private:
    struct Equatorial {
        double ra = 0.0;   // degrees, equinox of the date
        double dec = 0.0;
    };
    Equatorial SunAtHour(int64_t hour);
    std::optional<int64_t> Crossing(double latitude, double longitude, int64_t utcMicros, double altitude,
                                    bool setting);

    std::map<int64_t, Equatorial> hours_;
};

}  // namespace qv::scan
