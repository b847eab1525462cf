// What libsndfile must not be given: a wave file whose LIST chunk holds a
// sub-chunk of a negative size (its type counts as one unless it is INFO or
// adtl). libsndfile's LIST reader steps back by that
// size, and for some sizes reads the same bytes again forever; a recorder
// never writes one, so such a file is damaged, and refused before
// libsndfile opens it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qv::scan {

// Reads n bytes at pos into buf; the count read, less at the end, < 0 on an
// error.
using ReadAtFn = std::function<long long(uint64_t pos, void* buf, size_t n)>;

// False, saying where, when a RIFF/RF64/BW64 wave file of `size` bytes holds
// a LIST sub-chunk that libsndfile cannot be trusted to read; true for
// every other file (what is not a wave file is not this check's to judge).
bool RiffListsSafe(const ReadAtFn& read, uint64_t size, std::string* error);

}  // namespace qv::scan
