/*
 * Turns civil readings from file names, GUANO text and AudioMoth comments into UTC microseconds,
 * and writes such instants back as text. The readers pick out the fields and a zone, then hand
 * both to CivilToUtc, which does the range checks, so a well-formed but impossible date fails
 * there. A fixed offset is simply subtracted; a named zone goes through ZoneOffset, which turns to
 * the closing rule of the zone file for dates past the last change the library lists. Bad input
 * comes back as an empty optional, false or an empty string; only LocateZone lets the exception of
 * an unknown zone through to its caller.
 */
#include "scan/core/StartTime.h"

#include "platform/HostIo.h"
#include "platform/HostSystem.h"
#include "scan/core/Files.h"
#include "scan/core/zonerule/ClosingRule.h"

#include <date/tz.h>
#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

namespace qv::scan {

namespace ch = std::chrono;

namespace {

struct Parts {
    ch::year_month_day date;
    ch::hh_mm_ss<ch::milliseconds> time;
};

// Times that round, to the millisecond, into the years 0000..9999.
constexpr int64_t kFirstMicros =
    ch::duration_cast<ch::microseconds>(ch::sys_days{ch::year{0} / 1 / 1}.time_since_epoch()).count();
// The end is exclusive and lies 500 microseconds before the year 10000, because Split adds 500
// before it floors: an instant from there on would round up into a five-digit year.
constexpr int64_t kEndMicros =
    ch::duration_cast<ch::microseconds>(ch::sys_days{ch::year{10000} / 1 / 1}.time_since_epoch()).count() - 500;

bool Printable(int64_t utcMicros) { return utcMicros >= kFirstMicros && utcMicros < kEndMicros; }

// For example 1499 gives .001 and 1500 gives .002, while -501 floors to -1 ms and so prints as
// 23:59:59.999 on 1969-12-31. The range check comes first, so the addition of 500 cannot overflow.
std::optional<Parts> Split(int64_t utcMicros) {
    if (!Printable(utcMicros)) return std::nullopt;
    // Milliseconds, rounded half up; floor keeps times before 1970 right.
    const auto t = ch::floor<ch::milliseconds>(ch::sys_time<ch::microseconds>{ch::microseconds{utcMicros + 500}});
    const auto day = ch::floor<ch::days>(t);
    return Parts{ch::year_month_day{day}, ch::hh_mm_ss<ch::milliseconds>{t - day}};
}

// Reads exactly n digits at pos, with no sign or space allowed. On failure `out` keeps its old
// value. Callers pass n up to 8, which an int holds.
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

// Only s is upper-cased, so `word` must be given in capitals or it cannot match.
bool StartsWithNoCase(std::string_view s, size_t pos, std::string_view word) {
    if (pos + word.size() > s.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(s[pos + i])) != word[i]) return false;
    }
    return true;
}

// "+HH:MM", "+HHMM", "+HH" (also with '-'); minutes east of UTC.
bool ParseOffset(std::string_view s, int& minutes) {
    // The length picks the form, so at most one branch gets to parse digits and nothing may follow
    // the offset. `minutes` is written only on success.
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
    // The sign covers hours and minutes together: "-0530" gives -(5 * 60 + 30) = -330, not -270.
    minutes = sign * (h * 60 + m);
    return true;
}

