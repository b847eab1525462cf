// The few system calls the tests themselves make, for POSIX systems and for
// Windows (the cross-built suite runs under wine).
#pragma once

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace qv::test {

// A new directory under the system's temporary directory whose name starts
// with prefix; throws when none can be made.
inline std::filesystem::path MakeTempDirectory(const std::string& prefix) {
#ifndef _WIN32
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::path(buf.data());
#else
    static std::mt19937_64 gen{std::random_device{}()};
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = base / (prefix + std::to_string(gen() % 1000000000000ull));
        std::error_code ec;
        // create_directory is false for a name that exists: never reused.
        if (std::filesystem::create_directory(candidate, ec)) return candidate;
    }
    throw std::runtime_error("cannot make a temporary directory");
#endif
}

// Sets (value non-null) or removes (value null) an environment variable and
// has the C library read TZ again.
inline void SetEnvironment(const char* name, const char* value) {
#ifndef _WIN32
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
    ::tzset();
#else
    ::_putenv_s(name, value != nullptr ? value : "");  // "" removes it
    ::_tzset();
#endif
}

// Whether the process runs with every permission (permission tests then
// prove nothing). Windows has no such user for these tests.
inline bool RunsAsRoot() {
#ifndef _WIN32
    return ::geteuid() == 0;
#else
    return false;
#endif
}

}  // namespace qv::test
