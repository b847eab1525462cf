#include "scan/core/Sites.h"

#include "scan/core/StartTime.h"

#include "platform/PathPattern.h"
#include "scan/core/Files.h"

#include <date/tz.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>

namespace qv::scan {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "+HH:MM", "+HHMM", "+HH", "+H" (or '-'), minutes east of UTC.
bool ParseOffset(std::string_view s, int& minutes) {
    if (s.size() < 2 || (s[0] != '+' && s[0] != '-')) return false;
    const int sign = s[0] == '-' ? -1 : 1;
    std::string_view rest = s.substr(1);
    std::string_view hh = rest;
    std::string_view mm;
    if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
        hh = rest.substr(0, colon);
        mm = rest.substr(colon + 1);
        if (mm.size() != 2) return false;
    } else if (rest.size() == 4) {
        hh = rest.substr(0, 2);
        mm = rest.substr(2);
    }
    if (hh.empty() || hh.size() > 2 || !AllDigits(hh) || (!mm.empty() && !AllDigits(mm))) return false;
    const int h = std::stoi(std::string(hh));
    const int m = mm.empty() ? 0 : std::stoi(std::string(mm));
    if (h > 14 || m > 59 || h * 60 + m > 14 * 60) return false;
    minutes = sign * (h * 60 + m);
    return true;
}

bool ParseNumber(std::string_view cell, double lo, double hi, double& out) {
    if (cell.empty()) return false;
    if (cell.front() == '+') cell.remove_prefix(1);
    double v = 0.0;
    const auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), v);
    if (ec != std::errc() || end != cell.data() + cell.size() || !std::isfinite(v)) return false;
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

// "./a//b/" -> "a/b".
std::string CleanFolder(std::string_view s) {
    std::string out;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t slash = s.find('/', pos);
        if (slash == std::string_view::npos) slash = s.size();
        const std::string_view part = s.substr(pos, slash - pos);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        pos = slash + 1;
    }
    return out;
}

}  // namespace

bool ParseSiteZone(std::string_view text, SiteZone& out, std::string* error) {
    const std::string_view t = Trim(text);
    SiteZone z;
    z.text = std::string(t);
    std::string_view off = t;
    if (t == "Z" || t == "UTC" || t == "GMT") {
        z.offsetMinutes = 0;
        out = z;
        return true;
    }
    if (t.size() > 3 && (t.substr(0, 3) == "UTC" || t.substr(0, 3) == "GMT")) off = t.substr(3);
    if (!off.empty() && (off[0] == '+' || off[0] == '-')) {
        if (!ParseOffset(off, z.offsetMinutes)) {
            return Fail(error, "not a UTC offset: \"" + std::string(t) + "\" (use e.g. +02:00 or -0530)");
        }
        out = z;
        return true;
    }
    if (t.empty()) return Fail(error, "no time zone given");
    try {
        z.zone = LocateZone(std::string(t));
    } catch (const std::exception&) {
        z.zone = nullptr;
    }
    if (!z.zone) {
        return Fail(error, "unknown time zone \"" + std::string(t) +
                                   "\" (a name such as Europe/Berlin, or an offset such as +02:00)");
    }
    out = z;
    return true;
}

int64_t UtcOffsetSeconds(const SiteZone& zone, int64_t utcSeconds) {
    if (!zone.zone) return int64_t{zone.offsetMinutes} * 60;
    const date::sys_seconds t{std::chrono::seconds(utcSeconds)};
    return zone.zone->get_info(t).offset.count();
}

int64_t LocalNoonUtc(const SiteZone& zone, int64_t localDays) {
    const int64_t local = localDays * 86400 + 43200;
    if (!zone.zone) return local - int64_t{zone.offsetMinutes} * 60;
    const date::local_seconds t{std::chrono::seconds(local)};
    return zone.zone->to_sys(t, date::choose::earliest).time_since_epoch().count();
}

