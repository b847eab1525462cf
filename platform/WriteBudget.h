// The write budget behind host::SetWriteBudget, shared by the POSIX and the
// Windows file operations.
#pragma once

#include <cstddef>

namespace qv::host {

// How many of n bytes the write budget still allows; calls the test's hook
// when it runs out.
size_t WriteBudgetAllows(size_t n);

}  // namespace qv::host
