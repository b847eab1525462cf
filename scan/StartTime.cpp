#include "scan/StartTime.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace qv::scan {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

bool IsDigitAt(std::string_view s, size_t i) {
    return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]));
}

bool StartsWithNoCase(std::string_view s, size_t pos, std::string_view word) {
    if (pos + word.size() > s.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(s[pos + i])) != word[i]) return false;
    }
    return true;
}

// "+HH:MM", "+HHMM", "+HH" (also with '-'); minutes east of UTC.
bool ParseOffset(std::string_view s, int& minutes) {
    if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
    const int sign = s[0] == '-' ? -1 : 1;
    int h = 0;
    int m = 0;
    if (s.size() == 2 && Digits(s, 1, 1, h)) {
    } else if (s.size() == 3 && Digits(s, 1, 2, h)) {
    } else if (s.size() == 5 && Digits(s, 1, 2, h) && Digits(s, 3, 2, m)) {
    } else if (s.size() == 6 && s[3] == ':' && Digits(s, 1, 2, h) && Digits(s, 4, 2, m)) {
    } else {
        return false;
    }
    if (h > 14 || m > 59) return false;
    minutes = sign * (h * 60 + m);
    return true;
}

}  // namespace

bool ParseTimeZone(const std::string& text, TimeZone& tz, std::string& error) {
    tz = TimeZone{};
    if (text == "UTC" || text == "utc" || text == "Z" || text == "GMT") return true;
    std::string_view s = text;
    if (s.size() > 3 && (s.substr(0, 3) == "UTC" || s.substr(0, 3) == "GMT")) s.remove_prefix(3);
    if (ParseOffset(s, tz.offsetMinutes)) return true;
    // A zone name: letters, digits, '/', '_', '-', '+'; no climbing out of
    // the zone database.
    bool ok = !text.empty() && text.size() < 64 && text[0] != '/' && text.find("..") == std::string::npos;
    for (char c : text) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '+')) ok = false;
    }
    struct stat st {};
    if (ok && ::stat(("/usr/share/zoneinfo/" + text).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        tz.name = text;
        return true;
    }
    error = "unknown time zone '" + text + "' (use UTC, an offset such as +02:00, or a zone name such as Europe/Berlin)";
    return false;
}

