#include "scan/audio/ClipPicture.h"

#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "blocks/dsp/ComplexFft.h"
#include "platform/RoundedMath.h"
#include "scan/audio/Decode.h"
#include "scan/core/Files.h"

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

namespace {

constexpr int kSteps = 255;  // colour steps above the darkest

// The highest step k whose threshold p reaches, 0 when p is below them all
// or NaN:
// what a binary search over the thresholds finds, found from a guess. The
// guess comes from p's binary exponent and mantissa, a log2 at most 0.09
// below the true one, so it is at most a step or two low (more only where
// rounding makes thresholds equal); two comparisons without branches bring
// it up, and the loops after them, which then seldom run, settle it exactly
// as the search would. threshold[kSteps + 1] and [kSteps + 2] are +inf;
// top is finite.
int Step(double p, const double* threshold, double log2Top, double stepsPerOctave) {
    const uint64_t bits = std::bit_cast<uint64_t>(p);
    const double log2P = static_cast<double>(static_cast<int>(bits >> 52) - 1023) +
                         static_cast<double>(bits & ((uint64_t{1} << 52) - 1)) * 0x1p-52;
    const double guess = kSteps + (log2P - log2Top) * stepsPerOctave;
    int k = static_cast<int>(std::min(std::max(guess, 0.0), static_cast<double>(kSteps)));
    // The thresholds rise: the second comparison holds only with the first.
    k += static_cast<int>(p >= threshold[k + 1]) + static_cast<int>(p >= threshold[k + 2]);
    while (k < kSteps && p >= threshold[k + 1]) ++k;
    // Written so that a NaN (an overflow in the transform) ends at 0, as in the search.
    while (k > 0 && !(p >= threshold[k])) --k;
    return k;
}

// Power per bin of each frame of the samples, a column of kBins per frame;
// returns the largest.
double FramePowers(const std::vector<double>& samples, int frames, std::vector<double>& power) {
    static const std::vector<double> window = [] {
        std::vector<double> w(L::kFrame);
        const double twoPi = 8.0 * std::atan(1.0);
        for (int i = 0; i < L::kFrame; ++i) w[static_cast<size_t>(i)] = 0.5 - 0.5 * rounded::Cos(twoPi * i / L::kFrame);
        return w;
    }();

    // The samples the frames cover, non-finite ones and the padding past
    // the end as 0, so that the loop over a frame has no tests in it.
    // Buffers are kept between pictures: fresh ones of this size cost more
    // in page faults and zeroing than the transforms that fill them.
    const size_t n = samples.size();
    thread_local std::vector<double> clean;
    const size_t covered = static_cast<size_t>(frames - 1) * L::kHop + L::kFrame;
    clean.resize(covered);
    const size_t given = std::min(n, covered);
    for (size_t k = 0; k < given; ++k) clean[k] = std::isfinite(samples[k]) ? samples[k] : 0.0;
    std::fill(clean.begin() + static_cast<std::ptrdiff_t>(given), clean.end(), 0.0);

    power.resize(static_cast<size_t>(frames) * L::kBins);
    double re[L::kFrame], im[L::kFrame];
    double top = 0.0;
    for (int f = 0; f < frames; ++f) {
        const double* x = clean.data() + static_cast<size_t>(f) * L::kHop;
        for (int i = 0; i < L::kFrame; ++i) {
            re[i] = x[i] * window[static_cast<size_t>(i)];
            im[i] = 0.0;
        }
        ComplexFft(L::kFrame, re, im);
        double* col = power.data() + static_cast<size_t>(f) * L::kBins;
        for (int b = 0; b < L::kBins; ++b) {
            const double p = re[b] * re[b] + im[b] * im[b];
            col[b] = p;
            if (p > top) top = p;
        }
    }
    return top;
}

// The colour steps as power thresholds over the kRangeDb below the top: a
// comparison per step instead of a logarithm per pixel.
struct Levels {
    double threshold[kSteps + 3];
    uint8_t palette[kSteps + 1][3];
    double top = 0.0;
    // The guess needs a finite top; past that (samples near the largest
    // doubles) the search is the plain one.
    bool guessable = false;
    double log2Top = 0.0;
    double stepsPerOctave = 0.0;
};

void MakeLevels(double top, Levels& v) {
    for (int k = 0; k <= kSteps; ++k) {
        v.threshold[k] = top * std::pow(10.0, (static_cast<double>(k) / kSteps - 1.0) * L::kRangeDb / 10.0);
        Colour(static_cast<double>(k) / kSteps, v.palette[k]);
    }
    v.threshold[kSteps + 1] = v.threshold[kSteps + 2] = std::numeric_limits<double>::infinity();
    v.top = top;
    v.guessable = top > 0 && top <= std::numeric_limits<double>::max();
    v.log2Top = v.guessable ? std::log2(top) : 0.0;
    v.stepsPerOctave = kSteps * 10.0 * 0.30102999566398120 / L::kRangeDb;  // 10 log10(2) dB an octave
}

// Each power's colour step, in the same layout.
void StepsOf(const std::vector<double>& power, const Levels& v, std::vector<uint8_t>& steps) {
    steps.resize(power.size());
    const double* pw = power.data();
    uint8_t* st = steps.data();
    const size_t count = steps.size();
    if (v.guessable) {
        for (size_t i = 0; i < count; ++i) {
            st[i] = static_cast<uint8_t>(Step(pw[i], v.threshold, v.log2Top, v.stepsPerOctave));
        }
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        const double p = pw[i];
        // None (silence, a silent clip) is step 0.
        int k = 0;
        if (v.top > 0 && p >= v.threshold[0])
            k = static_cast<int>(std::upper_bound(v.threshold, v.threshold + kSteps + 1, p) - v.threshold) - 1;
        st[i] = static_cast<uint8_t>(k);
    }
}

// The image of the steps, a column per frame, with the band lowHz..highHz
// marked: a strip in the margin and dotted lines at its edges.
void Paint(const std::vector<uint8_t>& steps, int frames, const Levels& v, double sampleRate, double lowHz,
           double highHz, RgbImage& img) {
    img.width = L::kMargin + frames;
    img.height = L::kBins;
    img.pixels.resize(static_cast<size_t>(img.width) * img.height * 3);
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
        const uint8_t* step = steps.data() + (L::kBins - 1 - y);
        uint8_t* px = img.At(L::kMargin, y);
        for (int f = 0; f < frames; ++f, px += 3) {
            const uint8_t* c = v.palette[step[static_cast<size_t>(f) * L::kBins]];
            px[0] = c[0];
            px[1] = c[1];
            px[2] = c[2];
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
}

void Render(const std::vector<double>& samples, double sampleRate, double lowHz, double highHz, RgbImage& img) {
    PrepareFftTwiddles();
    const int frames = static_cast<int>(SpectrogramColumns(samples.size()));
    // Kept between pictures, as the samples are.
    thread_local std::vector<double> power;
    thread_local std::vector<uint8_t> steps;
    Levels levels;
    MakeLevels(FramePowers(samples, frames, power), levels);
    StepsOf(power, levels, steps);
    Paint(steps, frames, levels, sampleRate, lowHz, highHz, img);
}

}  // namespace

RgbImage RenderSpectrogram(const std::vector<double>& samples, double sampleRate, double lowHz, double highHz) {
    RgbImage img;
    Render(samples, sampleRate, lowHz, highHz, img);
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

namespace {

// Render + WritePng. Kept between pictures, like the samples: the image is
// a few hundred kB, which malloc would hand back to the system and fault
// in again.
bool WritePicture(const std::vector<double>& samples, double rate, const std::string& pngPath, double lowHz,
                  double highHz, std::string* error) {
    thread_local RgbImage image;
    Render(samples, rate, lowHz, highHz, image);
    return WritePng(pngPath, image, error);
}

}  // namespace

bool WriteSpectrogramPng(const std::string& clipPath, const std::string& pngPath, double lowHz, double highHz,
                         std::string* error) {
    thread_local std::vector<double> samples;
    double rate = 0;
    if (!ReadClip(clipPath, &samples, &rate, error)) return false;
    return WritePicture(samples, rate, pngPath, lowHz, highHz, error);
}

bool WriteSpectrogramPng(const int16_t* samples, size_t n, double sampleRate, const std::string& pngPath,
                         double lowHz, double highHz, std::string* error) {
    if (!(sampleRate > 0)) return Fail(error, pngPath + ": no sample rate");
    // What ReadClip reads of the clip's file: no more than kMaxSeconds of
    // it, each sample as libsndfile scales a 16-bit one (exactly).
    const double cap = L::kMaxSeconds * sampleRate;
    if (samples == nullptr) n = 0;
    if (cap < static_cast<double>(n)) n = static_cast<size_t>(cap);
    thread_local std::vector<double> x;
    x.resize(n);
    for (size_t i = 0; i < n; ++i) x[i] = samples[i] * (1.0 / 32768.0);
    return WritePicture(x, sampleRate, pngPath, lowHz, highHz, error);
}

}  // namespace qv::scan
