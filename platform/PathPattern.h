// Shell patterns over '/'-separated paths, as POSIX fnmatch() with
// FNM_PATHNAME reads them in the C locale: '*' and '?' and brackets never
// match '/', a backslash takes the next character as it is. One form on
// every system (Windows has no fnmatch), so a table of sites picks the
// same folders everywhere.
#pragma once

#include <string_view>

namespace qv::host {

// Whether the whole of text matches pattern. Bytes compare as they are;
// "[a-z]", "[!x]" and "[^x]" ranges and negations, and the classes
// "[:alpha:]", "[:digit:]", ... inside brackets, are taken; a '[' without
// its ']' is an ordinary character; a pattern ending in a lone backslash
// matches nothing.
bool MatchPathPattern(std::string_view pattern, std::string_view text);

}  // namespace qv::host
