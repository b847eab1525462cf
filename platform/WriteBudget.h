// The parts of the host file operations that the POSIX and the Windows
// forms share: the write budget behind host::SetWriteBudget and the
// temporary names.
#pragma once

#include <cstddef>
#include <string>

namespace qv::host {

// How many of n bytes the write budget still allows; calls the test's hook
// when it runs out.
size_t WriteBudgetAllows(size_t n);

// The next candidate name for a temporary file: dir/stem + a part unique to
// this process and call + suffix. The caller creates it exclusively and asks
// again when it exists.
std::string TempNameCandidate(const std::string& dir, const std::string& stem, const std::string& suffix,
                              unsigned long processId);

}  // namespace qv::host
