// Records the distinct (callee, call site) pairs of code built with
// -finstrument-functions, for tools/dev/call-pairs/run.sh.
// Lock-free (one CAS per new slot) so that an instrumented signal handler
// entering mid-record cannot deadlock. Each new pair is appended at once with
// write(2), so nothing is lost if the process leaves without atexit handlers.
// Addresses are relative to the executable's load base (PIE); each fits in
// 32 bits, so a pair packs into one 64-bit key.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>
#include <pthread.h>

extern "C" char __executable_start;

namespace {
constexpr uint64_t kSlots = 1u << 20;
uint64_t g_table[kSlots];
int g_fd = -1;

__attribute__((no_instrument_function)) int Fd() {
  int fd = __atomic_load_n(&g_fd, __ATOMIC_ACQUIRE);
  if (fd >= 0) return fd;
  // QV_CALL_TRACE_DIR/trace.PID: one file per process (the scan and its workers).
  const char* dir = getenv("QV_CALL_TRACE_DIR");
  char path[4096];
  snprintf(path, sizeof path, "%s/trace.%u", dir ? dir : "/tmp", (unsigned)getpid());
  int mine = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  int expected = -1;
  if (!__atomic_compare_exchange_n(&g_fd, &expected, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    close(mine);
    return expected;
  }
  return mine;
}

// A forked child inherits the table and fd: start afresh in it.
__attribute__((no_instrument_function)) void InChild() {
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
  memset(g_table, 0, sizeof g_table);
}
__attribute__((constructor, no_instrument_function)) void Init() { pthread_atfork(nullptr, nullptr, InChild); }
}  // namespace

extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* fn, void* site) {
  uintptr_t base = (uintptr_t)&__executable_start;
  uint64_t f = (uint64_t)((uintptr_t)fn - base), s = (uint64_t)((uintptr_t)site - base);
  uint64_t key = ((f << 32) | (s & 0xffffffffu)) + 1;  // 0 marks an empty slot
  uint64_t i = ((key * 0x9E3779B97F4A7C15ull) >> 40) & (kSlots - 1);
  for (;;) {
    uint64_t cur = __atomic_load_n(&g_table[i], __ATOMIC_RELAXED);
    if (cur == key) return;
    if (cur == 0) {
      uint64_t expected = 0;
      if (__atomic_compare_exchange_n(&g_table[i], &expected, key, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        char line[40]; int n = 0;
        static const char hex[] = "0123456789abcdef";
        for (int sh = 28; sh >= 0; sh -= 4) line[n++] = hex[(f >> sh) & 15];
        line[n++] = ' ';
        for (int sh = 28; sh >= 0; sh -= 4) line[n++] = hex[(s >> sh) & 15];
        line[n++] = '\n';
        ssize_t w = write(Fd(), line, (size_t)n); (void)w;
        return;
      }
      if (expected == key) return;
    }
    i = (i + 1) & (kSlots - 1);
  }
}

extern "C" __attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {}
