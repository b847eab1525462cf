// Spectrogram images of detection clips for the review page.
//
// A clip is cut into 512-sample frames every 128 samples, each frame weighed
// with a Hann window and transformed with the project's own FFT; the picture
// shows 0 Hz (bottom row) to half the sample rate (top row), one column per
// frame, level in dB over the 80 dB below the clip's loudest point. The
// detector's band is marked by a tinted strip at the left edge and dotted
// lines across the image at its edges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scan/audio/Png.h"

namespace qv::scan {

struct SpectrogramLayout {
    static constexpr int kFrame = 512;
    static constexpr int kHop = 128;
    static constexpr int kBins = kFrame / 2 + 1;  // image rows
    static constexpr int kMargin = 6;             // band strip, in columns
    static constexpr double kRangeDb = 80.0;
    // Clips are at most a few seconds; anything past this is left out of the
    // picture so a mistaken input cannot ask for a giant image.
    static constexpr double kMaxSeconds = 30.0;
};

// Columns of the picture of n samples (past kMaxSeconds, the picture's cap).
size_t SpectrogramColumns(size_t n);

// Reads a wave clip (any channel count, mixed to mono) as samples in
// [-1, 1]. At most kMaxSeconds of it are read.
bool ReadClip(const std::string& path, std::vector<double>* samples, double* sampleRate, std::string* error);

// The picture of samples at sampleRate with the band lowHz..highHz marked
// (a band outside 0..sampleRate/2 is not marked). Always at least one
// column wide: a clip shorter than a frame is padded with silence.
RgbImage RenderSpectrogram(const std::vector<double>& samples, double sampleRate, double lowHz, double highHz);

// Marks a span of the picture's sound, in seconds from its first sample,
// with dashed white lines at the columns where it begins and ends (the
// call within its context).
void MarkSpan(RgbImage& image, double sampleRate, double beginSeconds, double endSeconds);

// ReadClip + RenderSpectrogram + WritePng (whole file under pngPath or none).
bool WriteSpectrogramPng(const std::string& clipPath, const std::string& pngPath, double lowHz, double highHz,
                         std::string* error);
// The same for a mono clip's n 16-bit samples at sampleRate, held already:
// the picture is the one its 16-bit file gives, byte for byte.
bool WriteSpectrogramPng(const int16_t* samples, size_t n, double sampleRate, const std::string& pngPath,
                         double lowHz, double highHz, std::string* error);

}  // namespace qv::scan