bool ParseSitesFile(std::string_view text, SiteTable& table, std::string* error) {
    table = SiteTable{};
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    size_t pos = 0;
    int line = 1;
    std::vector<std::string> f;
    bool header = false;
    std::map<std::string, int> folders;  // folder -> line
    std::map<std::string, std::pair<SiteZone, int>> zones;  // site -> zone, line
    static const char* const kColumns[] = {"folder", "site", "timezone", "latitude", "longitude"};
    while (pos < text.size()) {
        const int at = line;
        if (!NextCsvRecord(text, pos, line, f, error)) return false;
        if (f.size() == 1 && Trim(f[0]).empty()) continue;  // blank line
        auto bad = [&](const std::string& why) { return Fail(error, "line " + std::to_string(at) + ": " + why); };
        if (!header) {
            bool ok = f.size() == 5;
            for (size_t i = 0; ok && i < 5; ++i) {
                std::string name(Trim(f[i]));
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                ok = name == kColumns[i];
            }
            if (!ok) return bad("the header must be folder,site,timezone,latitude,longitude");
            header = true;
            continue;
        }
        if (f.size() != 5) return bad("5 cells expected, found " + std::to_string(f.size()));
        for (const std::string& cell : f) {
            if (cell.find('\0') != std::string::npos) return bad("a cell holds a NUL byte");
        }
        SiteRow row;
        row.line = at;
        row.folder = CleanFolder(Trim(f[0]));
        if (row.folder.empty()) return bad("no folder given");
        row.site = std::string(Trim(f[1]));
        const std::string_view tz = Trim(f[2]);
        if (!tz.empty()) {
            SiteZone z;
            std::string why;
            if (!ParseSiteZone(tz, z, &why)) return bad(why);
            row.zone = z;
        }
        const std::string_view lat = Trim(f[3]);
        const std::string_view lon = Trim(f[4]);
        if (!lat.empty() || !lon.empty()) {
            if (lat.empty() || lon.empty()) return bad("latitude and longitude go together");
            GeoPosition p;
            if (!ParseNumber(lat, -90.0, 90.0, p.latitude)) {
                return bad("latitude \"" + std::string(lat) + "\" is not a number from -90 to 90");
            }
            if (!ParseNumber(lon, -180.0, 180.0, p.longitude)) {
                return bad("longitude \"" + std::string(lon) + "\" is not a number from -180 to 180");
            }
            row.position = p;
        }
        if (const auto [it, fresh] = folders.emplace(row.folder, at); !fresh) {
            return bad("folder \"" + row.folder + "\" is given on line " + std::to_string(it->second) + " already");
        }
        // Nights run noon to noon in the site's own time: one site, one zone.
        if (!row.site.empty() && row.zone) {
            const auto [it, fresh] = zones.emplace(row.site, std::make_pair(*row.zone, at));
            if (!fresh && !(it->second.first == *row.zone)) {
                return bad("site \"" + row.site + "\" has time zone " + it->second.first.text + " on line " +
                           std::to_string(it->second.second) + " and " + row.zone->text + " here");
            }
        }
        table.rows.push_back(std::move(row));
    }
    if (!header) return Fail(error, "line 1: the header must be folder,site,timezone,latitude,longitude");
    return true;
}

std::string SitePathOf(const std::string& key, const std::string& absPath) {
    if (const size_t slash = key.rfind('/'); slash != std::string::npos) return CleanFolder(key.substr(0, slash));
    const size_t end = absPath.rfind('/');
    if (end == std::string::npos || end == 0) return "";
    const size_t begin = absPath.rfind('/', end - 1);
    return absPath.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
}

SiteInfo ResolveSite(const SiteTable& table, const std::string& sitePath, int siteDepth) {
    const std::string path = CleanFolder(sitePath);
    SiteInfo info;
    info.site = path;
    if (siteDepth > 0) {
        int levels = 0;
        for (size_t i = 0; i < path.size(); ++i) {
            if (path[i] == '/' && ++levels == siteDepth) {
                info.site = path.substr(0, i);
                break;
            }
        }
    }
    if (info.site.empty()) info.site.push_back('.');
    if (path.empty() || path.find('\0') != std::string::npos) return info;
    // The folder itself, then each folder above it.
    std::vector<std::string> candidates;
    for (size_t end = path.size(); end != std::string::npos && end > 0; end = path.rfind('/', end - 1)) {
        candidates.push_back(path.substr(0, end));
    }
    for (const SiteRow& row : table.rows) {
        for (const std::string& c : candidates) {
            if (!host::MatchPathPattern(row.folder, c)) continue;
            if (!row.site.empty()) info.site = row.site;
            info.zone = row.zone;
            info.position = row.position;
            info.row = row.line;
            return info;
        }
    }
    return info;
}

}  // namespace qv::scan