std::optional<int64_t> CivilToUtc(int year, int month, int day, int hour, int minute, int second, int64_t micros,
                                  const TimeZone& tz) {
    if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
        hour > 23 || minute > 59 || second > 60 || hour < 0 || minute < 0 || second < 0) {
        return std::nullopt;
    }
    int64_t local = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                    hour * 3600 + minute * 60 + second;
    int64_t utc;
    if (tz.name.empty()) {
        utc = local - int64_t{tz.offsetMinutes} * 60;
    } else {
        // The zone database through the C library; scans run this in
        // single-threaded workers.
        const char* old = std::getenv("TZ");
        const std::string saved = old ? old : "";
        ::setenv("TZ", tz.name.c_str(), 1);
        ::tzset();
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        t.tm_isdst = -1;
        const std::time_t r = std::mktime(&t);
        if (old) {
            ::setenv("TZ", saved.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
        if (r == static_cast<std::time_t>(-1)) return std::nullopt;
        utc = static_cast<int64_t>(r);
    }
    return utc * 1000000 + micros;
}

std::optional<int64_t> StartFromName(std::string_view name, const TimeZone& tz) {
    std::optional<int64_t> found;
    for (size_t i = 0; i + 15 <= name.size(); ++i) {
        if (i > 0 && IsDigitAt(name, i - 1)) continue;
        int ymd = 0;
        int hms = 0;
        if (!Digits(name, i, 8, ymd)) continue;
        const char sep = name[i + 8];
        if (sep != '_' && sep != '-' && sep != 'T' && sep != 't' && sep != '$') continue;
        if (!Digits(name, i + 9, 6, hms) || IsDigitAt(name, i + 15)) continue;
        const size_t after = i + 15;
        TimeZone zone = tz;
        if (StartsWithNoCase(name, after, "UTC") || StartsWithNoCase(name, after, "Z")) zone = TimeZone{};
        auto t = CivilToUtc(ymd / 10000, ymd / 100 % 100, ymd % 100, hms / 10000, hms / 100 % 100, hms % 100, 0, zone);
        if (t) found = t;
    }
    return found;
}

std::optional<int64_t> StartFromGuano(std::string_view guano, const TimeZone& tz) {
    size_t pos = 0;
    while (pos < guano.size()) {
        size_t end = guano.find('\n', pos);
        if (end == std::string_view::npos) end = guano.size();
        std::string_view line = guano.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, 10) != "Timestamp:") continue;
        std::string_view v = line.substr(10);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.remove_suffix(1);
        // YYYY-MM-DDTHH:MM:SS[.ffffff][Z|+HH:MM]
        int y, mo, d, h, mi, s;
        if (v.size() < 19 || !Digits(v, 0, 4, y) || v[4] != '-' || !Digits(v, 5, 2, mo) || v[7] != '-' ||
            !Digits(v, 8, 2, d) || (v[10] != 'T' && v[10] != ' ') || !Digits(v, 11, 2, h) || v[13] != ':' ||
            !Digits(v, 14, 2, mi) || v[16] != ':' || !Digits(v, 17, 2, s)) {
            return std::nullopt;
        }
        size_t k = 19;
        int64_t micros = 0;
        if (k < v.size() && v[k] == '.') {
            ++k;
            int64_t scale = 100000;
            while (k < v.size() && IsDigitAt(v, k)) {
                micros += (v[k] - '0') * scale;
                scale /= 10;
                ++k;
            }
        }
        std::string_view zone = v.substr(k);
        TimeZone z = tz;
        if (zone == "Z" || zone == "UTC") {
            z = TimeZone{};
        } else if (!zone.empty()) {
            z = TimeZone{};
            if (!ParseOffset(zone, z.offsetMinutes)) return std::nullopt;
        }
        return CivilToUtc(y, mo, d, h, mi, s, micros, z);
    }
    return std::nullopt;
}

std::optional<std::string> ReadGuano(const std::string& path) {
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    if (sf == nullptr) return std::nullopt;
    std::optional<std::string> text;
    SF_CHUNK_INFO want{};
    std::snprintf(want.id, sizeof want.id, "guan");
    want.id_size = 4;
    SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(sf, &want);
    if (it != nullptr) {
        SF_CHUNK_INFO chunk{};
        if (sf_get_chunk_size(it, &chunk) == SF_ERR_NO_ERROR && chunk.datalen > 0 && chunk.datalen < (1u << 20)) {
            std::vector<char> buf(chunk.datalen);
            chunk.data = buf.data();
            if (sf_get_chunk_data(it, &chunk) == SF_ERR_NO_ERROR) text = std::string(buf.data(), buf.size());
        }
    }
    sf_close(sf);
    return text;
}

namespace {

struct Parts {
    int64_t y;
    unsigned mo, d;
    int h, mi, s, ms;
};

Parts Split(int64_t utcMicros) {
    // Milliseconds, rounded half up; floor division keeps times before 1970 right.
    int64_t ms = utcMicros >= 0 ? (utcMicros + 500) / 1000 : -((-utcMicros + 499) / 1000);
    int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    Parts p{};
    p.ms = static_cast<int>(ms - secs * 1000);
    int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    const int64_t rem = secs - days * 86400;
    CivilFromDays(days, p.y, p.mo, p.d);
    p.h = static_cast<int>(rem / 3600);
    p.mi = static_cast<int>(rem / 60 % 60);
    p.s = static_cast<int>(rem % 60);
    return p;
}

}  // namespace

std::string IsoTime(int64_t utcMicros) {
    const Parts p = Split(utcMicros);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(p.y), p.mo, p.d,
                  p.h, p.mi, p.s, p.ms);
    return text;
}

std::string CompactTime(int64_t utcMicros) {
    const Parts p = Split(utcMicros);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld%02u%02uT%02d%02d%02d.%03dZ", static_cast<long long>(p.y), p.mo, p.d, p.h,
                  p.mi, p.s, p.ms);
    return text;
}

}  // namespace qv::scan
