// From Wave File: delivers a PCM wave recording frame by frame as doubles in
// [-1, 1), then silence for as long as the run lasts.
//
// Parameters: sampleRate, frameSize, numChannels, channelMajor, fileName.
// Integer work: framesDelivered, dataFrames, bitsPerSample, fileSampleRate,
// fileChannels, blockAlign, inRiffChunk, inDataChunk.
// Pointer work: frame buffer, open file (a riff::Reader), file name, data
// chunk record, RIFF chunk record (riff::Chunk).
#pragma once

#include "block/BlockRecord.h"
#include "block/Params.h"

namespace qv {

void RegisterFromWaveFile(BlockRecord* rec);

struct FromWaveFileParams {
    double sampleRate = 0.0;  // the recording must have this rate
    int32_t frameSize = 0;
    int32_t numChannels = 1;  // the recording must have this many
    bool channelMajor = false;
    const char* fileName = "";
};
BlockSpec FromWaveFileBlock(const FromWaveFileParams& p);
// True once the recording has been delivered to its last sample: every later
// frame is silence (exact zeros).
bool FromWaveFileDone(BlockRecord* rec);
// Position of fileName among the parameters: a host reads it to find the
// recording the model opens.
inline constexpr int kFromWaveFileNameParam = 4;

}  // namespace qv
