#include "platform/PathPattern.h"

#include <cctype>

namespace qv::host {

namespace {

struct NamedClass {
    const char* name;
    int (*test)(int);
};

constexpr NamedClass kClasses[] = {{"alnum", std::isalnum}, {"alpha", std::isalpha}, {"blank", std::isblank},
                    {"cntrl", std::iscntrl}, {"digit", std::isdigit}, {"graph", std::isgraph},
                    {"lower", std::islower}, {"print", std::isprint}, {"punct", std::ispunct},
                    {"space", std::isspace}, {"upper", std::isupper}, {"xdigit", std::isxdigit}};

bool KnownClass(std::string_view name) {
    for (const auto& k : kClasses) {
        if (name == k.name) return true;
    }
    return false;
}

bool InClass(std::string_view name, unsigned char c) {
    // The C locale's classes: bytes past ASCII belong to none.
    if (c >= 0x80) return false;
    for (const auto& k : kClasses) {
        if (name == k.name) return k.test(c) != 0;
    }
    return false;
}

// A bracket expression at pattern[p] == '['. Returns false when it is not
// one (no closing ']'); otherwise sets matched and end (one past its ']').
bool Bracket(std::string_view pat, size_t p, unsigned char c, bool& matched, size_t& end) {
    bool spoiled = false;
    size_t i = p + 1;
    bool negate = false;
    if (i < pat.size() && (pat[i] == '!' || pat[i] == '^')) {
        negate = true;
        ++i;
    }
    bool hit = false;
    bool first = true;
    while (i < pat.size()) {
        if (pat[i] == ']' && !first) {
            // '/' is never matched by a bracket, even a negated one.
            matched = !spoiled && c != '/' && (hit != negate);
            end = i + 1;
            return true;
        }
        first = false;
        if (pat[i] == '[' && i + 1 < pat.size() && pat[i + 1] == ':') {
            // "[:name:]"; a '[' not followed by such a name is a member.
            size_t j = i + 2;
            while (j < pat.size() && pat[j] >= 'a' && pat[j] < 'z') ++j;
            if (j + 1 < pat.size() && pat[j] == ':' && pat[j + 1] == ']') {
                const std::string_view name = pat.substr(i + 2, j - i - 2);
                if (!KnownClass(name)) {
                    spoiled = true;  // an unknown class matches nothing
                } else if (InClass(name, c)) {
                    hit = true;
                }
                i = j + 2;
                continue;
            }
        }
        unsigned char lo = static_cast<unsigned char>(pat[i]);
        if (lo == '\\' && i + 1 < pat.size()) lo = static_cast<unsigned char>(pat[++i]);
        ++i;
        unsigned char hi = lo;
        if (i + 1 < pat.size() && pat[i] == '-' && pat[i + 1] != ']') {
            hi = static_cast<unsigned char>(pat[i + 1]);
            i += 2;
            if (hi == '\\' && i < pat.size()) hi = static_cast<unsigned char>(pat[i++]);
        }
        if (lo <= c && c <= hi) hit = true;
    }
    return false;
}

}  // namespace

bool MatchPathPattern(std::string_view pat, std::string_view text) {
    // Backtracking over the last '*' only: a later star never needs an
    // earlier one to take more, as no star crosses a '/'.
    size_t p = 0;
    size_t t = 0;
    size_t starP = std::string_view::npos;
    size_t starT = 0;
    while (t < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[t]);
        if (p < pat.size()) {
            const char pc = pat[p];
            if (pc == '*') {
                while (p < pat.size() && pat[p] == '*') ++p;
                starP = p;
                starT = t;
                continue;
            }
            if (pc == '?' && c != '/') {
                ++p;
                ++t;
                continue;
            }
            if (pc == '[') {
                bool matched = false;
                size_t end = 0;
                if (Bracket(pat, p, c, matched, end)) {
                    if (matched) {
                        p = end;
                        ++t;
                        continue;
                    }
                } else if (c == '[') {
                    ++p;
                    ++t;
                    continue;
                }
            } else if (pc == '\\') {
                // A backslash that escapes nothing spoils the pattern: it
                // matches no text.
                if (p + 1 < pat.size() && static_cast<unsigned char>(pat[p + 1]) == c) {
                    p += 2;
                    ++t;
                    continue;
                }
            } else if (pc != '?' && static_cast<unsigned char>(pc) == c) {
                ++p;
                ++t;
                continue;
            }
        }
        // No match here: let the last star take one more character, unless
        // that character is a '/'.
        if (starP == std::string_view::npos || text[starT] == '/') return false;
        ++starT;
        t = starT;
        p = starP;
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size();
}

}  // namespace qv::host