// The rule a zone file closes with (TZ variable form, in zone files of
// version 2 on), when it has daylight saving. The zone library reads only
// the listed changes; past the last of them (2037 in full files, much
// earlier in slim ones) this rule is how the zone goes on. (Where the
// library reads the database's text files, as on Windows, it follows the
// rules on by itself, and there is no such file.)
std::optional<std::string> ClosingRule(const std::string& name) {
    std::FILE* f = host::OpenStream((host::ZoneDatabaseFolder() + "/" + name).c_str(), "rb");
    if (f == nullptr) return std::nullopt;
    char head[5] = {};
    char tail[256];
    size_t got = 0;
    // The fifth byte is the format version as a character; a version 1 file has a zero byte there
    // and carries no closing rule.
    if (std::fread(head, 1, 5, f) == 5 && std::memcmp(head, "TZif", 4) == 0 && head[4] >= '2' &&
        std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        // Only the last 256 bytes are read, and never the 5 header bytes. A rule too long for that
        // has no opening newline in the buffer and counts as absent.
        if (size > 5 && std::fseek(f, std::max(5L, size - static_cast<long>(sizeof tail)), SEEK_SET) == 0) {
            got = std::fread(tail, 1, sizeof tail, f);
        }
    }
    std::fclose(f);
    // The file ends "\n<rule>\n".
    const std::string_view t(tail, got);
    if (t.size() < 2 || t.back() != '\n') return std::nullopt;
    // The search starts before the final newline, so it finds the one that opens the rule. From
    // "\nCET-1CEST,M3.5.0,M10.5.0/3\n" the text between the two is returned; an empty rule has no
    // comma and is dropped below.
    const size_t open = t.rfind('\n', t.size() - 2);
    if (open == std::string_view::npos) return std::nullopt;
    const std::string_view rule = t.substr(open + 1, t.size() - open - 2);
    if (rule.find(',') == std::string_view::npos) return std::nullopt;  // no daylight saving
    for (char c : rule) {
        if (c < 0x21 || c > 0x7e) return std::nullopt;
    }
    return std::string(rule);
}

}  // namespace

// Lookups go through here rather than straight to the library, so that the database folder is set
// before the first one. The zone returned belongs to the library's database; callers must not
// delete it.
const date::time_zone* LocateZone(const std::string& name) {
#if !USE_OS_TZDB
    // A build that reads the zone database's text files (Windows has no
    // system copy): the files travel with the program.
    static const bool ready = [] {
        date::set_install(host::ZoneDatabaseFolder());
        return true;
    }();
    (void)ready;
#endif
    return date::locate_zone(name);
}

namespace {

std::string Clock(date::local_seconds t, const char* form) { return date::format(form, t); }

// The offset of a civil reading `local` in the named zone, read on the
// clock in force before a change; `note` says so when there was a choice.
std::optional<ch::seconds> ZoneOffset(const std::string& name, ch::seconds local, std::string* note) {
    try {
        const date::time_zone* zone = LocateZone(name);
        const date::local_seconds lt{local};
        date::local_info info = zone->get_info(lt);
        // Asking for the end of 9999 yields the last period the library knows; its begin is the
        // last change it can apply.
        const date::sys_info last = zone->get_info(date::sys_days{date::year{9999} / 12 / 31});
        // `lt` is local time and last.begin is UTC, so the two counts may differ by the zone's
        // offset. The day of margin is longer than such an offset, so readings close to the last
        // change still use the library's own answer.
        if (lt.time_since_epoch() > last.begin.time_since_epoch() + ch::hours{24}) {
            const auto rule = ClosingRule(name);
            // Without a usable rule, `info` stays as the library gave it: its last known offset
            // goes on.
            if (const auto r = rule ? ReadUnderRule(*rule, local.count()) : std::nullopt) {
                info.result = r->kind == RuleReading::kGap       ? date::local_info::nonexistent
                              : r->kind == RuleReading::kOverlap ? date::local_info::ambiguous
                                                                 : date::local_info::unique;
                info.first.offset = ch::seconds{r->offsetBefore};
                info.first.abbrev = r->abbrevBefore;
                info.second.offset = ch::seconds{r->offsetAfter};
                info.second.abbrev = r->abbrevAfter;
            }
        }
        // For a gap or an overlap, `first` is the clock before the change; for a unique reading it
        // is the only one. In Berlin, 02:30 on 2026-03-29 falls in the gap and takes +1 h, giving
        // 01:30 UTC, shown as 03:30 CEST. On 2026-10-25, 02:30 occurs twice and takes +2 h, giving
        // 00:30 UTC.
        const ch::seconds offset = info.first.offset;
        if (note != nullptr && info.result != date::local_info::unique) {
            const date::sys_seconds utc{local - offset};
            const std::string utcText = date::format("%T UTC", utc);
            if (info.result == date::local_info::nonexistent) {
                // The same instant on the clock after the change.
                const date::local_seconds shown = lt - info.first.offset + info.second.offset;
                // A gap that touches midnight can push the shown time into the next day; the note
                // then needs the date as well.
                const bool sameDay = date::floor<date::days>(shown) == date::floor<date::days>(lt);
                *note = Clock(lt, "%F %T") + " does not exist in " + name + " (clocks went forward); read as " +
                        Clock(shown, sameDay ? "%T" : "%F %T") + ' ' + info.second.abbrev + " (" + utcText + ')';
            } else {
                *note = Clock(lt, "%F %T") + " occurs twice in " + name +
                        " (clocks went back); read as the earlier, " + Clock(lt, "%T") + ' ' + info.first.abbrev +
                        " (" + utcText + ')';
            }
        }
        return offset;
    } catch (const std::exception&) {
        return std::nullopt;  // not in the database, or its file unreadable
    }
}

}  // namespace

