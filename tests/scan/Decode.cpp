/*
 * Recordings are written as small sound files into a scratch directory, opened as a
 * RecordingSource and read back as one byte stream. That stream is a wave header followed by mono
 * 16-bit samples at 22050 Hz, whatever the rate, channels or sample format of the file. The usual
 * path is Write, Open, ReadAll, then Samples, which turns the bytes into numbers to compare. The
 * remaining tests cover channel choice, refused and truncated files, and how far back a reader may
 * step.
 */
#include "scan/Decode.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::scan {
namespace {

namespace fs = std::filesystem;

class ScanDecode : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side out of each other's files.
        dir_ = fs::temp_directory_path() / ("qv_decode_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    // Runs after a failed ASSERT too. The sources are locals of the test body, so they are gone
    // before their files are.
    void TearDown() override { fs::remove_all(dir_); }

    // Interleaved frames of doubles written through libsndfile.
    std::string Write(const char* name, int format, int rate, int channels, const std::vector<double>& frames) {
        // The frame count is frames.size() / channels, so the vector must hold whole frames. For
        // integer formats the clipping command makes libsndfile hold values beyond full scale at
        // the limit instead of letting them wrap.
        const std::string path = (dir_ / name).string();
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = format;
        SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
        // EXPECT_NE records the failure but does not leave the function, so a null handle has to
        // be turned away here.
        if (sf == nullptr) return path;
        sf_command(sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        sf_writef_double(sf, frames.data(), static_cast<sf_count_t>(frames.size()) / channels);
        sf_close(sf);
        return path;
    }

    // The whole stream as the detector's reader takes it: rising, in pieces.
    static bool ReadAll(RecordingSource& src, std::vector<unsigned char>& out) {
        // ReadAt may deliver less than asked, so the position moves on by what came. Zero or a
        // negative count before Size() means failure, which also keeps the loop from spinning
        // without progress.
        out.assign(static_cast<size_t>(src.Size()), 0);
        uint64_t pos = 0;
        while (pos < src.Size()) {
            const size_t n = std::min<uint64_t>(5000, src.Size() - pos);
            const long long got = src.ReadAt(pos, out.data() + pos, n);
            if (got <= 0) return false;
            pos += static_cast<uint64_t>(got);
        }
        return true;
    }

    static std::vector<int16_t> Samples(const std::vector<unsigned char>& bytes) {
        // The stream must hold at least the header, or the unsigned subtraction wraps to a huge
        // size.
        std::vector<int16_t> s((bytes.size() - kWaveHeaderSize) / 2);
        for (size_t i = 0; i < s.size(); ++i) {
            // Low byte first; the cast brings back the sign, so 0x00 0x80 is 32768 and becomes
            // -32768.
            s[i] = static_cast<int16_t>(bytes[kWaveHeaderSize + 2 * i] | (bytes[kWaveHeaderSize + 2 * i + 1] << 8));
        }
        return s;
    }

    fs::path dir_;
};

TEST_F(ScanDecode, MonoDetectorRatePcmPassesSampleForSample) {
    std::vector<double> frames;
    // 7919 is odd, so the products modulo 65536 do not repeat within 30000 steps: the samples are
    // all different and spread over the 16-bit range, starting at -32768.
    for (int i = 0; i < 30000; ++i) frames.push_back(((i * 7919) % 65536 - 32768) / 32768.0);
    const std::string path = Write("a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, frames);
    std::string error;
    auto src = RecordingSource::Open(path, {}, error);
    ASSERT_TRUE(src) << error;
    EXPECT_TRUE(src->Info().passThrough);
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(ReadAll(*src, bytes));
    unsigned char header[kWaveHeaderSize];
    MakeWaveHeader(30000, header);
    EXPECT_EQ(0, std::memcmp(bytes.data(), header, kWaveHeaderSize));
    const std::vector<int16_t> s = Samples(bytes);
    ASSERT_EQ(s.size(), frames.size());
    for (size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], std::lround(frames[i] * 32768.0)) << i;
}

TEST_F(ScanDecode, RoundsToNearestAndClipsWithoutDither) {
    const double q = 1.0 / 32768.0;
    // Exact halves go up: 0.5 becomes 1 and -0.5 becomes 0, as floor(x + 0.5) gives. 0.99999 *
    // 32768 is 32767.67, which would round to 32768 and is held at 32767.
    struct Case {
        double in;
        int16_t out;
    } cases[] = {
        {0.0, 0},        {0.49 * q, 0},   {0.5 * q, 1},      {-0.5 * q, 0},   {-0.51 * q, -1},
        {1000.4 * q, 1000}, {-1000.6 * q, -1001}, {0.99999, 32767}, {1.5, 32767}, {-1.0, -32768}, {-7.0, -32768},
    };
    std::vector<double> frames;
    for (const Case& c : cases) frames.push_back(c.in);
    // A file of doubles keeps 1.5 and -7.0 as they are, so the clipping under test happens while
    // reading.
    const std::string path = Write("f.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 22050, 1, frames);
    std::string error;
    auto src = RecordingSource::Open(path, {}, error);
    ASSERT_TRUE(src) << error;
    EXPECT_FALSE(src->Info().passThrough);
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(ReadAll(*src, bytes));
    const std::vector<int16_t> s = Samples(bytes);
    ASSERT_EQ(s.size(), std::size(cases));
    // The float path carries single precision: a value right at a rounding
    // edge may land either way, so the cases keep clear of the edges but
    // for the exact halves.
    for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i], cases[i].out) << "input " << cases[i].in;
    EXPECT_EQ(ToSample16(std::nanf("")), 0);
}

TEST_F(ScanDecode, StereoIsAveragedOrOneChannelPickedAndResampled) {
    // 48 kHz stereo 24-bit: a 1 kHz tone at 0.5 on the left, silence on the right.
    const int rate = 48000;
    // The 17 extra frames make the output length a fraction; 96000 frames would give exactly
    // 44100.
    const int n = rate * 2 + 17;
    std::vector<double> frames;
    for (int i = 0; i < n; ++i) {
        frames.push_back(0.5 * std::sin(2 * M_PI * 1000.0 * i / rate));
        frames.push_back(0.0);
    }
    const std::string path = Write("s.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, rate, 2, frames);
    // Channel 0 averages both sides, (0.5 + 0) / 2 = 0.25; 1 and 2 pick the left or the right
    // alone.
    struct Case {
        int channel;
        double peak;
    } cases[] = {{0, 0.25}, {1, 0.5}, {2, 0.0}};
    for (const Case& c : cases) {
        std::string error;
        SourceOptions options;
        options.channel = c.channel;
        auto src = RecordingSource::Open(path, options, error);
        ASSERT_TRUE(src) << error;
        EXPECT_EQ(src->Info().outFrames, OutputFrames(n, rate));
        EXPECT_EQ(src->Info().outFrames, 44108);  // 96017 * 22050 / 48000 = 44107.8, rounded
        std::vector<unsigned char> bytes;
        ASSERT_TRUE(ReadAll(*src, bytes));
        const std::vector<int16_t> s = Samples(bytes);
        ASSERT_EQ(static_cast<int64_t>(s.size()), src->Info().outFrames);
        int peak = 0;
        // The first and last 1000 samples are left out, as the abrupt ends of the tone can disturb
        // the resampled signal there. A cycle is 22.05 samples long, so the phase drifts and some
        // samples land close to the crest.
        for (size_t i = 1000; i + 1000 < s.size(); ++i) peak = std::max(peak, std::abs(int{s[i]}));
        EXPECT_NEAR(peak / 32768.0, c.peak, 0.01) << "channel " << c.channel;
    }
    std::string error;
    SourceOptions three;
    three.channel = 3;
    EXPECT_FALSE(RecordingSource::Open(path, three, error));
    EXPECT_NE(error.find("no channel 3"), std::string::npos) << error;
}

TEST_F(ScanDecode, UnreadableFilesAreRefusedAndCutOnesFailMidStream) {
    std::string error;
    const std::string empty = (dir_ / "empty.wav").string();
    { std::FILE* f = std::fopen(empty.c_str(), "wb"); std::fclose(f); }
    EXPECT_FALSE(RecordingSource::Open(empty, {}, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(RecordingSource::Open((dir_ / "missing.flac").string(), {}, error));

    std::vector<double> frames;
    for (int i = 0; i < 200000; ++i) frames.push_back(0.3 * std::sin(i * 0.01) + 0.01 * ((i * 37) % 101 - 50) / 50.0);
    const std::string flac = Write("cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, frames);
    // Half the file is gone but the header is whole, so the damage shows only once reading reaches
    // the cut.
    fs::resize_file(flac, fs::file_size(flac) / 2);
    auto src = RecordingSource::Open(flac, {}, error);
    ASSERT_TRUE(src) << error;  // the header still promises every frame
    std::vector<unsigned char> bytes;
    EXPECT_FALSE(ReadAll(*src, bytes));
    EXPECT_FALSE(src->LastError().empty());
    // The free function must report the same text as the source that failed last.
    EXPECT_EQ(LastSourceError(), src->LastError());
}

TEST_F(ScanDecode, StreamGoesBackOnlyWithinItsWindow) {
    std::vector<double> frames(100000, 0.25);
    const std::string path = Write("b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, frames);
    std::string error;
    auto src = RecordingSource::Open(path, {}, error);
    ASSERT_TRUE(src) << error;
    std::vector<unsigned char> buf(4096);
    EXPECT_EQ(src->ReadAt(0, buf.data(), 4096), 4096);
    // This steps back 4052 bytes from the end of the first read and is still served; the refused
    // step further down is about 150000 bytes.
    EXPECT_EQ(src->ReadAt(44, buf.data(), 4), 4);  // a reader that buffered ahead steps back to the data
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(buf[1], 0x20);  // 0.25 = 8192
    EXPECT_EQ(src->ReadAt(150000, buf.data(), 100), 100);  // skips forward
    EXPECT_EQ(src->ReadAt(100, buf.data(), 4), -1);        // far back: refused
    // The end of the stream gives 0, distinct from the -1 of a refused read.
    EXPECT_EQ(src->ReadAt(src->Size(), buf.data(), 4), 0);
}

}  // namespace
}  // namespace qv::scan
