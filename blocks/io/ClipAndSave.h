// Clip & Save block: writes one sound file, a clip, for every gate run that
// has ended. Inputs: the audio window (channels x windowSize) and the gate
// window (windowSize) of the last frames, the newest inFrameSize rows being
// new in each step. Integer work 0 counts the completed updates (saturating
// at the int maximum).
//
// Choices where the block's description leaves freedom:
//  - A run whose last row was the last row of the previous window is written
//    in the next step, when it lies just before the new rows and the first
//    new row is unset; each run is written exactly once.
//  - A gate value counts as set when it is nonzero and not a NaN.
//  - A clipFormat outside 1..8, or a clip name longer than 511 characters,
//    writes no clip and sets "Error creating clip file".
//  - A stampMode outside 1..3 leaves the stamp out of the name.
//  - A clip is written under a temporary name (".<name>.<unique>.tmp") in
//    the clip directory and takes its final name only when it is whole; a
//    failed clip leaves nothing behind. The serial is the first free one,
//    claimed without replacing anything, and goes on past 99 (_100, ...)
//    rather than overwrite a clip.
//  - Parameters that cannot describe the bound inputs (no rows, no channels,
//    windows wider than the ports) make the block write nothing.
#pragma once

#include <ctime>
#include <string>

#include "block/BlockRecord.h"
#include "block/Params.h"

namespace qv {

void RegisterClipAndSave(BlockRecord* rec);

struct ClipAndSaveParams {
    int32_t inFrameSize = 0;  // rows new in each step
    int32_t windowSize = 0;   // rows of both windows
    int32_t numChannels = 1;
    bool channelMajor = false;
    const char* clipPrefix = "";
    const char* clipDirectory = "";
    int32_t clipFormat = 1;  // 1..8
    int32_t stampMode = 1;   // 1..3
    double sampleRate = 0.0;
};
BlockSpec ClipAndSaveBlock(const ClipAndSaveParams& p);

// "_hhh.mm.ss" of an elapsed time in seconds.
std::string ElapsedStamp(double seconds);

// "_YYYY-MM-DD_hh.mm.ss" of a calendar time, in UTC or local time; empty if
// the time cannot be broken down.
std::string ClockStamp(std::time_t now, bool utc);

}  // namespace qv
