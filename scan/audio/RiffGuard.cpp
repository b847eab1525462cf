#include "scan/audio/RiffGuard.h"

#include <algorithm>
#include <cstring>

#include "scan/audio/ByteOrder.h"
#include "scan/core/Files.h"

namespace qv::scan {

namespace {

// A wave file has a few dozen chunks; a walk this long is a damaged one,
// which libsndfile stops at as well.
constexpr int kMaxChunks = 100000;

// The sub-chunks of the LIST chunk whose body is [body, end): as libsndfile
// reads them, every one that starts inside the body, whole or not. It takes
// the list's type for a sub-chunk too, with a size, unless it is INFO or
// adtl (markers that have none), and so do we.
bool ListSafe(const ReadAtFn& read, uint64_t body, uint64_t end, std::string* error) {
    for (uint64_t at = body; at < end;) {
        unsigned char head[8];
        const long long got = read(at, head, sizeof head);
        if (got >= 4 && (std::memcmp(head, "INFO", 4) == 0 || std::memcmp(head, "adtl", 4) == 0)) {
            at += 4;
            continue;
        }
        if (got != static_cast<long long>(sizeof head)) return true;
        const uint32_t size = LoadLE32(head + 4);
        if (size >= 0x80000000u) {
            return Fail(error, "a damaged LIST chunk: a part of it at byte " + std::to_string(at) +
                                   " gives a size of " + std::to_string(size) + " bytes");
        }
        at += 8 + uint64_t{size} + (size & 1u);
    }
    return true;
}

}  // namespace

bool RiffListsSafe(const ReadAtFn& read, uint64_t size, std::string* error) {
    unsigned char head[12];
    if (read(0, head, sizeof head) != static_cast<long long>(sizeof head)) return true;
    const bool riff = std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0 ||
                      std::memcmp(head, "BW64", 4) == 0;
    if (!riff || std::memcmp(head + 8, "WAVE", 4) != 0) return true;
    uint64_t at = 12;
    for (int n = 0; n < kMaxChunks && at + 8 <= size; ++n) {
        unsigned char chunk[8];
        if (read(at, chunk, sizeof chunk) != static_cast<long long>(sizeof chunk)) return true;
        const uint32_t length = LoadLE32(chunk + 4);
        const uint64_t body = at + 8;
        if (std::memcmp(chunk, "LIST", 4) == 0 && !ListSafe(read, body, std::min(body + length, size), error)) {
            return false;
        }
        // A size the writer never fixed (or one that RF64 gives elsewhere):
        // nothing after it can be found, by libsndfile either.
        if (length == 0xFFFFFFFFu || (std::memcmp(chunk, "data", 4) == 0 && length == 0)) return true;
        at = body + length + (length & 1u);
    }
    return true;
}

}  // namespace qv::scan
