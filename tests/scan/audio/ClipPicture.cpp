#include "scan/audio/ClipPicture.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "tests/scan/review/ReviewClips.h"
#include "tests/support/ClipTempDir.h"

namespace qv::scan {
namespace {

using L = SpectrogramLayout;
using test::ClipTempDir;
using test::Tone;
using test::WriteClip;

constexpr double kRate = 22050;

int Brightness(const RgbImage& img, int x, int y) {
    const uint8_t* p = img.At(x, y);
    return p[0] + p[1] + p[2];
}

// The row of the brightest pixel in column x (first picture column on).
int BrightestRow(const RgbImage& img, int x) {
    int best = 0;
    for (int y = 1; y < img.height; ++y)
        if (Brightness(img, x, y) > Brightness(img, x, best)) best = y;
    return best;
}

bool IsBandColour(const RgbImage& img, int x, int y) {
    const uint8_t* p = img.At(x, y);
    return p[0] == 60 && p[1] == 220 && p[2] == 160;
}

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(Spectrogram, ToneLandsOnItsRowWithHighFrequenciesOnTop) {
    struct Case {
        double hz;
        int row;  // 256 - round(hz * 512 / 22050)
    } cases[] = {{1000, 233}, {4750, 146}, {9000, 47}, {10500, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        const RgbImage img = RenderSpectrogram(Tone(0.5, c.hz, 0.5), kRate, 4000, 5500);
        ASSERT_EQ(img.height, L::kBins);
        // A column well inside the clip, away from the dotted band lines.
        const int x = L::kMargin + 22;
        EXPECT_NEAR(BrightestRow(img, x), c.row, 1);
    }
}

TEST(Spectrogram, ShowsTheEightyDecibelsBelowTheLoudestPoint) {
    // A loud tone, one 40 dB down (shown, dimmer), one 100 dB down (not shown).
    std::vector<double> mix = Tone(0.5, 1000, 0.5);
    const std::vector<double> mid = Tone(0.5, 3000, 0.005), faint = Tone(0.5, 9000, 0.000005);
    for (size_t i = 0; i < mix.size(); ++i) mix[i] += mid[i] + faint[i];
    const RgbImage img = RenderSpectrogram(mix, kRate, 4000, 5500);
    const int x = L::kMargin + 22;
    const int loud = Brightness(img, x, 233), dim = Brightness(img, x, 256 - 70), gone = Brightness(img, x, 47);
    EXPECT_GT(loud, dim);
    EXPECT_GT(dim, 200);
    EXPECT_EQ(gone, 4);
}

TEST(Spectrogram, WidthIsOneColumnPerHopAfterTheMargin) {
    struct Case {
        size_t samples;
        int columns;
    } cases[] = {{0, 1}, {100, 1}, {512, 1}, {513, 2}, {640, 2}, {641, 3}, {22050, 170}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        const RgbImage img = RenderSpectrogram(std::vector<double>(c.samples, 0.1), kRate, 4000, 5500);
        EXPECT_EQ(img.width, L::kMargin + c.columns);
        EXPECT_EQ(img.pixels.size(), static_cast<size_t>(img.width) * img.height * 3);
    }
}

TEST(Spectrogram, BandIsMarkedInTheMarginAndByDottedEdges) {
    const RgbImage img = RenderSpectrogram(Tone(0.3, 1000, 0.5), kRate, 4000, 5500);
    const int high = 256 - 128;  // 5500 Hz: bin 127.7
    const int low = 256 - 93;    // 4000 Hz: bin 92.9
    for (int y = 0; y < img.height; ++y) {
        SCOPED_TRACE(y);
        EXPECT_EQ(IsBandColour(img, 0, y), y >= high && y <= low);
        EXPECT_EQ(IsBandColour(img, L::kMargin, y), y == high || y == low);
        EXPECT_FALSE(IsBandColour(img, L::kMargin + 2, y));  // the gaps of the dots
    }
}

TEST(Spectrogram, BandOutsideThePictureIsNotMarked) {
    // At 8 kHz the picture ends at 4 kHz: no room for 4000..5500 as a band.
    for (double rate : {8000.0, 22050.0}) {
        const double low = rate == 8000 ? 4000 : 12000;
        const RgbImage img = RenderSpectrogram(Tone(0.3, 1000, 0.5, rate), rate, low, low + 1500);
        for (int y = 0; y < img.height; ++y) EXPECT_FALSE(IsBandColour(img, 0, y)) << rate << " row " << y;
    }
}

TEST(Spectrogram, SilenceAndNonFiniteSamplesGiveAnEvenDarkPicture) {
    std::vector<double> odd(3000, 0.0);
    odd[100] = std::nan("");
    odd[700] = INFINITY;
    odd[1500] = -INFINITY;
    for (const auto& samples : {std::vector<double>(3000, 0.0), odd}) {
        const RgbImage img = RenderSpectrogram(samples, kRate, 4000, 5500);
        for (int x = L::kMargin; x < img.width; ++x)
            for (int y = 0; y < img.height; y += 7) {
                if (IsBandColour(img, x, y)) continue;
                ASSERT_EQ(Brightness(img, x, y), 4) << x << "," << y;
            }
    }
}

// Noise from a fixed generator over a tone near 4.7 kHz, their level
// falling by a factor `fall` a sample: integer, sum and product steps only,
// so every system makes the same samples.
std::vector<double> FadingNoise(size_t n, double scale, double fall) {
    std::vector<double> v(n);
    uint32_t state = 12345;
    double level = scale;
    const double twoCos = 0.4902;  // 2 cos(2 pi 4722 / 22050)
    double s1 = 0.0, s2 = -0.5;   // the tone by its recurrence
    for (double& x : v) {
        state = state * 1664525u + 1013904223u;
        const double tone = twoCos * s1 - s2;
        s2 = s1;
        s1 = tone;
        x = ((static_cast<double>(state >> 8) * 0x1p-24 - 0.5) * 0.05 + tone) * level;
        level *= fall;
    }
    return v;
}

uint64_t Digest(const RgbImage& img) {
    uint64_t h = 14695981039346656037ull;
    auto mix = [&](uint64_t byte) { h = (h ^ byte) * 1099511628211ull; };
    mix(static_cast<uint64_t>(img.width));
    mix(static_cast<uint64_t>(img.height));
    for (uint8_t b : img.pixels) mix(b);
    return h;
}

// The pictures these inputs gave before the level lookup and the frame
// loop were made faster: the same pixels, bit for bit. The fading noise
// (115 dB over 3 s) reaches every one of the 256 level colours; the
// others take the padded, non-finite, overflowing (top power infinite) and
// subnormal (thresholds down to 0) paths.
TEST(Spectrogram, PixelsAreThoseOfTheReferenceRendering) {
    std::vector<double> odd = FadingNoise(66150, 1.0, 0.9998);
    for (size_t i = 0; i < 5000; i += 97) odd[i] = i % 2 ? std::nan("") : -INFINITY;
    struct Case {
        const char* name;
        std::vector<double> samples;
        double rate;
        uint64_t digest;
    } cases[] = {
        {"fading", FadingNoise(66150, 1.0, 0.9998), kRate, 0x97bc7a0308c13aceull},
        {"short", FadingNoise(300, 0.5, 1.0), kRate, 0x41d5c7c5d79518f7ull},
        {"non-finite", odd, kRate, 0x25880d64cfbbe312ull},
        {"overflowing", FadingNoise(4000, 1e160, 0.999), 48000, 0x8e1aab6b3ec1eb6full},
        {"subnormal", FadingNoise(4000, 1e-160, 0.999), kRate, 0xd5e2c43146df2cc7ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RgbImage img = RenderSpectrogram(c.samples, c.rate, 4000, 5500);
        EXPECT_EQ(Digest(img), c.digest);
    }
    const RgbImage fading = RenderSpectrogram(cases[0].samples, kRate, 4000, 5500);
    std::set<uint32_t> colours;
    for (int y = 0; y < fading.height; ++y)
        for (int x = L::kMargin; x < fading.width; ++x) {
            const uint8_t* p = fading.At(x, y);
            if (!IsBandColour(fading, x, y)) colours.insert(uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]);
        }
    EXPECT_EQ(colours.size(), 256u);
}

TEST(Spectrogram, PngFileMatchesTheRenderingAndIsTheSameEveryTime) {
    ClipTempDir dir;
    // Stereo clip with the tone in one channel only: read as the mix.
    std::vector<double> stereo;
    for (double v : Tone(0.6, 4750, 0.8, kRate, 60)) {
        stereo.push_back(v);
        stereo.push_back(0.0);
    }
    ASSERT_TRUE(WriteClip(dir.File("a.wav"), stereo, 22050, 2));
    std::string err;
    ASSERT_TRUE(WriteSpectrogramPng(dir.File("a.wav"), dir.File("a.png"), 4000, 5500, &err)) << err;
    const std::string first = ReadAll(dir.File("a.png"));
    ASSERT_TRUE(WriteSpectrogramPng(dir.File("a.wav"), dir.File("a.png"), 4000, 5500, &err)) << err;
    EXPECT_EQ(ReadAll(dir.File("a.png")), first);

    std::vector<double> mono;
    double rate = 0;
    ASSERT_TRUE(ReadClip(dir.File("a.wav"), &mono, &rate, &err)) << err;
    EXPECT_EQ(rate, kRate);
    ASSERT_EQ(mono.size(), stereo.size() / 2);
    RgbImage fromFile;
    ASSERT_TRUE(ReadPng(dir.File("a.png"), &fromFile, &err)) << err;
    const RgbImage expected = RenderSpectrogram(mono, rate, 4000, 5500);
    EXPECT_EQ(fromFile.width, expected.width);
    EXPECT_EQ(fromFile.height, expected.height);
    EXPECT_TRUE(fromFile.pixels == expected.pixels);
    // The review server's picture in memory is the file's bytes.
    std::string inMemory;
    ASSERT_TRUE(EncodePng(expected, &inMemory, &err)) << err;
    EXPECT_EQ(inMemory, first);
    // Only the picture is left: no temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 2);
}

// A clip's samples held in memory give the picture its 16-bit file gives,
// to the byte: the worker pictures its clips from the samples it holds.
TEST(Spectrogram, HeldSamplesGiveTheirFilesPicture) {
    ClipTempDir dir;
    auto tone = [](double seconds, int rate) {
        std::vector<int16_t> s;
        for (double v : Tone(seconds, 4750, 0.7, rate, 60)) s.push_back(static_cast<int16_t>(std::lround(v * 32767)));
        return s;
    };
    std::vector<int16_t> extremes(20000);
    for (size_t i = 0; i < extremes.size(); ++i) extremes[i] = (i / 5) % 2 ? int16_t{32767} : int16_t{-32768};
    struct Case {
        const char* what;
        std::vector<int16_t> samples;
        int rate;
    } cases[] = {
        {"a call-like tone", tone(0.8, 22050), 22050},
        {"the 16-bit extremes", extremes, 22050},
        {"nothing", {}, 22050},
        {"one sample", {-32768}, 22050},
        {"past the picture's 30 s", tone(30.5, 22050), 22050},
        {"at 48 kHz", tone(0.5, 48000), 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SF_INFO info{};
        info.samplerate = c.rate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(dir.File("c.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        const sf_count_t n = static_cast<sf_count_t>(c.samples.size());
        ASSERT_EQ(sf_write_short(f, c.samples.data(), n), n);
        ASSERT_EQ(sf_close(f), 0);
        std::string err;
        ASSERT_TRUE(WriteSpectrogramPng(dir.File("c.wav"), dir.File("file.png"), 4000, 5500, &err)) << err;
        ASSERT_TRUE(WriteSpectrogramPng(c.samples.data(), c.samples.size(), c.rate, dir.File("held.png"), 4000, 5500,
                                        &err))
            << err;
        const std::string fromFile = ReadAll(dir.File("file.png"));
        EXPECT_FALSE(fromFile.empty());
        EXPECT_TRUE(ReadAll(dir.File("held.png")) == fromFile);
    }
    // No rate, or nowhere to write: no picture.
    std::string err;
    const std::vector<int16_t> some = tone(0.2, 22050);
    EXPECT_FALSE(WriteSpectrogramPng(some.data(), some.size(), 0, dir.File("norate.png"), 4000, 5500, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.File("norate.png")));
    err.clear();
    EXPECT_FALSE(WriteSpectrogramPng(some.data(), some.size(), 22050, dir.File("no/dir/x.png"), 4000, 5500, &err));
    EXPECT_FALSE(err.empty());
}

TEST(Spectrogram, FailuresLeaveNoPicture) {
    ClipTempDir dir;
    {
        std::ofstream(dir.File("junk.wav")) << "not a wave file";
    }
    ASSERT_TRUE(WriteClip(dir.File("ok.wav"), Tone(0.2, 1000, 0.5)));
    struct Case {
        std::string clip, png;
    } cases[] = {
        {dir.File("missing.wav"), dir.File("missing.png")},
        {dir.File("junk.wav"), dir.File("junk.png")},
        {dir.File("ok.wav"), dir.File("no/such/dir/ok.png")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        std::string err;
        EXPECT_FALSE(WriteSpectrogramPng(c.clip, c.png, 4000, 5500, &err));
        EXPECT_FALSE(err.empty());
        EXPECT_FALSE(std::filesystem::exists(c.png));
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 2);
    std::string err;
    EXPECT_FALSE(WritePng(dir.File("empty.png"), RgbImage{}, &err));
    EXPECT_FALSE(std::filesystem::exists(dir.File("empty.png")));
}

}  // namespace
}  // namespace qv::scan
