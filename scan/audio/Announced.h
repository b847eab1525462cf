// Where a recording's header announces more audio than its file holds: the
// file was cut short, or a size in its header is damaged. libsndfile reads
// such a file to what it holds without a word, and so does the scan's own
// reading of a wave file; the scan must say so.
#pragma once

#include <cstdint>
#include <optional>

#include "scan/audio/RiffGuard.h"

namespace qv::scan {

struct AudioShortfall {
    uint64_t announced = 0;  // bytes of audio the header announces
    uint64_t held = 0;       // bytes of audio the file holds (< announced)
};

// For the containers whose header gives the size of their audio: RIFF,
// RF64 and BW64 wave files (any sample encoding), Wave64, AIFF and AIFC,
// CAF, and Sun/NeXT au. Absent when the file holds all that its header
// announces, when the size is a writer's "not known yet" (0xFFFFFFFF in
// 32 bits: the file is read to its end), or for any other format. Reads a
// few headers only, whatever the file holds.
std::optional<AudioShortfall> AudioShortfallOf(const ReadAtFn& read, uint64_t size);

// libsndfile refuses a CAF file whose data chunk runs past the end of the
// file, and one whose size is -1 (a writer's "not known yet"). Where its
// 64-bit big-endian size field lies, and the size the chunk has in the
// file, for such a file; absent for every other.
struct CafDataSize {
    uint64_t fieldAt = 0;
    uint64_t held = 0;
};
std::optional<CafDataSize> CafDataSizeBeyond(const ReadAtFn& read, uint64_t size);

}  // namespace qv::scan
