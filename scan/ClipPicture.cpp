#include "scan/ClipPicture.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "blocks/dsp/ComplexFft.h"
#include "platform/RoundedMath.h"
#include "scan/Decode.h"
#include "scan/Files.h"

namespace qv::scan {

namespace {

using L = SpectrogramLayout;

// Bounds the picture whatever the caller passes (30 s at 48 kHz fits).
constexpr size_t kMaxColumns = 16384;

// Colour of a level t in [0, 1]: dark blue through purple and orange to
// pale yellow, so quiet is dark and loud is bright.
void Colour(double t, uint8_t* rgb) {
    static constexpr double kStops[][3] = {
        {0, 0, 4}, {40, 11, 84}, {122, 30, 120}, {200, 60, 80}, {246, 130, 30}, {252, 230, 150}};
    constexpr int kLast = 5;
    if (!(t > 0)) t = 0;  // also NaN
    t = std::min(t, 1.0) * kLast;
    const int i = std::min(static_cast<int>(t), kLast - 1);
    const double f = t - i;
    for (int c = 0; c < 3; ++c) {
        const double v = kStops[i][c] + (kStops[i + 1][c] - kStops[i][c]) * f;
        rgb[c] = static_cast<uint8_t>(std::lround(v));
    }
}

void Put(RgbImage& img, int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = img.At(x, y);
    p[0] = r;
    p[1] = g;
    p[2] = b;
}

// The image row of frequency hz (row 0 is the top, half the sample rate),
// or -1 when hz lies outside the picture.
int RowOf(double hz, double sampleRate) {
    if (!(sampleRate > 0) || !(hz >= 0) || hz > sampleRate / 2) return -1;
    const long bin = std::lround(hz * L::kFrame / sampleRate);
    return static_cast<int>(L::kBins - 1 - std::clamp<long>(bin, 0, L::kBins - 1));
}

}  // namespace

bool ReadClip(const std::string& path, std::vector<double>* samples, double* sampleRate, std::string* error) {
    SF_INFO info{};
    SoundFile file = SoundFile::Open(path, info);
    SNDFILE* f = file.get();
    if (f == nullptr) {
        Fail(error, path + ": " + sf_strerror(nullptr));
        return false;
    }
    if (info.channels <= 0 || info.samplerate <= 0) {
        Fail(error, path + ": not a sound file");
        return false;
    }
    const sf_count_t cap = static_cast<sf_count_t>(L::kMaxSeconds * info.samplerate);
    const sf_count_t want = std::clamp<sf_count_t>(info.frames, 0, cap);
    // Kept between clips, like the transform's buffer: pictures come by the
    // thousand and fresh buffers cost more in page faults than in use.
    thread_local std::vector<double> interleaved;
    interleaved.resize(static_cast<size_t>(want) * static_cast<size_t>(info.channels));
    const sf_count_t got = want > 0 ? sf_readf_double(f, interleaved.data(), want) : 0;
    file.reset();
    if (got < 0) {
        Fail(error, path + ": read error");
        return false;
    }
    samples->assign(static_cast<size_t>(got), 0.0);
    for (sf_count_t i = 0; i < got; ++i) {
        double sum = 0.0;
        for (int c = 0; c < info.channels; ++c) sum += interleaved[static_cast<size_t>(i * info.channels + c)];
        const double v = sum / info.channels;
        (*samples)[static_cast<size_t>(i)] = std::isfinite(v) ? v : 0.0;
    }
    *sampleRate = info.samplerate;
    return true;
}

size_t SpectrogramColumns(size_t n) {
    // One column per hop; the last frame may run past the end (padded).
    const size_t cols = n <= static_cast<size_t>(L::kFrame) ? 1 : (n - L::kFrame + L::kHop - 1) / L::kHop + 1;
    return std::min<size_t>(cols, kMaxColumns);
}

RgbImage RenderSpectrogram(const std::vector<double>& samples, double sampleRate, double lowHz, double highHz) {
    PrepareFftTwiddles();
    const size_t n = samples.size();
    const int frames = static_cast<int>(SpectrogramColumns(n));

    static const std::vector<double> window = [] {
        std::vector<double> w(L::kFrame);
        const double twoPi = 8.0 * std::atan(1.0);
        for (int i = 0; i < L::kFrame; ++i) w[static_cast<size_t>(i)] = 0.5 - 0.5 * rounded::Cos(twoPi * i / L::kFrame);
        return w;
    }();

    // Power per bin and frame.
    // Kept between pictures: a fresh buffer of this size costs more in page
    // faults and zeroing than the transforms that fill it.
    thread_local std::vector<double> power;
    power.resize(static_cast<size_t>(frames) * L::kBins);
    double re[L::kFrame], im[L::kFrame];
    double top = 0.0;
    for (int f = 0; f < frames; ++f) {
        const size_t start = static_cast<size_t>(f) * L::kHop;
        for (int i = 0; i < L::kFrame; ++i) {
            const size_t k = start + static_cast<size_t>(i);
            re[i] = k < n && std::isfinite(samples[k]) ? samples[k] * window[static_cast<size_t>(i)] : 0.0;
            im[i] = 0.0;
        }
        ComplexFft(L::kFrame, re, im);
        for (int b = 0; b < L::kBins; ++b) {
            const double p = re[b] * re[b] + im[b] * im[b];
            power[static_cast<size_t>(f) * L::kBins + b] = p;
            if (p > top) top = p;
        }
    }
    // The colour steps as power thresholds over the kRangeDb below the top:
    // a comparison per step instead of a logarithm per pixel.
    constexpr int kSteps = 255;
    double threshold[kSteps + 1];
    uint8_t palette[kSteps + 1][3];
    for (int k = 0; k <= kSteps; ++k) {
        threshold[k] = top * std::pow(10.0, (static_cast<double>(k) / kSteps - 1.0) * L::kRangeDb / 10.0);
        Colour(static_cast<double>(k) / kSteps, palette[k]);
    }

    RgbImage img(L::kMargin + frames, L::kBins);
    const int lowRow = RowOf(lowHz, sampleRate);
    const int highRow = RowOf(highHz, sampleRate);
    const bool band = lowRow >= 0 && highRow >= 0 && highRow <= lowRow;
    for (int y = 0; y < L::kBins; ++y) {
        const bool inBand = band && y >= highRow && y <= lowRow;
        for (int x = 0; x < L::kMargin; ++x) {
            if (inBand)
                Put(img, x, y, 60, 220, 160);
            else
                Put(img, x, y, 48, 48, 48);
        }
    }
    const int bin0 = L::kBins - 1;
    for (int f = 0; f < frames; ++f) {
        for (int b = 0; b < L::kBins; ++b) {
            const double p = power[static_cast<size_t>(f) * L::kBins + b];
            // The highest step whose threshold p reaches; none (silence, a
            // silent clip) is step 0.
            int k = 0;
            if (top > 0 && p >= threshold[0])
                k = static_cast<int>(std::upper_bound(threshold, threshold + kSteps + 1, p) - threshold) - 1;
            uint8_t* px = img.At(L::kMargin + f, bin0 - b);
            px[0] = palette[k][0];
            px[1] = palette[k][1];
            px[2] = palette[k][2];
        }
    }
    if (band) {
        // Dotted: band edges stay visible without hiding the call under them.
        for (int x = L::kMargin; x < img.width; x += 4) {
            for (int row : {lowRow, highRow}) {
                Put(img, x, row, 60, 220, 160);
                if (x + 1 < img.width) Put(img, x + 1, row, 60, 220, 160);
            }
        }
    }
    return img;
}

void MarkSpan(RgbImage& image, double sampleRate, double beginSeconds, double endSeconds) {
    if (image.width <= L::kMargin || !(sampleRate > 0)) return;
    // A frame's column shows the sound around its middle sample.
    auto column = [&](double seconds) {
        const double f = (seconds * sampleRate - L::kFrame / 2.0) / L::kHop;
        const double x = std::clamp(std::round(f), 0.0, static_cast<double>(image.width - 1 - L::kMargin));
        return L::kMargin + static_cast<int>(x);
    };
    if (!std::isfinite(beginSeconds) || !std::isfinite(endSeconds)) return;
    for (const int x : {column(beginSeconds), column(endSeconds)}) {
        for (int y = 0; y < image.height; ++y) {
            if (y % 6 < 4) Put(image, x, y, 255, 255, 255);
        }
    }
}

bool WriteSpectrogramPng(const std::string& clipPath, const std::string& pngPath, double lowHz, double highHz,
                         std::string* error) {
    thread_local std::vector<double> samples;
    double rate = 0;
    if (!ReadClip(clipPath, &samples, &rate, error)) return false;
    return WritePng(pngPath, RenderSpectrogram(samples, rate, lowHz, highHz), error);
}

}  // namespace qv::scan
