// An MP3's exact length from its frame headers, without decoding it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

// What the same walk finds of an MP3 that holds less than it announces.
struct Mp3Walk {
    std::optional<int64_t> length;  // as Mp3Length gives it
    // Frames the stream's tag (LAME or Xing) announces, less the encoder's
    // delay and padding; -1 without one.
    int64_t tagged = -1;
    // What the whole frames decode to, where the walk got through them all
    // and no tag trims them; -1 otherwise. More than `announced`: libsndfile,
    // whose reads stop there, took its length from the first frame's bit
    // rate (an untagged VBR file).
    int64_t framed = -1;
    // The file ends inside a frame: a frame header whose frame runs past
    // the end of the file follows the last whole one.
    bool cutInFrame = false;
};
Mp3Walk WalkMp3(const std::shared_ptr<host::ReadOnlyFile>& file, int64_t announced);

// An MP3 decoded as libsndfile decodes it (the same decoder, set up the
// same way), but to the end of its frames: for a file whose length
// libsndfile guessed short, and whose reads it stops there.
class Mp3Frames {
public:
    // Null when the decoder does not take the file; `file` must outlive it.
    static std::unique_ptr<Mp3Frames> Open(const host::ReadOnlyFile* file);
    ~Mp3Frames();
    Mp3Frames(const Mp3Frames&) = delete;
    Mp3Frames& operator=(const Mp3Frames&) = delete;

    // Up to n frames of interleaved samples, full scale 1: fewer only at
    // the end or on an error.
    int64_t Read(float* out, int64_t n);
    // Why decoding failed; empty while it has not.
    const std::string& Error() const { return error_; }

private:
    Mp3Frames() = default;
    struct State;
    std::unique_ptr<State> state_;
    std::string error_;
};

}  // namespace qv::scan