bool ParseTimeZone(const std::string& text, TimeZone& tz, std::string* error) {
    // The reset makes offset 0 with an empty name, which is UTC, so the plain UTC spellings can
    // return at once.
    tz = TimeZone{};
    if (text == "UTC" || text == "utc" || text == "Z" || text == "GMT") return true;
    std::string_view s = text;
    // The prefix is dropped only when something follows it: "UTC+2" becomes "+2" and gives 120
    // minutes. The zone lookup below still uses the whole text.
    if (s.size() > 3 && (s.substr(0, 3) == "UTC" || s.substr(0, 3) == "GMT")) s.remove_prefix(3);
    if (ParseOffset(s, tz.offsetMinutes)) return true;
    // A zone name: letters, digits, '/', '_', '-', '+'; the database knows
    // only its own names, this keeps odd text out of its messages.
    bool ok = !text.empty() && text.size() < 64 && text[0] != '/' && text.find("..") == std::string::npos;
    for (char c : text) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '+')) ok = false;
    }
    if (ok) {
        try {
            tz.name = LocateZone(text)->name();
            return true;
        } catch (const std::exception&) {
        }
    }
    return Fail(error, "unknown time zone '" + text +
                           "' (use UTC, an offset such as +02:00, or a zone name such as Europe/Berlin)");
}

std::optional<int64_t> CivilToUtc(int year, int month, int day, int hour, int minute, int second, int64_t micros,
                                  const TimeZone& tz, std::string* note) {
    if (note != nullptr) note->clear();
    // Second 60 is accepted in any minute, for leap seconds. Days up to 31 pass here; date.ok()
    // then refuses those the month lacks, such as 30 February.
    if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 60 || micros < 0 || micros > 999999) {
        return std::nullopt;
    }
    const ch::year_month_day date{ch::year{year}, ch::month{static_cast<unsigned>(month)},
                                  ch::day{static_cast<unsigned>(day)}};
    if (!date.ok()) return std::nullopt;
    // The reading counted as if it were UTC; a leap second reads as the
    // start of the next minute.
    const ch::seconds local =
        ch::sys_days{date}.time_since_epoch() + ch::hours{hour} + ch::minutes{minute} + ch::seconds{second};
    ch::seconds offset{0};
    // A zone name takes precedence: offsetMinutes is read only when the name is empty.
    if (tz.name.empty()) {
        if (tz.offsetMinutes < -24 * 60 || tz.offsetMinutes > 24 * 60) return std::nullopt;
        offset = ch::minutes{tz.offsetMinutes};
    } else {
        const auto o = ZoneOffset(tz.name, local, note);
        if (!o) return std::nullopt;
        offset = *o;
    }
    // The offset is east of UTC, hence subtracted: 21:30 at +02:00 is 19:30 UTC. The result can be
    // negative, as 1970-01-01 00:00 at +02:00 is two hours before the epoch.
    const int64_t utc = ch::duration_cast<ch::microseconds>(local - offset).count() + micros;
    if (!Printable(utc)) {  // past 9999 in UTC
        // ZoneOffset may already have written a note, and it must not outlive a reading that is
        // refused.
        if (note != nullptr) note->clear();
        return std::nullopt;
    }
    return utc;
}

