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

namespace qv {

void RegisterFromWaveFile(BlockRecord* rec);

}  // namespace qv
