// The project's own programs, started by the end-to-end tests, go through
// QUELVARN5_WORKER_LAUNCHER when it names a program: a build for another
// processor runs under an emulator (qemu-user), and without the host's
// binfmt registration a plain exec of such a program fails.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace qv::test {

inline std::string Launcher() {
    const char* l = std::getenv("QUELVARN5_WORKER_LAUNCHER");
    return l && *l ? l : "";
}

// An argv for execv: the launcher first, when there is one.
inline std::vector<std::string> Launched(std::vector<std::string> argv) {
    if (const std::string l = Launcher(); !l.empty()) argv.insert(argv.begin(), l);
    return argv;
}

}  // namespace qv::test
