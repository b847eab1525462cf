// What a recording file says about itself beyond its audio, read through
// libsndfile: its comment and its GUANO text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::scan {

// The comment of a file (the WAV INFO ICMT, or what libsndfile reads as
// its comment), if any.
std::optional<std::string> ReadComment(const std::string& path);

// The GUANO text of a file ("guan" chunk), if any.
std::optional<std::string> ReadGuano(const std::string& path);
// The same from a whole file held in memory.
std::optional<std::string> GuanoFromBytes(std::string_view fileBytes);

}  // namespace qv::scan
