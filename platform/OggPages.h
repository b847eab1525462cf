// What the pages of an Ogg file say about its first logical stream, read
// from the page headers and checksums alone, the way an Ogg decoder meets
// them: a page that fails its checksum is passed over, and so is anything
// between pages. A decoder goes on after a lost page without a word, so
// whatever follows would come early; the gaps found here say where audio
// is missing and where whole audio takes up again.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/HostHooks.h"

namespace qv::ogg {

enum class Codec { kUnknown, kVorbis, kOpus, kFlac };

// Granule positions are the stream's own sample counts (48 kHz for Opus).
struct Gap {
    int64_t before = -1;  // of the last whole page before the gap; -1: none
    int64_t after = -1;   // of the first whole page after it; -1: none follows
    // Of the second whole page after it, or -1: a decoder that seeks to a
    // point past this starts from a page after the gap, so it counts its
    // samples right.
    int64_t settled = -1;
};

struct StreamCheck {
    bool found = false;  // a stream's first page was found
    Codec codec = Codec::kUnknown;
    bool ended = false;        // its last whole page carries the end-of-stream mark
    int64_t lastGranule = -1;  // of its last whole page that has one
    std::vector<Gap> gaps;     // in stream order
};

// Reads the whole source; a read error ends the walk there, as the end of
// the file would. A file that is mostly false page starts gets a check
// with nothing found.
StreamCheck CheckStream(host::ByteSource& bytes);

}  // namespace qv::ogg
