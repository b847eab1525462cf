#include "scan/audio/Decode.h"
#include "scan/audio/Metadata.h"
#include "scan/audio/Mp3Length.h"
#include "scan/audio/RiffGuard.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include "platform/HostIo.h"
#include "platform/HostProcess.h"
#include "platform/Riff.h"
#include "tests/support/BigWaves.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace qv::scan {
namespace {

namespace fs = std::filesystem;

class ScanDecode : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qv_decode_" + std::to_string(host::ProcessId()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Interleaved frames of doubles (clipped) or shorts written through libsndfile.
    template <typename Sample>
    std::string WriteFrames(const char* name, int format, int rate, int channels, const std::vector<Sample>& frames) {
        const std::string path = (dir_ / name).string();
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = format;
        SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
        if (sf == nullptr) return path;
        const sf_count_t n = static_cast<sf_count_t>(frames.size()) / channels;
        if constexpr (std::is_same_v<Sample, double>) sf_command(sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        // In pieces: the Vorbis encoder takes a stack buffer as long as what
        // it was handed at once, too much for a Windows thread.
        for (sf_count_t at = 0; at < n; at += 4096) {
            const Sample* from = frames.data() + at * channels;
            const sf_count_t k = std::min<sf_count_t>(4096, n - at);
            if constexpr (std::is_same_v<Sample, double>) {
                sf_writef_double(sf, from, k);
            } else {
                sf_writef_short(sf, from, k);
            }
        }
        sf_close(sf);
        return path;
    }
    std::string Write(const char* name, int format, int rate, int channels, const std::vector<double>& frames) {
        return WriteFrames(name, format, rate, channels, frames);
    }
    std::string WriteShorts(const char* name, int format, int rate, int channels, const std::vector<int16_t>& frames) {
        return WriteFrames(name, format, rate, channels, frames);
    }

    // The whole stream as the detector's reader takes it: rising, in pieces.
    static bool ReadAll(RecordingSource& src, std::vector<unsigned char>& out) {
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

    // A stream whose length is found at its end, read until it ends; false
    // on a failed read, or when its length then is not what it read.
    static bool ReadToEnd(RecordingSource& src, std::vector<unsigned char>& out) {
        out.clear();
        unsigned char piece[5000];
        for (long long got; (got = src.ReadAt(out.size(), piece, sizeof piece)) != 0;) {
            if (got < 0) return false;
            out.insert(out.end(), piece, piece + got);
        }
        return src.LengthKnown() && out.size() == src.Size();
    }

    static std::vector<int16_t> Samples(const std::vector<unsigned char>& bytes) {
        std::vector<int16_t> s((bytes.size() - kWaveHeaderSize) / 2);
        for (size_t i = 0; i < s.size(); ++i) {
            s[i] = static_cast<int16_t>(bytes[kWaveHeaderSize + 2 * i] | (bytes[kWaveHeaderSize + 2 * i + 1] << 8));
        }
        return s;
    }

    static std::string Load(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    std::string Store(const std::string& name, const std::string& bytes) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Seconds of a tone in both channels with the ramp under it: enough for
    // an MP3 encoder to give frames of differing content.
    static std::vector<int16_t> Tone44Stereo(size_t seconds) {
        std::vector<int16_t> stereo = Ramp(44100 * seconds * 2);
        for (size_t i = 0; i < stereo.size(); ++i) {
            stereo[i] = static_cast<int16_t>(9000 * std::sin(0.21 * static_cast<double>(i / 2)) + stereo[i] % 500);
        }
        return stereo;
    }

    // What libsndfile itself gives of a file: the frames it announces at
    // open, the frames its reads give, and whether they ended in an error.
    struct SndfileRead {
        bool opened = false;
        int64_t announced = 0;
        int rate = 0;
        int64_t decoded = 0;
        bool failed = false;
    };
    static SndfileRead ReadWithSndfile(const std::string& path) {
        SndfileRead r;
        SF_INFO sfi{};
        SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &sfi);
        if (sf == nullptr) return r;
        r.opened = true;
        r.announced = sfi.frames;
        r.rate = sfi.samplerate;
        std::vector<float> block(8192 * static_cast<size_t>(std::max(sfi.channels, 1)));
        for (sf_count_t got; (got = sf_readf_float(sf, block.data(), 8192)) > 0;) r.decoded += got;
        r.failed = sf_error(sf) != SF_ERR_NO_ERROR;
        sf_close(sf);
        return r;
    }

    // The frames an MP3 decodes to: libsndfile's, but where its reads
    // stopped at the length it guessed, what the same decoder gives on.
    static int64_t Mp3Decodes(const SndfileRead& lib, const std::string& path) {
        if (lib.failed || lib.decoded != lib.announced) return lib.decoded;
        const std::unique_ptr<host::ReadOnlyFile> file = host::ReadOnlyFile::Open(path);
        auto mp3 = Mp3Frames::Open(file.get());
        if (!mp3) return lib.decoded;
        std::vector<float> block(8192 * 2);
        int64_t all = 0;
        for (int64_t got; (got = mp3->Read(block.data(), 4096)) > 0;) all += got;
        return std::max(all, lib.decoded);
    }

    static void PutLE32(std::string& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    }

    // A position-coded signal: sample i is never 0, and a sample shows where
    // it belongs, so silence and shifted audio both show.
    static std::vector<int16_t> Ramp(size_t n) {
        std::vector<int16_t> s(n);
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>((i * 7) % 30000 + 1);
        return s;
    }

    struct Decoded {
        bool opened = false;
        bool read = false;
        std::string error;
        AudioInfo info;
        std::vector<unsigned char> bytes;
        std::vector<int16_t> samples;
        ReadReport report;
    };

    static Decoded Decode(const std::string& path, int channel = 0) {
        SourceOptions options;
        options.channel = channel;
        return Decode(path, options);
    }

    static Decoded Decode(const std::string& path, const SourceOptions& options) {
        Decoded d;
        auto src = RecordingSource::Open(path, options, &d.error);
        d.opened = src != nullptr;
        if (!src) return d;
        d.read = options.countFirst ? ReadAll(*src, d.bytes) : ReadToEnd(*src, d.bytes);
        d.info = src->Info();
        if (d.read) d.samples = Samples(d.bytes);
        d.report = src->Report();
        return d;
    }

    // The stretches where the decoded stream is not the ramp: each must be
    // silence. Returns [begin, end) runs.
    static std::vector<std::pair<size_t, size_t>> Gaps(const std::vector<int16_t>& got,
                                                       const std::vector<int16_t>& want) {
        std::vector<std::pair<size_t, size_t>> gaps;
        EXPECT_EQ(got.size(), want.size());
        for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
            if (got[i] == want[i]) continue;
            EXPECT_EQ(got[i], 0) << "sample " << i << " is neither the file's nor silence";
            if (!gaps.empty() && gaps.back().second == i) {
                ++gaps.back().second;
            } else {
                gaps.emplace_back(i, i + 1);
            }
        }
        return gaps;
    }

    fs::path dir_;
};

TEST_F(ScanDecode, MonoDetectorRatePcmPassesSampleForSample) {
    std::vector<double> frames;
    for (int i = 0; i < 30000; ++i) frames.push_back(((i * 7919) % 65536 - 32768) / 32768.0);
    const std::string path = Write("a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, frames);
    std::string error;
    auto src = RecordingSource::Open(path, {}, &error);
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

// The stream's header as the detector's reader takes it, on both sides of
// 4 GiB of samples (27 h 03 min) and up to a week and more: its data runs
// to the stream's end, and the reader finds that in the header's own bytes,
// never reading far ahead (the stream cannot come back from there). The
// stream itself is zeros here: nothing past the header is decoded.
TEST(ScanStreamHeader, ReadsToTheStreamsEndAtAnyLength) {
    class Watched : public test::SparseSource {
    public:
        using SparseSource::SparseSource;
        long long ReadAt(uint64_t pos, void* buf, size_t n) override {
            const long long got = SparseSource::ReadAt(pos, buf, n);
            if (got > 0) *furthest = std::max(*furthest, pos + static_cast<uint64_t>(got));
            return got;
        }
        std::shared_ptr<uint64_t> furthest = std::make_shared<uint64_t>(0);
    };
    const int64_t kLimit = (int64_t{1} << 31) - 18;  // the first count whose RIFF size no longer fits
    const int64_t week = int64_t{7} * 24 * 3600 * kDetectorRate;
    for (const int64_t n : {int64_t{0}, int64_t{30000}, kLimit - 1, kLimit, kLimit + 1, (int64_t{1} << 31) - 1,
                            int64_t{1} << 31, (int64_t{1} << 31) + 1, int64_t{1} << 32, (int64_t{1} << 32) + 7, week,
                            week * 5}) {
        SCOPED_TRACE(n);
        unsigned char header[kWaveHeaderSize];
        MakeWaveHeader(n, header);
        const uint64_t size = kWaveHeaderSize + 2 * static_cast<uint64_t>(n);
        auto source = std::make_unique<Watched>(size);
        source->Patch(0, test::Bytes(header, header + kWaveHeaderSize));
        const std::shared_ptr<uint64_t> furthest = source->furthest;
        // The steps of From Wave File's header reading.
        riff::Reader reader;
        ASSERT_TRUE(reader.OpenSource(std::move(source)));
        riff::Chunk form, fmt, data;
        ASSERT_TRUE(reader.FindRiff("WAVE", form));
        ASSERT_TRUE(reader.FindChunk("fmt ", &form, fmt));
        ASSERT_TRUE(reader.Ascend(fmt));
        ASSERT_TRUE(reader.FindChunk("data", &form, data));
        reader.ReachToEnd(data);
        EXPECT_EQ(data.dataOffset, kWaveHeaderSize);
        EXPECT_EQ(data.dataEnd, size);
        EXPECT_LE(*furthest, 64u * 1024) << "the reader looked far ahead for a chunk after the data";
        if (2 * static_cast<uint64_t>(n) + 36 <= 0xFFFFFFFFu) {
            EXPECT_EQ(data.size, 2 * static_cast<uint64_t>(n)) << "a size that fits is written as it is";
        }
    }
}

// A week-long recording (an RF64 file of 27 GB, a hole but for its header
// and first samples) opens as a stream of all of it behind the header above,
// with its first samples as the file has them. (Reading on to its end would
// take minutes; the header is what decides that the detector reads it all.)
TEST_F(ScanDecode, AWeekLongRecordingIsOneStreamOfAllOfIt) {
#ifdef _WIN32
    GTEST_SKIP() << "a file with a hole of 27 GB";
#endif
    const int64_t week = int64_t{7} * 24 * 3600 * kDetectorRate;
    const uint64_t data = 2 * static_cast<uint64_t>(week);
    const std::vector<int16_t> ramp = Ramp(500);
    test::Bytes b = test::Rf64(test::Concat({test::Ds64(0, data, static_cast<uint64_t>(week)),
                                             test::Chunk("fmt ", test::FmtBody({})), test::Chunk("data", {}, 0xFFFFFFFF)}));
    const uint64_t header = b.size();
    for (int i = 0; i < 8; ++i) b[12 + 8 + i] = static_cast<uint8_t>((header + data - 8) >> (8 * i));
    test::Append(b, test::Samples16(ramp));
    const std::string path = (dir_ / "week.rf64").string();
    Store("week.rf64", std::string(b.begin(), b.end()));
    fs::resize_file(path, header + data);
    std::string error;
    auto src = RecordingSource::Open(path, {}, &error);
    ASSERT_TRUE(src) << error;
    EXPECT_EQ(src->Info().frames, week);
    EXPECT_TRUE(src->Info().passThrough);
    EXPECT_EQ(src->Size(), kWaveHeaderSize + data);
    std::vector<unsigned char> start(kWaveHeaderSize + 2 * ramp.size());
    ASSERT_EQ(src->ReadAt(0, start.data(), start.size()), static_cast<long long>(start.size()));
    unsigned char want[kWaveHeaderSize];
    MakeWaveHeader(week, want);
    EXPECT_EQ(0, std::memcmp(start.data(), want, kWaveHeaderSize));
    EXPECT_EQ(Samples(start), ramp);
    EXPECT_FALSE(src->Report().partial) << src->Report().reason;
}

TEST_F(ScanDecode, RoundsToNearestAndClipsWithoutDither) {
    const double q = 1.0 / 32768.0;
    struct Case {
        double in;
        int16_t out;
    } cases[] = {
        {0.0, 0},        {0.49 * q, 0},   {0.5 * q, 1},      {-0.5 * q, 0},   {-0.51 * q, -1},
        {1000.4 * q, 1000}, {-1000.6 * q, -1001}, {0.99999, 32767}, {1.5, 32767}, {-1.0, -32768}, {-7.0, -32768},
    };
    std::vector<double> frames;
    for (const Case& c : cases) frames.push_back(c.in);
    const std::string path = Write("f.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 22050, 1, frames);
    std::string error;
    auto src = RecordingSource::Open(path, {}, &error);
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

// The rounding to 16 bits against its plain definition, at every float
// around every rounding edge and at the ends of the float range.
TEST(ToSample16, IsTheFloorOfHalfUpHeldTo16Bits) {
    auto plain = [](float x) -> int {
        const double v = std::floor(static_cast<double>(x) * 32768.0 + 0.5);
        if (std::isnan(v)) return 0;
        return static_cast<int>(std::clamp(v, -32768.0, 32767.0));
    };
    const float inf = std::numeric_limits<float>::infinity();
    for (float x : {0.0f, -0.0f, 1.0f, -1.0f, inf, -inf, std::numeric_limits<float>::max(),
                    -std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(),
                    -std::numeric_limits<float>::denorm_min(), 3e9f, -3e9f}) {
        EXPECT_EQ(ToSample16(x), plain(x)) << x;
    }
    std::vector<float> xs = {0.0f, -0.0f, std::nanf(""), -std::nanf(""), inf, -inf, 3e9f, -3e9f};
    for (int k = -32770; k <= 32770; ++k) {
        float x = static_cast<float>((k - 0.5) / 32768.0);
        for (int i = 0; i < 8; ++i) x = std::nextafter(x, -inf);
        for (int i = 0; i < 17; ++i, x = std::nextafter(x, inf)) xs.push_back(x);
    }
    // The block form, at every length the lanes split into, gives the
    // same samples as one at a time.
    int wrong = 0;
    for (size_t i = 0; i < xs.size(); ++i) {
        if (ToSample16(xs[i]) != plain(xs[i]) && ++wrong < 10) ADD_FAILURE() << "x = " << xs[i];
    }
    EXPECT_EQ(wrong, 0);
    for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{7}, xs.size()}) {
        std::vector<unsigned char> bytes(2 * n + 2, 0xAB);
        ToSamples16(xs.data(), n, bytes.data());
        for (size_t i = 0; i < n; ++i) {
            const int got = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
            if (got != plain(xs[i]) && ++wrong < 10) ADD_FAILURE() << "n = " << n << ", x = " << xs[i];
        }
        EXPECT_EQ(bytes[2 * n], 0xAB);
        EXPECT_EQ(bytes[2 * n + 1], 0xAB);
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(ScanDecode, StereoIsAveragedOrOneChannelPickedAndResampled) {
    // 48 kHz stereo 24-bit: a 1 kHz tone at 0.5 on the left, silence on the right.
    const int rate = 48000;
    const int n = rate * 2 + 17;
    std::vector<double> frames;
    for (int i = 0; i < n; ++i) {
        frames.push_back(0.5 * std::sin(2 * M_PI * 1000.0 * i / rate));
        frames.push_back(0.0);
    }
    const std::string path = Write("s.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, rate, 2, frames);
    struct Case {
        int channel;
        double peak;
    } cases[] = {{0, 0.25}, {1, 0.5}, {2, 0.0}};
    for (const Case& c : cases) {
        std::string error;
        SourceOptions options;
        options.channel = c.channel;
        auto src = RecordingSource::Open(path, options, &error);
        ASSERT_TRUE(src) << error;
        EXPECT_EQ(src->Info().outFrames, OutputFrames(n, rate));
        EXPECT_EQ(src->Info().outFrames, 44108);  // 96017 * 22050 / 48000 = 44107.8, rounded
        std::vector<unsigned char> bytes;
        ASSERT_TRUE(ReadAll(*src, bytes));
        const std::vector<int16_t> s = Samples(bytes);
        ASSERT_EQ(static_cast<int64_t>(s.size()), src->Info().outFrames);
        int peak = 0;
        for (size_t i = 1000; i + 1000 < s.size(); ++i) peak = std::max(peak, std::abs(int{s[i]}));
        EXPECT_NEAR(peak / 32768.0, c.peak, 0.01) << "channel " << c.channel;
    }
    std::string error;
    SourceOptions three;
    three.channel = 3;
    EXPECT_FALSE(RecordingSource::Open(path, three, &error));
    EXPECT_NE(error.find("no channel 3"), std::string::npos) << error;
}

// However the reader takes the stream (pieces large and small, steps back
// within the window it may step back in), it reads the same bytes as in one
// pass: the window held behind the reader moves over many blocks here, and
// the FLAC decoder reads its file through the read-ahead.
TEST_F(ScanDecode, StreamIsTheSameWhateverTheReadPattern) {
    const int rate = 48000;
    std::vector<double> frames;
    uint32_t state = 7;
    for (int i = 0; i < rate * 4; ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(state >> 8) * 0x1p-24 - 0.5) * 0.2;
        frames.push_back(0.4 * std::sin(2 * M_PI * 4700.0 * i / rate) + noise);
        frames.push_back(noise);
    }
    const std::string path = Write("n.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, rate, 2, frames);
    std::string error;
    auto whole = RecordingSource::Open(path, {}, &error);
    ASSERT_TRUE(whole) << error;
    std::vector<unsigned char> expected(static_cast<size_t>(whole->Size()));
    ASSERT_EQ(whole->ReadAt(0, expected.data(), expected.size()), static_cast<long long>(expected.size()));

    struct Pattern {
        size_t piece;  // bytes asked for each time
        size_t back;   // then a step back by this much, re-read
    } patterns[] = {{1, 0}, {4095, 0}, {70000, 0}, {3000, 2999}, {50000, 60000}, {777, 65000}};
    for (const Pattern& p : patterns) {
        SCOPED_TRACE(p.piece);
        auto src = RecordingSource::Open(path, {}, &error);
        ASSERT_TRUE(src) << error;
        std::vector<unsigned char> got(expected.size()), again(p.piece + p.back);
        uint64_t pos = 0;
        while (pos < got.size()) {
            const long long k = src->ReadAt(pos, got.data() + pos, p.piece);
            ASSERT_GT(k, 0) << pos;
            pos += static_cast<uint64_t>(k);
            if (p.back == 0 || pos < p.back) continue;
            const uint64_t from = pos - p.back;
            const long long r = src->ReadAt(from, again.data(), p.back);
            ASSERT_EQ(r, static_cast<long long>(p.back)) << from;
            ASSERT_EQ(std::memcmp(again.data(), expected.data() + from, p.back), 0) << from;
        }
        EXPECT_TRUE(got == expected);
    }
}

TEST_F(ScanDecode, UnreadableFilesAreRefused) {
    std::string error;
    const std::string empty = (dir_ / "empty.wav").string();
    { std::FILE* f = std::fopen(empty.c_str(), "wb"); std::fclose(f); }
    EXPECT_FALSE(RecordingSource::Open(empty, {}, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(RecordingSource::Open((dir_ / "missing.flac").string(), {}, &error));
    EXPECT_FALSE(RecordingSource::Open(dir_.string(), {}, &error));
}

TEST_F(ScanDecode, StreamGoesBackOnlyWithinItsWindow) {
    std::vector<double> frames(100000, 0.25);
    const std::string path = Write("b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, frames);
    std::string error;
    auto src = RecordingSource::Open(path, {}, &error);
    ASSERT_TRUE(src) << error;
    std::vector<unsigned char> buf(4096);
    EXPECT_EQ(src->ReadAt(0, buf.data(), 4096), 4096);
    EXPECT_EQ(src->ReadAt(44, buf.data(), 4), 4);  // a reader that buffered ahead steps back to the data
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(buf[1], 0x20);  // 0.25 = 8192
    EXPECT_EQ(src->ReadAt(150000, buf.data(), 100), 100);  // skips forward
    EXPECT_EQ(src->ReadAt(100, buf.data(), 4), -1);        // far back: refused
    EXPECT_EQ(src->Report().error, "the recording stream cannot go back that far");
    EXPECT_EQ(src->ReadAt(src->Size(), buf.data(), 4), 0);
}

// Recorders that stop without fixing the data size leave 0, 0xFFFFFFFF, or
// the size of a first stretch: the file is read to its end in whole frames,
// and streams exactly as the finished file does.
TEST_F(ScanDecode, UnfinishedWaveHeadersAreReadToTheEnd) {
    struct Format {
        const char* name;
        int format;
        int rate;
        int channels;
        size_t sampleBytes;
    } formats[] = {
        {"mono16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, 2},
        {"mono8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 22050, 1, 1},
        {"stereo24x", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 48000, 2, 3},
        {"float32", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1, 4},
    };
    enum Patch { kZero, kStale, kUnset, kTrailingChunk, kTrailingBytes };
    const char* patchNames[] = {"size 0", "stale size", "0xFFFFFFFF", "trailing LIST chunk", "trailing partial frame"};
    for (const Format& f : formats) {
        const size_t frames = static_cast<size_t>(f.rate) * 3 / 2 + 11;
        std::vector<int16_t> ramp = Ramp(frames * static_cast<size_t>(f.channels));
        if (f.format & SF_FORMAT_PCM_U8) {
            for (int16_t& v : ramp) v = static_cast<int16_t>(v & ~0xFF);  // what 8 bits hold
        }
        const std::string whole = WriteShorts((std::string(f.name) + ".wav").c_str(), f.format, f.rate, f.channels, ramp);
        const Decoded intact = Decode(whole);
        ASSERT_TRUE(intact.read) << f.name << ": " << intact.error;
        ASSERT_EQ(intact.info.frames, static_cast<int64_t>(frames)) << f.name;
        if (f.rate == kDetectorRate) {
            ASSERT_TRUE(intact.info.passThrough) << f.name;
            ASSERT_EQ(intact.samples, ramp) << f.name;
        }
        const std::string bytes = Load(whole);
        const size_t data = bytes.rfind("data");
        ASSERT_NE(data, std::string::npos);
        const size_t dataSize = bytes.size() - data - 8;
        ASSERT_EQ(dataSize, frames * static_cast<size_t>(f.channels) * f.sampleBytes)
            << f.name << ": the data chunk is the last one";
        for (Patch patch : {kZero, kStale, kUnset, kTrailingChunk, kTrailingBytes}) {
            std::string b = bytes;
            switch (patch) {
                case kZero: PutLE32(b, data + 4, 0); PutLE32(b, 4, 0); break;
                case kStale: PutLE32(b, data + 4, static_cast<uint32_t>(dataSize / 10)); break;
                case kUnset: PutLE32(b, data + 4, 0xFFFFFFFFu); PutLE32(b, 4, 0xFFFFFFFFu); break;
                case kTrailingChunk:
                    b += std::string("LIST\x0c\0\0\0INFOICMT\0\0\0\0", 20);
                    PutLE32(b, 4, static_cast<uint32_t>(b.size() - 8));
                    break;
                case kTrailingBytes:
                    b += std::string(static_cast<size_t>(f.channels) * f.sampleBytes - 1, '\x55');
                    PutLE32(b, data + 4, 0);
                    break;
            }
            const Decoded d = Decode(Store("patched.wav", b));
            const std::string what = std::string(f.name) + ", " + patchNames[patch];
            ASSERT_TRUE(d.read) << what << ": " << d.error;
            EXPECT_EQ(d.info.frames, static_cast<int64_t>(frames)) << what;
            EXPECT_EQ(d.info.passThrough, intact.info.passThrough) << what;
            EXPECT_TRUE(d.bytes == intact.bytes) << what << ": the stream differs from the finished file's";
            EXPECT_FALSE(d.report.partial) << what;
            EXPECT_DOUBLE_EQ(d.report.secondsRead, static_cast<double>(frames) / f.rate) << what;
            EXPECT_EQ(d.report.secondsMissing, 0.0) << what;
        }
    }
}

// An RF64 form whose writer never came back: 32-bit sizes at 0xFFFFFFFF and
// a ds64 chunk still saying 0. BW64 is the same form under another name,
// which libsndfile does not open at all.
TEST_F(ScanDecode, UnfinishedRf64AndBw64AreReadToTheEnd) {
    const std::vector<int16_t> ramp = Ramp(30001);
    for (const char* form : {"RF64", "BW64"}) {
        std::string b = std::string(form) + "\xff\xff\xff\xff" + "WAVEds64" + std::string("\x1c\0\0\0", 4) +
                        std::string(28, '\0') + "fmt " + std::string("\x10\0\0\0\x01\0\x01\0", 8) +
                        std::string("\x22\x56\0\0\x44\xac\0\0\x02\0\x10\0", 12) + "data\xff\xff\xff\xff";
        for (int16_t v : ramp) {
            b.push_back(static_cast<char>(v & 0xFF));
            b.push_back(static_cast<char>(v >> 8));
        }
        const Decoded d = Decode(Store("big.wav", b));
        ASSERT_TRUE(d.read) << form << ": " << d.error;
        EXPECT_EQ(d.info.frames, 30001) << form;
        EXPECT_TRUE(d.info.passThrough) << form;
        EXPECT_EQ(d.samples, ramp) << form;
        EXPECT_FALSE(d.report.partial) << form;
    }
}

// A FLAC frame overwritten in the middle: everything before it comes through
// exact, the damaged stretch is silence, and decoding takes up again after
// it with every sample at its true offset.
TEST_F(ScanDecode, DamagedFlacResumesAtTheTrueOffsetAfterSilence) {
    const size_t n = 22050 * 20;
    const std::vector<int16_t> ramp = Ramp(n);
    const std::string flac = WriteShorts("good.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 22050, 1, ramp);
    const std::string bytes = Load(flac);
    struct Case {
        const char* what;
        std::vector<std::pair<double, size_t>> hits;  // where (fraction of the file), how many bytes
    } cases[] = {
        {"a frame's body", {{0.5, 200}}},
        {"frame headers too", {{0.5, 3000}}},
        {"two places", {{0.3, 500}, {0.7, 2000}}},
    };
    for (const Case& c : cases) {
        std::string b = bytes;
        for (const auto& [at, count] : c.hits) {
            const size_t from = static_cast<size_t>(at * static_cast<double>(b.size()));
            for (size_t i = 0; i < count; ++i) b[from + i] = static_cast<char>((i * 131) & 0xFF);
        }
        const Decoded d = Decode(Store("hit.flac", b));
        ASSERT_TRUE(d.read) << c.what << ": " << d.error;
        ASSERT_TRUE(d.info.passThrough);
        EXPECT_EQ(d.info.frames, static_cast<int64_t>(n));
        const auto gaps = Gaps(d.samples, ramp);
        ASSERT_EQ(gaps.size(), c.hits.size()) << c.what;
        size_t missing = 0;
        for (size_t g = 0; g < gaps.size(); ++g) {
            missing += gaps[g].second - gaps[g].first;
            // Near the damage, and no more than a few frames of it.
            const double at = static_cast<double>(gaps[g].first) / static_cast<double>(n);
            EXPECT_NEAR(at, c.hits[g].first, 0.05) << c.what;
            EXPECT_LT(gaps[g].second - gaps[g].first, 4u * 4608u) << c.what;
        }
        EXPECT_TRUE(d.report.partial) << c.what;
        EXPECT_DOUBLE_EQ(d.report.secondsMissing, static_cast<double>(missing) / 22050) << c.what;
        EXPECT_DOUBLE_EQ(d.report.secondsRead, static_cast<double>(n - missing) / 22050) << c.what;
        EXPECT_NE(d.report.reason.find(" at "), std::string::npos) << d.report.reason;
    }
}

// A FLAC that holds less than its header's sample count (cut short, or
// the count damaged, perhaps to days): the stream is what it holds, exact,
// and the report says so.
TEST_F(ScanDecode, FlacShortOfItsSampleCountIsReadAsFarAsItGoes) {
    const size_t n = 22050 * 10;
    const std::vector<int16_t> ramp = Ramp(n);
    const std::string whole = Load(WriteShorts("whole.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 22050, 1, ramp));
    ASSERT_EQ(whole.substr(0, 4), "fLaC");
    // The 36-bit sample count at the end of the stream info.
    auto count = [&](uint64_t total) {
        std::string b = whole;
        b[21] = static_cast<char>((static_cast<unsigned char>(b[21]) & 0xF0) | ((total >> 32) & 0xF));
        for (int i = 0; i < 4; ++i) b[22 + i] = static_cast<char>(total >> (24 - 8 * i));
        return b;
    };
    ASSERT_TRUE(count(n) == whole);
    const struct {
        const char* what;
        std::string bytes;
        const char* says;  // empty: whole
    } cases[] = {
        {"whole", whole, ""},
        {"cut at half", whole.substr(0, whole.size() / 2), "the file ends at 5."},
        {"a count of 13 h", count(22050ull * 3600 * 13), "the file ends at 10.000 s of the 46800.000 s its header"},
        {"the largest count", count((uint64_t{1} << 36) - 1), "the file ends at 10.000 s of the 3116529.557 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = Decode(Store("case.flac", c.bytes));
        ASSERT_TRUE(d.read) << d.error;
        EXPECT_EQ(d.report.partial, *c.says != '\0');
        EXPECT_EQ(d.report.reason.rfind(c.says, 0), 0u) << d.report.reason;
        EXPECT_EQ(d.report.secondsMissing, 0.0);
        EXPECT_DOUBLE_EQ(d.report.secondsRead, static_cast<double>(d.info.frames) / 22050);
        ASSERT_LE(d.samples.size(), n);
        EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), ramp.begin())) << "not the file's samples";
        if (*c.says == '\0' || c.what[0] == 'a' || c.what[0] == 't') {
            EXPECT_EQ(d.samples.size(), n) << "all of it is there";
        } else {
            EXPECT_NEAR(static_cast<double>(d.samples.size()) / n, 0.5, 0.1);
        }
    }
}

// A file whose header gives the size of its audio, cut anywhere in it: the
// stream is what the file holds, exactly as libsndfile reads it, and the
// report says the file is short of what its header announces. (FLAC and
// Ogg name their cut as they decode: see above and below.)
TEST_F(ScanDecode, CutFilesAreReadAsFarAsTheyGoAndReportedPartial) {
    const struct {
        const char* name;
        int format;
        int rate;
        int channels;
    } formats[] = {
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1},
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1},
        {"pcm24x.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 48000, 2},
        {"ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 22050, 1},
        {"alaw.wav", SF_FORMAT_WAV | SF_FORMAT_ALAW, 32000, 1},
        {"ima.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 22050, 1},
        {"pcm16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, 2},
        {"ulaw.aifc", SF_FORMAT_AIFF | SF_FORMAT_ULAW, 22050, 1},
        {"float.aifc", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 22050, 1},
        {"pcm16.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 22050, 1},
        {"pcm16.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 24000, 1},
        {"pcm16.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 22050, 1},
        {"pcm16.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 22050, 2},
    };
    const struct {
        const char* what;
        double keep;  // of the audio's bytes
        int64_t less;  // bytes fewer still
    } cuts[] = {
        {"whole", 1.0, 0},
        {"a byte short", 1.0, 1},
        {"at half", 0.5, 0},
        {"at its first byte", 0.0, 0},
    };
    for (const auto& f : formats) {
        const size_t frames = static_cast<size_t>(f.rate) * 2;
        const std::string whole = Load(WriteShorts(f.name, f.format, f.rate, f.channels,
                                                   Ramp(frames * static_cast<size_t>(f.channels))));
        // The audio's bytes are the file's last (libsndfile puts its own
        // chunks before them).
        const std::string type = fs::path(f.name).extension().string();
        uint64_t header = whole.rfind("data") + 8;
        if (type == ".w64") header += 16;
        if (type == ".caf") header += 8;  // a 64-bit size, then an edit count
        if (type == ".aiff" || type == ".aifc") header = whole.rfind("SSND") + 16;
        if (type == ".au") header = static_cast<unsigned char>(whole[7]) + 256u * static_cast<unsigned char>(whole[6]);
        ASSERT_LT(header, whole.size() / 4) << f.name;
        const uint64_t audio = whole.size() - header;
        for (const auto& c : cuts) {
            const std::string what = std::string(f.name) + ", " + c.what;
            SCOPED_TRACE(what);
            uint64_t size = whole.size() - audio + static_cast<uint64_t>(c.keep * static_cast<double>(audio));
            size -= static_cast<uint64_t>(c.less);
            const std::string path = Store("cut", whole.substr(0, static_cast<size_t>(size)));
            SndfileRead lib = ReadWithSndfile(path);
            const Decoded d = Decode(path);
            if (!lib.opened && type == ".caf") {
                // libsndfile refuses a CAF file cut short: its whole frames.
                lib.decoded = static_cast<int64_t>((size - header) / (2u * static_cast<unsigned>(f.channels)));
            } else if (!lib.opened) {
                EXPECT_FALSE(d.opened) << "libsndfile refuses it, but the scan read it";
                continue;
            }
            ASSERT_TRUE(d.read) << d.error;
            EXPECT_EQ(d.info.frames, lib.decoded);
            EXPECT_EQ(d.report.partial, c.keep < 1.0 || c.less > 0) << d.report.reason;
            if (d.report.partial) {
                EXPECT_NE(d.report.reason.find("short of the "), std::string::npos) << d.report.reason;
            }
            EXPECT_DOUBLE_EQ(d.report.secondsRead, static_cast<double>(lib.decoded) / f.rate);
            EXPECT_EQ(d.report.secondsMissing, 0.0);
            EXPECT_EQ(d.samples.size(), static_cast<size_t>(OutputFrames(lib.decoded, f.rate)));
        }
    }
}

// An MP3's frame count is an estimate unless its encoder left a tag; a FLAC
// written to a pipe has none. Either way the length is what decoding gives.
TEST_F(ScanDecode, LengthIsCountedWhereTheHeaderOnlyEstimatesIt) {
#ifdef _WIN32
    GTEST_SKIP() << "the files are made with sox and flac, which wine does not have";
#endif
    const std::string wav = WriteShorts("tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, Ramp(22050 * 3));
    struct Case {
        const char* name;
        const char* command;  // %s: input, %s: output
    } cases[] = {
        {"sox.mp3", "sox '%s' '%s'"},
        {"pipe.flac", "sox '%s' -t raw - | flac --silent --force-raw-format --endian=little --sign=signed "
                      "--channels=1 --bps=16 --sample-rate=22050 -c - > '%s' 2>/dev/null"},
    };
    for (const Case& c : cases) {
        const std::string out = (dir_ / c.name).string();
        char command[1024];
        std::snprintf(command, sizeof command, c.command, wav.c_str(), out.c_str());
        if (std::system(command) != 0 || !fs::exists(out) || fs::file_size(out) == 0) {
            ADD_FAILURE() << "cannot make " << c.name << " (sox with MP3 support and flac are needed)";
            continue;
        }
        SF_INFO sfi{};
        SNDFILE* sf = sf_open(out.c_str(), SFM_READ, &sfi);
        ASSERT_NE(sf, nullptr) << c.name << ": " << sf_strerror(nullptr);
        std::vector<short> block(4096);
        int64_t count = 0;
        for (sf_count_t got; (got = sf_readf_short(sf, block.data(), 4096)) > 0;) count += got;
        sf_close(sf);
        EXPECT_NE(sfi.frames, count) << c.name << ": the header's count is right after all";
        const Decoded d = Decode(out);
        ASSERT_TRUE(d.read) << c.name << ": " << d.error;
        EXPECT_EQ(d.info.frames, count) << c.name;
        EXPECT_EQ(static_cast<int64_t>(d.samples.size()), count) << c.name;
        EXPECT_FALSE(d.report.partial) << c.name << ": " << d.report.reason;
        EXPECT_DOUBLE_EQ(d.report.secondsRead, static_cast<double>(count) / 22050) << c.name;
    }
}

TEST_F(ScanDecode, OggOpusIsRead) {
    std::vector<double> tone;
    for (int i = 0; i < 48000 * 2; ++i) tone.push_back(0.5 * std::sin(2 * M_PI * 4500.0 * i / 48000));
    const std::string path = Write("tone.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 1, tone);
    const Decoded d = Decode(path);
    ASSERT_TRUE(d.read) << d.error;
    EXPECT_EQ(d.info.frames, 48000 * 2);
    EXPECT_EQ(d.samples.size(), static_cast<size_t>(22050 * 2));
    int peak = 0;
    for (size_t i = 2000; i + 2000 < d.samples.size(); ++i) peak = std::max(peak, std::abs(int{d.samples[i]}));
    EXPECT_NEAR(peak / 32768.0, 0.5, 0.05);
    EXPECT_FALSE(d.report.partial);
}

// Where each Ogg page starts and how long it is, from its header.
std::vector<std::pair<size_t, size_t>> OggPageSpans(const std::string& b) {
    std::vector<std::pair<size_t, size_t>> pages;
    size_t at = 0;
    while (at + 27 <= b.size() && b.compare(at, 4, "OggS") == 0) {
        const size_t segments = static_cast<unsigned char>(b[at + 26]);
        size_t size = 27 + segments;
        for (size_t i = 0; i < segments && at + 27 + i < b.size(); ++i) size += static_cast<unsigned char>(b[at + 27 + i]);
        pages.emplace_back(at, size);
        at += size;
    }
    return pages;
}

// libsndfile passes over a lost Ogg page without a word, and what follows
// would come early. The stream holds silence from the last whole page
// before the gap to a point where audio is taken up again at its true time:
// after that it is the undamaged file's, sample for sample.
TEST_F(ScanDecode, LostOggPagesAreSilenceAndWhatFollowsKeepsItsTime) {
    struct Codec {
        const char* name;
        int format;
        int rate;
    } codecs[] = {
        {"vorbis.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050},
        {"opus.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000},
    };
    for (const Codec& codec : codecs) {
        SCOPED_TRACE(codec.name);
        std::vector<double> sound;
        uint32_t r = 1;
        for (int i = 0; i < codec.rate * 30; ++i) {
            r = r * 1103515245u + 12345u;
            sound.push_back(0.3 * std::sin(2 * M_PI * (300.0 + i % 5000) * i / codec.rate) +
                            0.02 * (static_cast<double>(r >> 8) / 16777216.0 - 0.5));
        }
        const std::string whole = Load(Write(codec.name, codec.format, codec.rate, 1, sound));
        const Decoded clean = Decode(Store("clean.ogg", whole));
        ASSERT_TRUE(clean.read) << clean.error;
        EXPECT_FALSE(clean.report.partial);
        const auto pages = OggPageSpans(whole);
        ASSERT_GT(pages.size(), 12u);
        const auto [at, size] = pages[pages.size() / 2];

        std::string damaged = whole;
        damaged[at + size / 2] = static_cast<char>(damaged[at + size / 2] ^ 0x40);
        std::string lost = whole;
        lost.erase(at, size);
        // A second gap right after the first one's whole pages: the audio is
        // taken up again after both.
        std::string twice = damaged;
        const auto [at2, size2] = pages[pages.size() / 2 + 3];
        twice[at2 + size2 / 2] = static_cast<char>(twice[at2 + size2 / 2] ^ 0x40);
        // Two pages played again further on.
        std::string repeated = whole;
        repeated.insert(pages[pages.size() / 2 + 2].first, whole.substr(at, pages[pages.size() / 2 + 2].first - at));
        const struct {
            const char* what;
            const std::string& bytes;
            double longest;  // seconds of silence at most
        } hits[] = {{"checksum broken", damaged, 5},
                    {"page missing", lost, 5},
                    {"two gaps close together", twice, 9},
                    {"pages repeated", repeated, 5}};
        for (const auto& [what, bytes, longest] : hits) {
            SCOPED_TRACE(what);
            const Decoded d = Decode(Store("hit.ogg", bytes));
            ASSERT_TRUE(d.read) << d.error;
            ASSERT_EQ(d.samples.size(), clean.samples.size());
            EXPECT_TRUE(d.report.partial);
            EXPECT_NE(d.report.reason.find("Ogg page damaged, missing or out of order at "), std::string::npos) << d.report.reason;
            EXPECT_GT(d.report.secondsMissing, 0.0);
            // One stretch differs from the undamaged file, and it is silence
            // but for its edges: the resampler smears them, and an Opus
            // decoder that took up from another page settles within a few
            // tens of milliseconds.
            size_t first = 0, last = d.samples.size();
            while (first < last && d.samples[first] == clean.samples[first]) ++first;
            while (last > first && d.samples[last - 1] == clean.samples[last - 1]) --last;
            ASSERT_LT(first, last);
            EXPECT_LT(static_cast<double>(last - first) / 22050, longest);
            EXPECT_NEAR(static_cast<double>(first) / 22050, 15.0, 2.0);
            size_t zeros = 0;
            for (size_t i = first; i < last; ++i) zeros += d.samples[i] == 0;
            EXPECT_GT(static_cast<double>(zeros), 0.95 * static_cast<double>(last - first));
            EXPECT_NEAR(d.report.secondsMissing, static_cast<double>(last - first) / 22050, 0.05);
        }

        // Cut within a page: what is there is read, and the loss is named.
        const Decoded cut = Decode(Store("cut.ogg", whole.substr(0, at + size / 2)));
        ASSERT_TRUE(cut.read) << cut.error;
        EXPECT_TRUE(cut.report.partial);
        EXPECT_NE(cut.report.reason.find("cut short"), std::string::npos) << cut.report.reason;
        EXPECT_LT(cut.samples.size(), clean.samples.size() * 6 / 10);
    }
}

// Below 11 kHz the 4 to 5.5 kHz band the detector listens to is not there.
TEST_F(ScanDecode, RatesThatCannotHoldTheBandAreRefused) {
    struct Case {
        int rate;
        bool opens;
    } cases[] = {{8000, false}, {10999, false}, {11000, true}, {11025, true}};
    for (const Case& c : cases) {
        const std::string path = WriteShorts("r.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.rate, 1, Ramp(1000));
        std::string error;
        EXPECT_EQ(RecordingSource::Open(path, {}, &error) != nullptr, c.opens) << c.rate << ": " << error;
    }
    std::string error;
    const std::string path = WriteShorts("r8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, Ramp(1000));
    EXPECT_FALSE(RecordingSource::Open(path, {}, &error));
    EXPECT_EQ(error, "sample rate 8000 Hz is too low for the 4 to 5.5 kHz band (11000 Hz or more needed)");
}


// Each way a file cannot be given to the detector, in the words the source
// opens with.
TEST_F(ScanDecode, RefusalsSayWhy) {
    const std::string stereo = WriteShorts("stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 2, Ramp(2000));
    const std::string low = WriteShorts("low.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, Ramp(1000));
    const std::string high = WriteShorts("high.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 800000, 1, Ramp(1000));
    const std::string text = Store("notes.wav", "not audio at all");
    const std::string empty = Store("empty.flac", "");
    const std::string missing = (dir_ / "missing.mp3").string();
    // The file layer's own reason where the file cannot be opened at all.
    auto unopenable = [](const std::string& path) {
        std::string why;
        EXPECT_EQ(host::ReadOnlyFile::Open(path, &why), nullptr) << path;
        return "cannot open as audio: " + why;
    };
    const struct {
        const char* what;
        std::string path;
        int channel;
        std::string says;
    } cases[] = {
        {"missing", missing, 0, unopenable(missing)},
        {"a folder", dir_.string(), 0, unopenable(dir_.string())},
        {"empty", empty, 0, "cannot open as audio: Format not recognised."},
        {"text", text, 0, "cannot open as audio: Format not recognised."},
        {"8 kHz", low, 0, "sample rate 8000 Hz is too low for the 4 to 5.5 kHz band (11000 Hz or more needed)"},
        {"800 kHz", high, 0, "unsupported sample rate 800000 Hz"},
        {"channel 3 of 2", stereo, 3, "no channel 3 (the file has 2)"},
    };
    for (const auto& c : cases) {
        SourceOptions options;
        options.channel = c.channel;
        std::string error;
        EXPECT_EQ(RecordingSource::Open(c.path, options, &error), nullptr) << c.what;
        EXPECT_EQ(error, c.says) << c.what;
        EXPECT_EQ(error.find("SNDFILE"), std::string::npos) << c.what << ": " << error;
    }
    EXPECT_EQ(RecordingSource::Open(text, {}, nullptr), nullptr);
}

// Whether text is pattern, where "#" stands for seconds with three decimals
// (collected in `numbers`) and a leading "*" for any words of a library.
bool Matches(const std::string& text, const std::string& pattern, std::vector<std::string>& numbers) {
    numbers.clear();
    size_t t = 0;
    size_t p = 0;
    if (!pattern.empty() && pattern[0] == '*') {
        // The library's words run up to the last place the rest can start.
        const std::string rest = pattern.substr(1, pattern.find('#') - 1);
        t = text.rfind(rest);
        if (t == std::string::npos || t == 0) return false;
        p = 1;
    }
    for (; p < pattern.size(); ++p) {
        if (pattern[p] != '#') {
            if (t >= text.size() || text[t++] != pattern[p]) return false;
            continue;
        }
        const size_t from = t;
        while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t]))) ++t;
        if (t == from || t + 4 > text.size() || text[t] != '.') return false;
        for (size_t i = 1; i <= 3; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[t + i]))) return false;
        }
        t += 4;
        numbers.push_back(text.substr(from, t - from));
    }
    return t == text.size();
}

namespace mp3 {

// The length of the MPEG audio frame at b[at], or 0 when none starts there.
size_t FrameLength(const std::string& b, size_t at) {
    if (at + 4 > b.size()) return 0;
    const auto* h = reinterpret_cast<const unsigned char*>(b.data() + at);
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0 || ((h[1] >> 1) & 3) != 1) return 0;  // Layer III only
    const int version = (h[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    static const int kRates[3][3] = {{11025, 12000, 8000}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    static const int kKbps[2][15] = {{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
                                     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
    const int bitrate = h[2] >> 4, rate = (h[2] >> 2) & 3;
    if (version == 1 || bitrate == 0 || bitrate == 15 || rate == 3) return 0;
    const bool one = version == 3;
    const int hz = kRates[one ? 2 : version == 2 ? 1 : 0][rate];
    return static_cast<size_t>((one ? 144000 : 72000) * kKbps[one ? 1 : 0][bitrate] / hz + ((h[2] >> 1) & 1));
}

}  // namespace mp3

// libsndfile reads a LIST sub-chunk of a negative size forever (for some
// sizes): such a file is refused before it is opened, saying where, and its
// metadata is not looked for; a whole LIST chunk still opens.
TEST_F(ScanDecode, ALoopingListChunkIsRefusedNotReadForever) {
    auto wave = [](const std::string& subSize, const std::string& data) {
        std::string b = std::string("RIFF\x84\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x22\x56\0\0\x44\xac\0\0\x02\0\x10\0", 36) +
                        std::string("LIST\x12\0\0\0INFOICMT\x04\0\0\0note", 24) + "g/gn" + subSize +
                        "Timestamp: 2026" + data;
        PutLE32(b, 4, static_cast<uint32_t>(b.size() - 8));
        return b;
    };
    auto typed = [](const std::string& body, const std::string& data) {
        std::string b = std::string("RIFF\x84\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x22\x56\0\0\x44\xac\0\0\x02\0\x10\0", 36) +
                        "LIST" + std::string(4, '\0') + body + data;
        PutLE32(b, 40, static_cast<uint32_t>(body.size()));
        PutLE32(b, 4, static_cast<uint32_t>(b.size() - 8));
        return b;
    };
    const std::string samples = std::string("data\x08\0\0\0", 8) + std::string(8, '\x01');
    const struct {
        const char* what;
        std::string bytes;
        const char* refused;  // empty: it opens
        bool readRaw = false;  // refused to libsndfile, read by the scan's own wave reader
    } cases[] = {
        {"a size of -21", wave(std::string("\xeb\xff\xff\xff", 4), samples), "a damaged LIST chunk: a part of it at byte 60"},
        {"a size of -8", wave(std::string("\xf8\xff\xff\xff", 4), samples), "a damaged LIST chunk"},
        {"a size past the end", wave(std::string("\x00\x01\x00\x00", 4), samples), ""},
        // A list type other than INFO or adtl is read as a part with a size.
        {"a list type read as a part of size -9", typed(std::string("\xff\xff\xff\xff\xf7\xff\xff\xff", 8) + std::string(8, '\0'), samples),
         "a damaged LIST chunk: a part of it at byte 44", true},
        {"a list type with a size", typed("abcd" + std::string("\x04\0\0\0", 4) + "wxyz", samples), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = Decode(Store("list.wav", c.bytes));
        if (c.readRaw) {
            EXPECT_TRUE(d.read) << d.error;
            std::string why;
            const std::string& b = c.bytes;
            const ReadAtFn read = [&b](uint64_t pos, void* buf, size_t n) -> long long {
                if (pos >= b.size()) return 0;
                const size_t k = std::min(n, b.size() - static_cast<size_t>(pos));
                std::memcpy(buf, b.data() + pos, k);
                return static_cast<long long>(k);
            };
            EXPECT_FALSE(RiffListsSafe(read, b.size(), &why));
            EXPECT_NE(why.find(c.refused), std::string::npos) << why;
        }
        if (*c.refused != '\0') {
            if (!c.readRaw) {
                EXPECT_FALSE(d.opened);
                EXPECT_NE(d.error.find(c.refused), std::string::npos) << d.error;
            }
            EXPECT_EQ(GuanoFromBytes(c.bytes), std::nullopt);
            EXPECT_EQ(ReadGuano(Store("list.wav", c.bytes)), std::nullopt);
        } else {
            // Whatever libsndfile makes of it, it answers.
            (void)d;
            (void)GuanoFromBytes(c.bytes);
        }
    }
    // A LIST chunk as recorders write it: the file opens and keeps its comment.
    std::string whole = std::string("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x22\x56\0\0\x44\xac\0\0\x02\0\x10\0", 36) +
                        std::string("LIST\x10\0\0\0INFOICMT\x04\0\0\0note", 24) + samples;
    PutLE32(whole, 4, static_cast<uint32_t>(whole.size() - 8));
    const std::string path = Store("whole.wav", whole);
    const Decoded d = Decode(path);
    EXPECT_TRUE(d.read) << d.error;
    EXPECT_EQ(ReadComment(path), std::optional<std::string>("note"));
}

// An MP3 read once, its length found where decoding ends, is the MP3 counted
// first: the same samples, length and report, tag or none, cut, damaged, or
// two streams one after the other. Until it ends, its length is the header's
// estimate.
TEST_F(ScanDecode, Mp3ReadOnceIsTheMp3CountedFirst) {
    const std::vector<int16_t> stereo = Tone44Stereo(6);
    const int kMpeg = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    const std::string tagged = Load(WriteShorts("tagged.mp3", kMpeg, 44100, 2, stereo));
    const std::string other = Load(WriteShorts("other.mp3", kMpeg, 48000, 1, Ramp(48000 * 2)));
    ASSERT_GT(tagged.size(), 50000u) << "libsndfile cannot write MP3";
    ASSERT_NE(tagged.find("Xing"), std::string::npos) << "libsndfile writes a tag first";
    // Without its tag frame, an MP3's length is an estimate from its bit rate.
    const size_t tag = mp3::FrameLength(tagged, 0);
    ASSERT_GT(tag, 0u);
    ASSERT_GT(mp3::FrameLength(tagged, tag), 0u);
    const std::string untagged = tagged.substr(tag);
    std::string damaged = untagged;
    for (size_t i = 0; i < 3000; ++i) damaged[damaged.size() / 2 + i] = static_cast<char>((i * 131) & 0xFF);
    const struct {
        const char* what;
        std::string bytes;
        bool estimated;  // the header's length is not what libsndfile's decoding gives
        bool partial;
        bool cut;  // partial only when counted first: the frame walk tells
    } cases[] = {
        {"tagged", tagged, false, false, false},
        {"untagged", untagged, false, false, false},
        {"untagged, zeros after it", untagged + std::string(20000, '\0'), true, true, false},
        {"tagged, cut", tagged.substr(0, tagged.size() * 6 / 10), true, false, true},
        {"untagged, cut within a frame", untagged.substr(0, untagged.size() * 6 / 10 + 77), true, false, true},
        {"damaged", damaged, true, true, false},
        {"another stream after it", untagged + other, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Store("case.mp3", c.bytes);
        const SndfileRead lib = ReadWithSndfile(path);
        ASSERT_TRUE(lib.opened) << sf_strerror(nullptr);
        EXPECT_EQ(lib.announced != lib.decoded, c.estimated) << lib.announced << " announced, " << lib.decoded;
        const int64_t count = Mp3Decodes(lib, path);

        const Decoded first = Decode(path);
        ASSERT_TRUE(first.read) << first.error;
        EXPECT_EQ(first.info.frames, count);
        SourceOptions once;
        once.countFirst = false;
        std::string error;
        auto src = RecordingSource::Open(path, once, &error);
        ASSERT_TRUE(src) << error;
        EXPECT_FALSE(src->LengthKnown());
        EXPECT_EQ(src->Info().frames, lib.announced);
        EXPECT_EQ(src->Size(), kWaveHeaderSize + 2 * static_cast<uint64_t>(OutputFrames(lib.announced, lib.rate)));
        src.reset();

        const Decoded d = Decode(path, once);
        ASSERT_TRUE(d.read) << d.error;
        EXPECT_EQ(d.info.frames, first.info.frames);
        EXPECT_EQ(d.info.outFrames, first.info.outFrames);
        EXPECT_TRUE(d.samples == first.samples) << "the samples differ";
        EXPECT_EQ(d.report.partial, c.partial) << d.report.reason;
        EXPECT_EQ(first.report.partial, c.partial || c.cut) << first.report.reason;
        if (c.cut) {
            EXPECT_TRUE(first.report.reason.ends_with(": cut short")) << first.report.reason;
        } else {
            EXPECT_EQ(d.report.reason, first.report.reason);
        }
        EXPECT_EQ(d.report.secondsRead, first.report.secondsRead);
        EXPECT_EQ(d.report.secondsMissing, first.report.secondsMissing);
        EXPECT_EQ(d.report.secondsRead, static_cast<double>(count) / 44100);
        EXPECT_EQ(d.report.secondsMissing, 0.0);
        if (c.partial) {
            char says[96];
            std::snprintf(says, sizeof says, " at %.3f s; the rest of the file cannot be decoded", d.report.secondsRead);
            EXPECT_TRUE(d.report.reason.ends_with(says)) << d.report.reason;
        }
    }
}

// A VBR MP3 whose first frames are loud: without its tag libsndfile
// guesses its length from their high bit rate and stops reading there; the
// scan reads all its frames and reports it whole. Cut within a frame, tag
// or none, it is partial; a CBR file, tag or none, whole is whole.
TEST_F(ScanDecode, Mp3sAreReadToTheEndOfTheirFramesAndCutOnesArePartial) {
    std::vector<double> sound(22050 * 8, 0.0);
    for (size_t i = 0; i < 22050; ++i) {
        sound[i] = 0.4 * std::sin(0.37 * static_cast<double>(i)) + 0.3 * (static_cast<double>((i * 7919) % 1000) / 1000 - 0.5);
    }
    auto encode = [&](const char* name, int mode) {
        const std::string path = (dir_ / name).string();
        SF_INFO info{};
        info.samplerate = 22050;
        info.channels = 1;
        info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
        SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
        if (sf == nullptr) return std::string();
        sf_command(sf, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
        for (size_t at = 0; at < sound.size(); at += 4096) {
            sf_writef_double(sf, sound.data() + at, static_cast<sf_count_t>(std::min<size_t>(4096, sound.size() - at)));
        }
        sf_close(sf);
        return Load(path);
    };
    const std::string vbr = encode("vbr.mp3", SF_BITRATE_MODE_VARIABLE);
    const std::string cbr = encode("cbr.mp3", SF_BITRATE_MODE_CONSTANT);
    ASSERT_FALSE(vbr.empty() || cbr.empty());
    const std::string vbrBare = vbr.substr(mp3::FrameLength(vbr, 0));
    const std::string cbrBare = cbr.substr(mp3::FrameLength(cbr, 0));
    const struct {
        const char* what;
        std::string bytes;
        bool partial;
    } cases[] = {
        {"VBR", vbr, false},
        {"VBR, untagged", vbrBare, false},
        {"CBR, untagged", cbrBare, false},
        {"VBR, cut within a frame", vbr.substr(0, vbr.size() * 6 / 10 + 33), true},
        {"VBR, untagged, cut within a frame", vbrBare.substr(0, vbrBare.size() * 6 / 10 + 33), true},
        {"CBR, untagged, cut within a frame", cbrBare.substr(0, cbrBare.size() * 6 / 10 + 33), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Store("case.mp3", c.bytes);
        const SndfileRead lib = ReadWithSndfile(path);
        ASSERT_TRUE(lib.opened);
        const int64_t all = Mp3Decodes(lib, path);
        const Decoded d = Decode(path);
        ASSERT_TRUE(d.read) << d.error;
        EXPECT_EQ(d.info.frames, all);
        EXPECT_EQ(d.report.partial, c.partial) << d.report.reason;
        if (c.partial) {
            EXPECT_TRUE(d.report.reason.ends_with(": cut short")) << d.report.reason;
        }
        if (std::string(c.what) == "VBR, untagged") {
            EXPECT_LT(lib.decoded, all * 9 / 10) << "libsndfile read it all: the case shows nothing";
            EXPECT_GT(all, 22050 * 8 - 2000);
        }
    }
}

// An MP3's length from its frame headers is taken only where it is what
// decoding gives; everywhere else the headers cannot vouch for it and the
// MP3 is counted by decoding. libsndfile's decoding stops where its handle
// said the file ends at open, and so does that length; the scan reads the
// frames to their end.
TEST_F(ScanDecode, Mp3LengthFromHeadersIsWhatDecodingGivesOrNone) {
    const std::vector<int16_t> stereo = Tone44Stereo(4);
    const int kMpeg = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    const std::string tagged = Load(WriteShorts("tagged.mp3", kMpeg, 44100, 2, stereo));
    const std::string mono48 = Load(WriteShorts("mono48.mp3", kMpeg, 48000, 1, Ramp(48000 * 3)));
    const std::string mono22 = Load(WriteShorts("mono22.mp3", kMpeg, 22050, 1, Ramp(22050 * 3)));
    ASSERT_NE(tagged.find("Xing"), std::string::npos) << "libsndfile writes a tag first";
    const size_t tag = mp3::FrameLength(tagged, 0);
    ASSERT_GT(tag, 0u);
    const std::string untagged = tagged.substr(tag);
    // The frame boundary nearest the middle.
    size_t middle = 0;
    while (middle < untagged.size() / 2) {
        const size_t n = mp3::FrameLength(untagged, middle);
        ASSERT_GT(n, 0u) << "no frame at " << middle;
        middle += n;
    }
    auto hit = [](std::string b, size_t at, size_t count) {
        for (size_t i = 0; i < count; ++i) b[at + i] = static_cast<char>((i * 131) & 0xFF);
        return b;
    };
    // A minimal ID3v2.3 tag: a header and 1000 bytes of padding.
    const std::string id3v2 = std::string("ID3\x03\x00\x00\x00\x00\x07\x68", 10) + std::string(1000, '\0');
    const std::string id3v1 = "TAG" + std::string(125, ' ');
    const struct {
        const char* what;
        std::string bytes;
        bool taken;
    } cases[] = {
        {"tagged, stereo 44.1 kHz", tagged, true},
        {"tagged, mono 48 kHz", mono48, true},
        {"tagged, mono 22.05 kHz", mono22, true},
        {"untagged", untagged, true},
        {"an ID3v2 tag in front", id3v2 + tagged, true},
        {"an ID3v2 tag in front, untagged", id3v2 + untagged, true},
        {"an ID3v1 tag at the end", untagged + id3v1, true},
        // The tag's frame count ends decoding before what follows.
        {"tagged, zeros after", tagged + std::string(5000, '\0'), true},
        {"tagged, twice", tagged + tagged, true},
        {"tagged, another stream after", tagged + mono48, true},
        {"untagged, cut at a frame", untagged.substr(0, middle), true},
        {"untagged, cut within a frame", untagged.substr(0, middle + 100), true},
        {"untagged, twice", untagged + untagged, true},
        // A change of format ends decoding and the walk alike.
        {"untagged, another stream after", untagged + mono48.substr(mp3::FrameLength(mono48, 0)), true},
        // A tag that promises more frames than there are.
        {"tagged, cut at a frame", tagged.substr(0, tag + middle), false},
        {"tagged, cut within a frame", tagged.substr(0, tag + middle + 100), false},
        {"untagged, zeros after", untagged + std::string(5000, '\0'), false},
        {"untagged, junk after", untagged + hit(std::string(777, '\0'), 0, 777), false},
        {"untagged, damaged", hit(untagged, middle + 20, 3000), false},
        {"untagged, a header damaged", hit(untagged, middle, 4), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Store("case.mp3", c.bytes);
        const SndfileRead lib = ReadWithSndfile(path);
        ASSERT_TRUE(lib.opened) << sf_strerror(nullptr);
        const int64_t count = Mp3Decodes(lib, path);
        const bool failed = lib.failed;
        const std::optional<int64_t> length =
            Mp3Length(std::shared_ptr<host::ReadOnlyFile>(host::ReadOnlyFile::Open(path)), lib.announced);
        EXPECT_EQ(length.has_value(), c.taken) << (length ? *length : -1) << " from the headers, " << count
                                               << " decoded";
        if (!length) continue;
        EXPECT_EQ(*length, lib.decoded);
        EXPECT_FALSE(failed) << "decoding failed where the headers vouched for the length";
        // Where libsndfile stops at a length it guessed short, the scan
        // reads on to the end of the frames.
        const Decoded d = Decode(path);
        ASSERT_TRUE(d.read) << d.error;
        EXPECT_EQ(d.info.frames, count);
        const bool cut = std::string(c.what) == "untagged, cut within a frame";
        EXPECT_EQ(d.report.partial, cut) << d.report.reason;
    }
}

// What a damaged or cut file's stream reports, in its words: the first
// damage and where it is, what was read and what is silence. The report
// stays with whoever asked for it after the stream is closed.
TEST_F(ScanDecode, ReportsNameTheFirstDamageAndWhere) {
    const size_t n = 22050 * 10;
    const std::vector<int16_t> ramp = Ramp(n);
    const std::string wav = Load(WriteShorts("whole.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1, ramp));
    const std::string flac = Load(WriteShorts("whole.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 22050, 1, ramp));
    std::vector<double> sound;
    for (size_t i = 0; i < n; ++i) sound.push_back(0.3 * std::sin(0.05 * static_cast<double>(i)) + 0.01 * (i % 7));
    const std::string ogg = Load(Write("whole.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, 1, sound));
    const std::string mp3 = Load(Write("whole.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 22050, 1, sound));
    auto hit = [](std::string b, size_t at, size_t count) {
        for (size_t i = 0; i < count; ++i) b[at + i] = static_cast<char>((i * 131) & 0xFF);
        return b;
    };
    const auto pages = OggPageSpans(ogg);
    ASSERT_GE(pages.size(), 6u);
    std::string lostPage = ogg;
    lostPage.erase(pages[pages.size() / 2].first, pages[pages.size() / 2].second);
    // What the numbers in the reason are: none; where reading ended; where
    // a gap begins and where audio takes up again.
    enum Numbers { kNone, kRead, kGap };
    const struct {
        const char* what;
        std::string bytes;
        const char* says;  // the reason (see Matches); empty: whole
        Numbers numbers;
    } cases[] = {
        {"whole wave file", wav, "", kNone},
        {"wave file cut at 5 s", wav.substr(0, wav.size() - n),
         "the file ends at # s, 220500 bytes short of the 10.000 s of audio its header announces: cut short, or a size "
         "in it damaged",
         kRead},
        {"FLAC cut", flac.substr(0, flac.size() / 2),
         "the file ends at # s of the 10.000 s its header announces: cut short, or its length in it damaged", kRead},
        {"FLAC damaged", hit(flac, flac.size() / 2, 200), "flac decoder lost sync at # s", kNone},
        {"Ogg cut", ogg.substr(0, ogg.size() / 2), "the Ogg stream ends at # s without its last page: the file is cut short",
         kRead},
        {"Ogg page lost", lostPage, "an Ogg page damaged, missing or out of order at # s, the audio taken up again at # s",
         kGap},
        {"MP3 damaged", hit(mp3, mp3.size() / 2, 3000), "* at # s; the rest of the file cannot be decoded", kRead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        auto src = RecordingSource::Open(Store("case", c.bytes), {}, &error);
        ASSERT_TRUE(src) << error;
        std::shared_ptr<const ReadReport> report = src->SharedReport();
        std::vector<unsigned char> bytes;
        ASSERT_TRUE(ReadAll(*src, bytes));
        const double seconds = static_cast<double>(src->Info().frames) / src->Info().rate;
        src.reset();
        const ReadReport r = *report;
        std::vector<std::string> numbers;
        EXPECT_TRUE(Matches(r.reason, c.says, numbers)) << r.reason;
        EXPECT_EQ(r.partial, !r.reason.empty());
        EXPECT_EQ(r.error, "");
        // Every frame of the stream was read or put in as silence.
        EXPECT_NEAR(r.secondsRead + r.secondsMissing, seconds, 1e-9);
        if (c.numbers == kRead && numbers.size() == 1) {
            char read[32];
            std::snprintf(read, sizeof read, "%.3f", r.secondsRead);
            EXPECT_EQ(numbers[0], read);
        }
        if (c.numbers == kGap && numbers.size() == 2) {
            EXPECT_NEAR(std::stod(numbers[1]) - std::stod(numbers[0]), r.secondsMissing, 0.0011);
        }
    }
}

}  // namespace
}  // namespace qv::scan