std::optional<int64_t> StartFromName(std::string_view name, const TimeZone& tz, std::string* note) {
    std::optional<int64_t> found;
    std::string foundNote;
    for (size_t i = 0; i + 15 <= name.size(); ++i) {
        // A start inside a run of digits is skipped, and the check after the sixth time digit does
        // the same at the end, so a long serial number is not cut into a date.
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
        std::string why;
        // The digits are split by division: 20260601 gives 2026, 6 and 1, and 213015 gives 21, 30
        // and 15.
        auto t = CivilToUtc(ymd / 10000, ymd / 100 % 100, ymd % 100, hms / 10000, hms / 100 % 100, hms % 100, 0, zone,
                            &why);
        // Only a valid time replaces the one found before, so a later group such as
        // 20269999_000000 leaves the earlier time and its note in place.
        if (t) {
            found = t;
            foundNote = std::move(why);
        }
    }
    if (note != nullptr) *note = found ? std::move(foundNote) : std::string();
    return found;
}

namespace {

// The value of the first GUANO field named key ("Key: value"), without the
// spaces after the colon; nothing when there is no such field.
std::optional<std::string_view> GuanoField(std::string_view guano, std::string_view key) {
    // The key must start the line, match in case and be followed directly by the colon. The value
    // is a view into `guano` and is valid only as long as that text.
    size_t pos = 0;
    while (pos < guano.size()) {
        size_t end = guano.find('\n', pos);
        if (end == std::string_view::npos) end = guano.size();
        std::string_view line = guano.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
        std::string_view v = line.substr(key.size() + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return v;
    }
    return std::nullopt;
}

}  // namespace

std::optional<int64_t> StartFromGuano(std::string_view guano, const TimeZone& tz, std::string* note) {
    if (note != nullptr) note->clear();
    {
        const std::optional<std::string_view> field = GuanoField(guano, "Timestamp");
        if (!field) return std::nullopt;
        std::string_view v = *field;
        while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.remove_suffix(1);
        // YYYY-MM-DDTHH:MM:SS[.ffffff][Z|+HH:MM]
        int y, mo, d, h, mi, s;
        // The length is tested first, which keeps the fixed positions below in range; any failed
        // test returns before an unset field could be used.
        if (v.size() < 19 || !Digits(v, 0, 4, y) || v[4] != '-' || !Digits(v, 5, 2, mo) || v[7] != '-' ||
            !Digits(v, 8, 2, d) || (v[10] != 'T' && v[10] != ' ') || !Digits(v, 11, 2, h) || v[13] != ':' ||
            !Digits(v, 14, 2, mi) || v[16] != ':' || !Digits(v, 17, 2, s)) {
            return std::nullopt;
        }
        size_t k = 19;
        int64_t micros = 0;
        if (k < v.size() && v[k] == '.') {
            ++k;
            int64_t scale = 100000;  // digits past the sixth add nothing
            while (k < v.size() && IsDigitAt(v, k)) {
                // ".25" gives 2 * 100000 + 5 * 10000 = 250000. After six digits scale is 0, so
                // further ones are cut off, not rounded, and micros stays at most 999999.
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
            // The default zone must be cleared first: if it had a name, CivilToUtc would use that
            // and ignore the offset parsed here.
            z = TimeZone{};
            if (!ParseOffset(zone, z.offsetMinutes)) return std::nullopt;
        }
        return CivilToUtc(y, mo, d, h, mi, s, micros, z, note);
    }
    return std::nullopt;
}

namespace {

// `form` must take seven arguments in this order and of these types: year (int), month and day
// (unsigned), then hours, minutes, seconds and milliseconds (int).
std::string Format(int64_t utcMicros, const char* form) {
    const auto p = Split(utcMicros);
    if (!p) return {};
    char text[64];
    std::snprintf(text, sizeof text, form, static_cast<int>(p->date.year()), static_cast<unsigned>(p->date.month()),
                  static_cast<unsigned>(p->date.day()), static_cast<int>(p->time.hours().count()),
                  static_cast<int>(p->time.minutes().count()), static_cast<int>(p->time.seconds().count()),
                  static_cast<int>(p->time.subseconds().count()));
    return text;
}

}  // namespace

std::string IsoTime(int64_t utcMicros) { return Format(utcMicros, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ"); }

std::string CompactTime(int64_t utcMicros) { return Format(utcMicros, "%04d%02u%02uT%02d%02d%02d.%03dZ"); }

std::optional<int64_t> StartFromAudioMothComment(std::string_view c) {
    constexpr std::string_view kLead = "Recorded at ";
    if (c.substr(0, kLead.size()) != kLead) return std::nullopt;
    std::string_view v = c.substr(kLead.size());
    // HH:MM:SS DD/MM/YYYY (UTC[+-]H[:MM])
    int h, mi, s, d, mo, y;
    // The 24 characters up to and including "(UTC" plus at least the closing bracket make 25.
    if (v.size() < 25 || !Digits(v, 0, 2, h) || v[2] != ':' || !Digits(v, 3, 2, mi) || v[5] != ':' ||
        !Digits(v, 6, 2, s) || v[8] != ' ' || !Digits(v, 9, 2, d) || v[11] != '/' || !Digits(v, 12, 2, mo) ||
        v[14] != '/' || !Digits(v, 15, 4, y) || v.substr(19, 5) != " (UTC") {
        return std::nullopt;
    }
    v = v.substr(24);
    const size_t close = v.find(')');
    // The bracket must come soon: the longest zone accepted, such as "+05:30", has six characters.
    if (close == std::string_view::npos || close > 7) return std::nullopt;
    std::string_view zone = v.substr(0, close);
    TimeZone z;
    // ParseOffset does not take a one-digit hour with minutes, so the zone is read here. "+5:30"
    // gives 5 * 60 + 30 = 330; an empty zone, from "(UTC)", leaves the offset at 0.
    if (!zone.empty()) {
        // "+1", "-5", "+5:30": hours, then minutes if given.
        const int sign = zone[0] == '-' ? -1 : zone[0] == '+' ? 1 : 0;
        if (sign == 0) return std::nullopt;
        zone.remove_prefix(1);
        const size_t colon = zone.find(':');
        const std::string_view hours = zone.substr(0, colon);
        int hh = 0, mm = 0;
        if (hours.empty() || hours.size() > 2 || !Digits(hours, 0, hours.size(), hh)) {
            return std::nullopt;
        }
        if (colon != std::string_view::npos) {
            const std::string_view mins = zone.substr(colon + 1);
            if (mins.size() != 2 || !Digits(mins, 0, 2, mm) || mm > 59) return std::nullopt;
        }
        if (hh > 14) return std::nullopt;
        z.offsetMinutes = sign * (hh * 60 + mm);
    }
    // No note is asked for, since a fixed offset has no gaps or overlaps.
    return CivilToUtc(y, mo, d, h, mi, s, 0, z, nullptr);
}

std::optional<LatLon> PositionFromGuano(std::string_view guano) {
    const std::optional<std::string_view> field = GuanoField(guano, "Loc Position");
    if (!field) return std::nullopt;
    // strtod needs a terminating zero, which a view does not promise, hence the copy.
    const std::string text(*field);
    char* after = nullptr;
    const double lat = std::strtod(text.c_str(), &after);
    if (after == text.c_str()) return std::nullopt;
    char* last = nullptr;
    // strtod skips the spaces before the second number itself. A comma between the two stops it,
    // and no position is returned.
    const double lon = std::strtod(after, &last);
    if (last == after) return std::nullopt;
    while (*last == ' ') ++last;
    // The ranges are written as negated conditions so that NaN, which strtod can return, fails
    // them too.
    if (*last != '\0' || !(lat >= -90 && lat <= 90) || !(lon >= -180 && lon <= 180)) return std::nullopt;
    return LatLon{lat, lon};
}

}  // namespace qv::scan
