// libFuzzer target for the review server's guard: the check of a request's
// head and of a Range value, which see whatever a client sends. The input's
// first byte chooses (byte % 2); the rest is the head or the value.
//
//   w=$(mktemp -d); build-fuzz/fuzz_http_head -max_total_time=20 \
//       -max_len=4096 -artifact_prefix=$w/ $w tests/fuzz/corpus_http_head
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scan/server/HttpGuard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qv::scan::review_server;
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    HttpLimits limits;
    limits.maxHeaderLines = 16;
    limits.maxBody = 1024;
    if (data[0] % 2 == 0) {
        const RequestHead h = CheckRequestHead(text, limits);
        // What is handed on is never more than came, bar its line ends,
        // and never a body past the bound.
        if (h.status == 0 && (h.text.size() > text.size() + 2 || h.length > limits.maxBody)) std::abort();
        if (h.status != 0 && !h.text.empty()) std::abort();
    } else {
        (void)RangeBounded(text, limits.maxRanges);
    }
    return 0;
}
