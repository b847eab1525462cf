// An MP3's exact length from its frame headers, without decoding it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/HostIo.h"

namespace qv::scan {

// The frames libsndfile's decoding of the MP3 `file` gives, found by walking
// its frame headers with the decoder libsndfile uses, set up as libsndfile
// sets it up. `announced` is the length libsndfile's handle gave at open: its
// reads stop there. Absent wherever the walk cannot vouch for what decoding
// would give (a header out of place: damage, junk or zeros after the audio; a
// change of format; a second stream; a frame count in the stream's tag that
// the frames do not bear out): those are counted by decoding.
std::optional<int64_t> Mp3Length(const std::shared_ptr<host::ReadOnlyFile>& file, int64_t announced);

}  // namespace qv::scan
