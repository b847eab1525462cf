// The eight clip writers of the Clip & Save block: each writes the audio rows
// a to b-1 (b exclusive) of the block's audio window, all channels, to one new
// file and closes it before returning. A failure closes the file, keeps what
// was written and sets the root's errorStatus to one of the texts below.
//
// 16-bit samples are q = floor(v * 32767 + 0.5) with the low 16 bits kept:
// nothing is clipped and values beyond +-1 wrap around. To keep that defined
// for every double, q passes through a saturating 64-bit step first: NaN
// gives 0, q at or above 2^63 (and +inf) gives 0x7FFF...F whose low bits are
// -1, q below -2^63 (and -inf) gives -2^63 whose low bits are 0.
#pragma once

#include <cstdint>

#include "block/BlockRecord.h"

namespace qv {

inline constexpr const char* kClipCreateError = "Error creating clip file";
inline constexpr const char* kClipWriteError = "Error writing clip file";
inline constexpr const char* kClipAiffChannelsError = "AIFF clip file can only save up to two channels.";

// The audio window a clip is cut from. Row r of channel c is element
// r + c * windowSize when channelMajor is set, r * channels + c otherwise.
struct ClipAudio {
    const double* const* samples = nullptr;  // one pointer per element
    int64_t count = 0;                       // elements behind samples
    int32_t windowSize = 0;
    int32_t channels = 0;
    bool channelMajor = false;
    double sampleRate = 0.0;
};

// Every writer first checks that rows a..b-1 of all channels lie inside the
// window and that the clip's sizes fit the format's header fields; when they
// do not, no file is created and errorStatus is "Error creating clip file".
using ClipWriterFn = void (*)(BlockRecord* rec, const char* hostPath, const ClipAudio& audio,
                              int32_t a, int32_t b);

void WriteWaveClip(BlockRecord* rec, const char* hostPath, const ClipAudio& audio, int32_t a, int32_t b);
void WriteMacClip(BlockRecord* rec, const char* hostPath, const ClipAudio& audio, int32_t a, int32_t b);
// Matrix file with soundData and fs, in the machine's byte order (the type
// word records it).
void WriteMatrixClip(BlockRecord* rec, const char* hostPath, const ClipAudio& audio, int32_t a, int32_t b);
void WriteTextDoubleClip(BlockRecord* rec, const char* hostPath, const ClipAudio& audio, int32_t a,
                         int32_t b);
void WriteTextIntClip(BlockRecord* rec, const char* hostPath, const ClipAudio& audio, int32_t a, int32_t b);
void WriteDoubleClip(BlockRecord* rec, const char* hostPath, const ClipAudio& audio, int32_t a, int32_t b);
void WriteBinClip(BlockRecord* rec, const char* hostPath, const ClipAudio& audio, int32_t a, int32_t b);
void WriteAiffClip(BlockRecord* rec, const char* hostPath, const ClipAudio& audio, int32_t a, int32_t b);

// Writer and file extension of a clipFormat 1..8; null for any other value.
ClipWriterFn ClipWriter(int32_t format);
const char* ClipExtension(int32_t format);

// The 16-bit encoding described above.
int16_t ClipSample16(double v);

// v as an 80-bit IEEE 754 extended value, big-endian, as AIFF stores its
// sample rate.
void ToExtended80(double v, uint8_t out[10]);

}  // namespace qv
