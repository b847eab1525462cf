// Which site a recording belongs to, and the site's civil time and place:
// by default the recording's folder below its input, or a sites file that
// names folders (or globs of them) and gives each its zone and position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace date {
class time_zone;
}

namespace qv::scan {

// The civil time of a site: a zone of the system's database, or a fixed
// offset when zone is null.
struct SiteZone {
    std::string text;                     // as written ("Europe/Berlin", "+02:00"), normalised "UTC" by default
    const date::time_zone* zone = nullptr;
    int offsetMinutes = 0;                // east of UTC, when zone is null

    bool operator==(const SiteZone& o) const { return zone == o.zone && (zone || offsetMinutes == o.offsetMinutes); }
};

// "UTC", "Z", "+02:00", "-0530", "+2", "UTC+2", "UTC-03:30" or a zone name
// such as "Europe/Berlin".
bool ParseSiteZone(std::string_view text, SiteZone& zone, std::string* error);

// Seconds east of UTC in force at the given UTC instant (seconds since 1970).
int64_t UtcOffsetSeconds(const SiteZone& zone, int64_t utcSeconds);
// The UTC instant (seconds) of local noon on the given day (days since
// 1970-01-01 in local reckoning). A noon the clocks skip maps to the change.
int64_t LocalNoonUtc(const SiteZone& zone, int64_t localDays);

struct GeoPosition {
    double latitude = 0.0;   // degrees north
    double longitude = 0.0;  // degrees east
};

struct SiteRow {
    int line = 0;                // in the file, for messages
    std::string folder;          // a folder below an input, or an fnmatch glob of one
    std::string site;            // empty: named as without the file
    std::optional<SiteZone> zone;
    std::optional<GeoPosition> position;
};

struct SiteTable {
    std::vector<SiteRow> rows;  // in file order: the first matching row wins
};

// A sites file: CSV (RFC 4180, UTF-8, optional byte-order mark) with the
// header folder,site,timezone,latitude,longitude. Empty cells are allowed
// except folder; latitude and longitude come together. False, with the line
// named in *error, for a bad header, a bad or out-of-range number, an
// unknown zone, a repeated folder, one site given two zones, or broken
// quoting. Safe on any bytes.
bool ParseSitesFile(std::string_view text, SiteTable& table, std::string* error);

struct SiteInfo {
    std::string site;
    std::optional<SiteZone> zone;          // none: the scan's default zone applies
    std::optional<GeoPosition> position;
    int row = 0;                           // line of the matching row; 0: no row matched
};

// The folder a recording's site is read from: the folder part of its key
// (its path below the input), or, for a recording that lies directly in its
// input, the name of the folder holding it (from its canonical path).
std::string SitePathOf(const std::string& key, const std::string& absPath);

// The site of a recording whose SitePathOf is sitePath. Without a matching
// row the site is sitePath, or its first siteDepth folders when siteDepth
// > 0 ("." when empty). A row matches when its folder (or glob; '*' stays
// within one folder) matches sitePath or one of the folders above it.
SiteInfo ResolveSite(const SiteTable& table, const std::string& sitePath, int siteDepth);

}  // namespace qv::scan
