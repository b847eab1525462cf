/*
 * Asks the processor about AVX2 once and keeps a process-wide switch that starts at the answer;
 * SetWideLanes can turn it off, but on only where AVX2 exists, so WideLanes is never true without
 * it.
 */
#include "platform/CpuLanes.h"

#include <atomic>

namespace qv::host {

namespace {

bool Detect() {
#if defined(QV_HAVE_WIDE_LANES)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

}  // namespace

bool WideLanesAvailable() {
    static const bool available = Detect();
    return available;
}

namespace {
std::atomic<bool> g_wide{WideLanesAvailable()};
}  // namespace

bool WideLanes() { return g_wide.load(std::memory_order_relaxed); }

bool SetWideLanes(bool on) {
    g_wide.store(on && WideLanesAvailable(), std::memory_order_relaxed);
    return WideLanes();
}

}  // namespace qv::host
