#include "platform/PathPattern.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#if __has_include(<fnmatch.h>)
#include <fnmatch.h>
#define QV_HAVE_FNMATCH 1
#endif

namespace qv::host {
namespace {

TEST(PathPattern, TableOfCases) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"north/*", "north/A1", true},
        {"north/*", "north/A1/card2", false},  // a star stops at '/'
        {"*/A?", "north/A1", true},
        {"*/A?", "north/A/", false},
        {"north/A[0-9]", "north/A7", true},
        {"north/A[!0-9]", "north/A7", false},
        {"north/A[^0-9]", "north/Ax", true},
        {"a[/]b", "a/b", false},  // nor does a bracket take a '/'
        {"[[:digit:]][[:alpha:]]", "7x", true},
        {"[]x]", "]", true},
        {"a[b", "a[b", true},  // no closing ']': an ordinary '['
        {"a\\*b", "a*b", true},
        {"a\\*b", "axb", false},
        {"*", "", true},
        {"", "", true},
        {"", "x", false},
        {"**x", "abx", true},
        {"*.wav", "d\xc3\xa9j\xc3\xa0.wav", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchPathPattern(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
    }
}

#ifdef QV_HAVE_FNMATCH
// The C library's fnmatch is the reference where there is one: random
// patterns and paths over a small alphabet meet every rule often.
TEST(PathPattern, AgreesWithFnmatch) {
    std::mt19937 rng(7);
    const std::string patAlphabet = "ab/*?[]!-^\\:";
    const std::string textAlphabet = "ab/-[]\\!";
    const char* inserts[] = {"[:alpha:]", "[a-b]", "[!a]", "*", "/"};
    int compared = 0;
    for (int i = 0; i < 200000; ++i) {
        std::string pat;
        const int plen = static_cast<int>(rng() % 9);
        for (int k = 0; k < plen; ++k) {
            if (rng() % 6 == 0) {
                pat += inserts[rng() % 5];
            } else {
                pat += patAlphabet[rng() % patAlphabet.size()];
            }
        }
        // glibc never matches an escaped '/' after a star ("*\\/" fails on
        // "x/"); nobody writes that, and it is not followed here.
        if (pat.find("\\/") != std::string::npos) continue;
        std::string text;
        const int tlen = static_cast<int>(rng() % 8);
        for (int k = 0; k < tlen; ++k) text += textAlphabet[rng() % textAlphabet.size()];
        const bool want = ::fnmatch(pat.c_str(), text.c_str(), FNM_PATHNAME) == 0;
        ASSERT_EQ(MatchPathPattern(pat, text), want) << "pattern \"" << pat << "\" text \"" << text << "\"";
        ++compared;
    }
    EXPECT_GT(compared, 150000);
}
#endif

}  // namespace
}  // namespace qv::host
