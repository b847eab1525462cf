// The portable part of the host file operations: the test seam's write
// budget and writes through stdio.
#include "platform/WriteBudget.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

#include "platform/HostFile.h"

namespace qv::host {

namespace {

// Negative means no limit; from 0 up, it is the number of bytes still allowed.
int64_t g_budget = -1;
void (*g_onExhausted)() = nullptr;

}  // namespace

size_t WriteBudgetAllows(size_t n) {
    if (g_budget < 0) return n;
    // A request equal to the budget passes whole and leaves 0 without calling the hook. With 10
    // left, two requests of 6 get 6, then 4 and the hook.
    if (static_cast<uint64_t>(g_budget) >= n) {
        g_budget -= static_cast<int64_t>(n);
        return n;
    }
    const size_t k = static_cast<size_t>(g_budget);
    // Zeroed before the hook runs, so a budget the hook sets through SetWriteBudget stays in
    // force.
    g_budget = 0;
    if (g_onExhausted != nullptr) g_onExhausted();
    return k;
}

std::string TempNameCandidate(const std::string& dir, const std::string& stem, const std::string& suffix,
                              unsigned long processId) {
    static unsigned counter = 0;
    static const unsigned salt = [] {
        try {
            return static_cast<unsigned>(std::random_device{}());
        } catch (...) {
            return 0u;
        }
    }();
    char unique[40];
    // With a 64-bit long the longest text is 16 + 8 + 8 hex digits, two dashes and the terminator:
    // 35 bytes.
    std::snprintf(unique, sizeof unique, "%lx-%x-%x", processId, salt, counter++);
    std::string candidate = dir.empty() ? std::string(".") : dir;
    candidate += '/';
    candidate += stem;
    candidate += unique;
    candidate += suffix;
    return candidate;
}

void SetWriteBudget(int64_t bytes, void (*onExhausted)()) {
    g_budget = bytes;
    g_onExhausted = onExhausted;
}

bool WriteSome(std::FILE* file, const void* data, size_t n) {
    if (n == 0) return true;
    const size_t allowed = WriteBudgetAllows(n);
    // The allowed part is still written, leaving a truncated file as a full disk would.
    if (allowed > 0 && std::fwrite(data, 1, allowed, file) != allowed) return false;
    if (allowed < n) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

}  // namespace qv::host
