// What a program embedding the detector must know of it to place its clips
// and levels in the recording: its rate, frame, delays, hourly step and
// band, and the paths its blocks read and write. The instance table is built
// from these same values, so a host cannot fall out of step with it.
#pragma once

#include <cstdint>

#include "blocks/io/FromWaveFile.h"

namespace qv::facts {

inline constexpr int kSampleRate = 22050;
inline constexpr int64_t kFrameSize = 8192;
// The clip feed runs this many samples behind the recording (zeros first).
inline constexpr int64_t kClipDelay = 15000;
// Clip & Save's audio window, in frames.
inline constexpr int64_t kClipWindowFrames = 4;
// A level line at the start and one every this many frames.
inline constexpr int64_t kHourlySteps = 9690;
// The band the detector listens to.
inline constexpr double kBandLowHz = 4000.0;
inline constexpr double kBandHighHz = 5500.0;
// Parameter of From Wave File that names its recording.
inline constexpr int kRecordingNameParam = kFromWaveFileNameParam;

// The model's own paths, as its blocks hold them: drive-letter paths that
// platform/HostPath.h maps below the working directory. A stand-alone run's
// user lays out its folder by them, so their text never changes.
inline constexpr const char* kRecordingPath = "c:\\My Recordings\\Soundfile.wav";  // From Wave File
inline constexpr const char* kClipDirectory = "c:\\temp\\Calls";                   // Clip & Save
inline constexpr const char* kStopFile = "c:\\stop.txt";                           // File Exist
inline constexpr const char* kLogFile = "c:\\Temp\\Calls\\LogZera.txt";            // To Log File

}  // namespace qv::facts
