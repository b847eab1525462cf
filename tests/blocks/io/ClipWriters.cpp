/*
 * Checks the functions that turn a row range of an audio window into a clip file, one writer per
 * format number, together with the encodings of samples and sample rate. A writer test fills a
 * Window, hands its ClipAudio and a half-open range [a, b) to a writer, then reads the file back
 * and compares it with values recomputed from the window. Failures travel through the block
 * record: the writer gets rec, and the tests read the status from root. Where sox is installed, it
 * gives a second opinion on the mono wave and AIFF files.
 */
#include "blocks/io/ClipWriters.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/support/ClipTempDir.h"
#include "tests/support/MatrixFileReader.h"

namespace qv {
namespace {

using test::ClipTempDir;
using test::ReadFileBytes;

// A window of `rows` x `channels` doubles, value(r, c) set by the test.
struct Window {
    Window(int32_t rows, int32_t channels, bool channelMajor, double rate = 22050.0)
        : values(static_cast<size_t>(rows) * static_cast<size_t>(channels), 0.0) {
        // The addresses are taken once values has its final size; resizing it later, or copying
        // the Window, would leave pointers to the old elements.
        for (double& v : values) ptrs.push_back(&v);
        audio.samples = ptrs.data();
        audio.count = static_cast<int64_t>(values.size());
        audio.windowSize = rows;
        audio.channels = channels;
        audio.channelMajor = channelMajor;
        audio.sampleRate = rate;
    }
    // Finds the element by the same layout rule the writers must follow. With 50 rows and 2
    // channels, At(10, 1) is element 10 + 1 * 50 = 60 when channel-major and 10 * 2 + 1 = 21 when
    // interleaved.
    double& At(int32_t r, int32_t c) {
        size_t idx = audio.channelMajor ? static_cast<size_t>(r) + static_cast<size_t>(c) * audio.windowSize
                                        : static_cast<size_t>(r) * audio.channels + c;
        return values[idx];
    }
    std::vector<double> values;
    std::vector<const double*> ptrs;
    // Borrows ptrs and, through it, values, so it is usable only while this Window lives.
    ClipAudio audio;
};

// Ramp of distinct values within +-1 so every 16-bit code differs.
double RampValue(int r, int c) { return (r % 2000 - 1000) / 1000.0 * (c == 0 ? 1.0 : -0.5); }

class ClipWriterTest : public ::testing::Test {
protected:
    // The writers are given rec, while Error() looks at root, so a status stored on rec itself
    // would go unnoticed and the failure tests would not pass.
    ClipWriterTest() {
        root.root = &root;
        rec.root = &root;
    }
    const char* Error() const { return root.errorStatus; }

    // Rows 5..1004 of a 2000-row mono ramp written by `write` to the file
    // `name` of the test directory; returns the file's path.
    std::string WriteMonoRamp(ClipWriterFn write, const char* name) {
        // Starting at row 5 exposes a writer that ignores the start row, and the exclusive end
        // 1005 makes exactly 1000 samples.
        Window w(2000, 1, false);
        for (int r = 0; r < 2000; ++r) w.At(r, 0) = RampValue(r, 0);
        std::string path = dir.File(name);
        write(&rec, path.c_str(), w.audio, 5, 1005);
        return path;
    }

    ClipTempDir dir;
    BlockRecord root;
    BlockRecord rec;
};

// Builds the value from single bytes, so the result does not depend on the host's byte order: F4
// 07 00 00 gives 0x7F4 = 2036. The cast to uint8_t is needed because a signed char of 0x80 or more
// would set all higher bits in the OR.
uint32_t LE32(const std::vector<char>& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}
// Returns the raw 16 bits; callers cast to int16_t where the field is a signed sample.
uint16_t LE16(const std::vector<char>& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
// Here the first byte is the highest, so 00 00 07 F6 gives 2038.
uint32_t BE32(const std::vector<char>& b, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}
uint16_t BE16(const std::vector<char>& b, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}
std::string Tag(const std::vector<char>& b, size_t at) { return std::string(b.data() + at, 4); }

// What an independent reader makes of a file: `sox --i` with one option.
std::string SoxInfo(const std::string& option, const std::string& path) {
    // Single quotes keep a path with spaces in one argument. Error messages are dropped, so a file
    // sox cannot read yields an empty string and fails the caller's comparison.
    std::string cmd = "sox --i " + option + " '" + path + "' 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    // The line end is stripped so that callers can compare with plain text such as "22050".
    return out;
}

bool HaveSox() { return std::system("command -v sox >/dev/null 2>&1") == 0; }

TEST(ClipSample16, EncodingTable) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double v;
        int16_t q;
    };
    // The code is floor(v * 32767 + 0.5) cut to its low 16 bits. Halves go up, hence 16384 for 0.5
    // but -16383 for -0.5. The two tiny values lie just over half a step from zero: 0.50002 + 0.5
    // floors to 1, and -0.50002 + 0.5 floors to -1.
    const Case cases[] = {
        {0.0, 0},          {0.5, 16384},   {-0.5, -16383}, {1.0, 32767},   {-1.0, -32767},
        {0.00001526, 1},   {-0.00001526, -1},
        {1.5, -16385},     // 49151 wraps
        {2.0, -2},         // 65534 wraps
        {-2.0, 2},         // -65534 wraps
        {1e300, -1},       // saturates at 2^63 - 1: low bits all ones
        {-1e300, 0},       // saturates at -2^63: low bits zero
        {inf, -1},         {-inf, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ClipSample16(c.v), c.q) << c.v;
}

// The encoding as its formula states it, with floor from the math library,
// against the encoder on values around every place the arithmetic changes.
TEST(ClipSample16, MatchesTheFloorFormulaEverywhere) {
    // NaN and out-of-range values are sorted out before the cast, since converting them to int64_t
    // is undefined. The lower test is a strict less-than because -2^63 itself still fits, while
    // the upper one includes 2^63, which does not.
    auto formula = [](double v) {
        const double x = std::floor(v * 32767.0 + 0.5);
        if (std::isnan(x)) return int16_t{0};
        if (x >= 9223372036854775808.0) return int16_t{-1};
        if (x < -9223372036854775808.0) return int16_t{0};
        return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(static_cast<int64_t>(x)) & 0xFFFFu));
    };
    // 1/65534 is exactly half a code step and so sits where the rounding turns over. The large
    // values scale to 2^52 or are 2^53 themselves, where doubles no longer have a fraction.
    std::vector<double> values = {-0.0, 1.0 / 65534, -1.0 / 65534, 4503599627370496.0 / 32767,
                                  -4503599627370496.0 / 32767, 9007199254740992.0, -9007199254740992.0};
    // Solves v * 32767 + 0.5 = y for v, so the sum that gets floored lands on or right beside y.
    for (double y : {4503599627370496.0, 4503599627370495.5, -4503599627370496.0, -4503599627370495.5, -0.5, 0.5})
        values.push_back((y - 0.5) / 32767.0);
    // A fixed seed gives the same values on each run, so a mismatch can be reproduced.
    std::mt19937_64 gen(5);
    for (int i = 0; i < 20000; ++i) {
        // Scales run from 2^-20 to 2^59. Times 32767 the largest pass 2^63, so both ends of the
        // saturation are reached as well as values far below one code step.
        const double scale = std::ldexp(1.0, static_cast<int>(gen() % 80) - 20);
        values.push_back((static_cast<double>(gen() % 2000001) / 1e6 - 1.0) * scale);
        // Takes a whole code k / 32767, with k from -100000 to 100000 and so partly beyond 16
        // bits, and moves it by one representable double up or down.
        values.push_back(std::nextafter(static_cast<double>(static_cast<int64_t>(gen() % 200001) - 100000) / 32767.0,
                                        gen() % 2 ? 1e9 : -1e9));
    }
    // ASSERT stops at the first mismatch instead of reporting up to 40000 of them.
    for (double v : values) ASSERT_EQ(ClipSample16(v), formula(v)) << v;
}

TEST(ToExtended80, Values) {
    struct Case {
        double v;
        std::vector<uint8_t> bytes;
    };
    // Two bytes hold the sign and the exponent plus 16383, eight more hold the mantissa with its
    // leading one written out, high byte first. 22050 lies between 2^14 and 2^15, so the exponent
    // field is 14 + 16383 = 0x400D, and 22050 = 0x5622 shifted up until its top bit is set starts
    // with AC 44. The smallest denormal, 2^-1074, becomes an ordinary number here: 16383 - 1074 =
    // 0x3BCD.
    const Case cases[] = {
        {22050.0, {0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
        {44100.0, {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
        {1.0, {0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {-2.0, {0xC0, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {0.0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {std::numeric_limits<double>::infinity(), {0x7F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {std::numeric_limits<double>::denorm_min(), {0x3B, 0xCD, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        uint8_t out[10];
        ToExtended80(c.v, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 10), c.bytes) << c.v;
    }
}

TEST(ClipFormats, WritersAndExtensions) {
    const char* ext[] = {".wav", ".mac", ".vqx", ".txt", ".txt", ".flt", ".bin", ".aif"};
    for (int f = 1; f <= 8; ++f) {
        EXPECT_STREQ(ClipExtension(f), ext[f - 1]);
        EXPECT_NE(ClipWriter(f), nullptr);
    }
    // Formats are numbered from 1, and both lookups answer null outside 1 to 8. The int minimum is
    // included because computing f - 1 for it before a range check would overflow.
    for (int f : {0, 9, -1, std::numeric_limits<int32_t>::min()}) {
        EXPECT_EQ(ClipExtension(f), nullptr);
        EXPECT_EQ(ClipWriter(f), nullptr);
    }
}

TEST_F(ClipWriterTest, MonoWaveIsExact) {
    const std::string path = WriteMonoRamp(WriteWaveClip, "clip.wav");
    ASSERT_EQ(Error(), nullptr);
    std::vector<char> b = ReadFileBytes(path);
    // The size must be asserted before the fields are read, since the byte helpers index without
    // bounds checks. It is 44 header bytes plus 1000 samples of 2 bytes; the RIFF size leaves out
    // the first 8 bytes and is therefore 2036.
    ASSERT_EQ(b.size(), 2044u);
    EXPECT_EQ(Tag(b, 0), "RIFF");
    EXPECT_EQ(LE32(b, 4), 2036u);
    EXPECT_EQ(Tag(b, 8), "WAVE");
    EXPECT_EQ(Tag(b, 12), "fmt ");
    EXPECT_EQ(LE32(b, 16), 16u);
    EXPECT_EQ(LE16(b, 20), 1);
    EXPECT_EQ(LE16(b, 22), 1);
    EXPECT_EQ(LE32(b, 24), 22050u);
    // Bytes per second: 22050 rows of one 2-byte sample.
    EXPECT_EQ(LE32(b, 28), 44100u);
    EXPECT_EQ(LE16(b, 32), 2);
    EXPECT_EQ(LE16(b, 34), 16);
    EXPECT_EQ(Tag(b, 36), "data");
    EXPECT_EQ(LE32(b, 40), 2000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(static_cast<int16_t>(LE16(b, 44 + 2 * i)), ClipSample16(RampValue(5 + i, 0))) << i;

    // The skip comes after the byte checks, so a machine without sox still verifies the whole
    // file.
    if (!HaveSox()) GTEST_SKIP() << "sox not on PATH";
    EXPECT_EQ(SoxInfo("-c", path), "1");
    EXPECT_EQ(SoxInfo("-r", path), "22050");
    EXPECT_EQ(SoxInfo("-s", path), "1000");
    EXPECT_EQ(SoxInfo("-b", path), "16");
    EXPECT_EQ(SoxInfo("-e", path), "Signed Integer PCM");
}

TEST_F(ClipWriterTest, MonoAiffIsExact) {
    const std::string path = WriteMonoRamp(WriteAiffClip, "clip.aif");
    ASSERT_EQ(Error(), nullptr);
    std::vector<char> b = ReadFileBytes(path);
    // The header takes 12 bytes for FORM, 26 for COMM and 16 for SSND up to the samples, 54 in
    // all; the FORM size is 2054 - 8 = 2046.
    ASSERT_EQ(b.size(), 2054u);
    EXPECT_EQ(Tag(b, 0), "FORM");
    EXPECT_EQ(BE32(b, 4), 2046u);
    EXPECT_EQ(Tag(b, 8), "AIFF");
    EXPECT_EQ(Tag(b, 12), "COMM");
    EXPECT_EQ(BE32(b, 16), 18u);
    EXPECT_EQ(BE16(b, 20), 1);
    EXPECT_EQ(BE32(b, 22), 1000u);
    EXPECT_EQ(BE16(b, 26), 16);
    const uint8_t rate[10] = {0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(b.data() + 28, rate, 10), 0);
    EXPECT_EQ(Tag(b, 38), "SSND");
    // The chunk size counts the 2000 sample bytes and the two 4-byte zero fields in front of them.
    EXPECT_EQ(BE32(b, 42), 2008u);
    EXPECT_EQ(BE32(b, 46), 0u);
    EXPECT_EQ(BE32(b, 50), 0u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(static_cast<int16_t>(BE16(b, 54 + 2 * i)), ClipSample16(RampValue(5 + i, 0))) << i;

    if (!HaveSox()) GTEST_SKIP() << "sox not on PATH";
    EXPECT_EQ(SoxInfo("-t", path), "aiff");
    EXPECT_EQ(SoxInfo("-c", path), "1");
    EXPECT_EQ(SoxInfo("-r", path), "22050");
    EXPECT_EQ(SoxInfo("-s", path), "1000");
    EXPECT_EQ(SoxInfo("-b", path), "16");
}

// Sample order of every format for a stereo clip, from windows in both
// layouts: the layout changes where a sample is read, and for formats 3, 6
// and 7 also the order it is written in.
TEST_F(ClipWriterTest, StereoSampleOrder) {
    // Rows 10 to 13 are written, so n is 4.
    const int32_t rows = 50, a = 10, b = 14, n = b - a;
    for (bool channelMajor : {false, true}) {
        SCOPED_TRACE(channelMajor ? "channel-major" : "interleaved");
        Window w(rows, 2, channelMajor);
        // A step of 37 keeps r * 37 below 2000, so the ramp does not repeat within the window.
        // Channel 1 has the opposite sign and half the size, which makes swapped channels visible.
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < 2; ++c) w.At(r, c) = RampValue(r * 37, c);
        // Expected values are looked up by row and channel, so they hold for both layouts; only
        // the position in the file is worked out per format.
        auto val = [&](int r, int c) { return w.At(r, c); };
        auto q = [&](int r, int c) { return ClipSample16(val(r, c)); };

        // Wave: interleaved, little-endian.
        std::string p1 = dir.File("s.wav");
        WriteWaveClip(&rec, p1.c_str(), w.audio, a, b);
        std::vector<char> b1 = ReadFileBytes(p1);
        ASSERT_EQ(b1.size(), 44u + 4 * n);
        EXPECT_EQ(LE16(b1, 22), 2);
        EXPECT_EQ(LE32(b1, 28), 88200u);
        EXPECT_EQ(LE16(b1, 32), 4);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 2; ++c)
                EXPECT_EQ(static_cast<int16_t>(LE16(b1, 44 + 4 * i + 2 * c)), q(a + i, c));

        // Mac: all left samples, then all right ones, big-endian.
        std::string p2 = dir.File("s.mac");
        WriteMacClip(&rec, p2.c_str(), w.audio, a, b);
        std::vector<char> b2 = ReadFileBytes(p2);
        ASSERT_EQ(b2.size(), 4u * n);
        // The right channel starts after n left samples, so its first sample is at byte 2 * (1 * 4
        // + 0) = 8.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i) EXPECT_EQ(static_cast<int16_t>(BE16(b2, 2 * (c * n + i))), q(a + i, c));

        // AIFF: interleaved, big-endian.
        std::string p8 = dir.File("s.aif");
        WriteAiffClip(&rec, p8.c_str(), w.audio, a, b);
        std::vector<char> b8 = ReadFileBytes(p8);
        ASSERT_EQ(b8.size(), 54u + 4 * n);
        EXPECT_EQ(BE16(b8, 20), 2);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 2; ++c)
                EXPECT_EQ(static_cast<int16_t>(BE16(b8, 54 + 4 * i + 2 * c)), q(a + i, c));

        // Raw doubles and raw 16-bit: channel order only for channel-major
        // windows; little-endian.
        std::string p6 = dir.File("s.flt");
        std::string p7 = dir.File("s.bin");
        WriteDoubleClip(&rec, p6.c_str(), w.audio, a, b);
        WriteBinClip(&rec, p7.c_str(), w.audio, a, b);
        std::vector<char> b6 = ReadFileBytes(p6);
        std::vector<char> b7 = ReadFileBytes(p7);
        ASSERT_EQ(b6.size(), 16u * n);
        ASSERT_EQ(b7.size(), 4u * n);
        for (int i = 0; i < n; ++i) {
            for (int c = 0; c < 2; ++c) {
                // Row 1 of channel 1 is sample 4 + 1 = 5 in channel order and 2 + 1 = 3 when
                // interleaved.
                size_t k = channelMajor ? static_cast<size_t>(c * n + i) : static_cast<size_t>(2 * i + c);
                // The low half of each double comes first in the file; putting the bits back
                // together allows an exact comparison.
                uint64_t bits = (uint64_t{LE32(b6, 8 * k + 4)} << 32) | LE32(b6, 8 * k);
                EXPECT_EQ(std::bit_cast<double>(bits), val(a + i, c));
                EXPECT_EQ(static_cast<int16_t>(LE16(b7, 2 * k)), q(a + i, c));
            }
        }

        // Matrix file: n x 2 for channel-major windows, else 2 x n; either
        // way element (row i, channel c) is the same sample.
        std::string p3 = dir.File("s.vqx");
        WriteMatrixClip(&rec, p3.c_str(), w.audio, a, b);
        std::vector<test::MatVar> vars;
        ASSERT_TRUE(test::ParseMatrixFile(ReadFileBytes(p3), vars));
        ASSERT_EQ(vars.size(), 2u);
        EXPECT_EQ(vars[0].name, "soundData");
        EXPECT_EQ(vars[0].rows, channelMajor ? n : 2);
        EXPECT_EQ(vars[0].cols, channelMajor ? 2 : n);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < 2; ++c) EXPECT_EQ(channelMajor ? vars[0].At(i, c) : vars[0].At(c, i), val(a + i, c));

        // Text: one line per row, every value followed by a space.
        std::string p4 = dir.File("s4.txt");
        std::string p5 = dir.File("s5.txt");
        WriteTextDoubleClip(&rec, p4.c_str(), w.audio, a, b);
        WriteTextIntClip(&rec, p5.c_str(), w.audio, a, b);
        std::string want4, want5;
        char buf[64];
        for (int i = 0; i < n; ++i) {
            for (int c = 0; c < 2; ++c) {
                // The file is compared as text because 16 significant digits do not restore every
                // double exactly.
                std::snprintf(buf, sizeof buf, "%.15e ", val(a + i, c));
                want4 += buf;
                // Six columns are just enough for the longest codes, such as -32767.
                std::snprintf(buf, sizeof buf, "%6d ", q(a + i, c));
                want5 += buf;
            }
            want4 += "\n";
            want5 += "\n";
        }
        std::vector<char> b4 = ReadFileBytes(p4), b5 = ReadFileBytes(p5);
        EXPECT_EQ(std::string(b4.begin(), b4.end()), want4);
        EXPECT_EQ(std::string(b5.begin(), b5.end()), want5);
        EXPECT_EQ(Error(), nullptr);
    }
}

// Even with one channel the layout decides the shape: a column for channel-major and a row
// otherwise. The 10 and 3 in the file size are the names soundData and fs, each with its
// terminating zero.
TEST_F(ClipWriterTest, MonoMatrixClipShapes) {
    for (bool channelMajor : {false, true}) {
        Window w(1000, 1, channelMajor);
        for (int r = 0; r < 1000; ++r) w.At(r, 0) = r / 1000.0;
        std::string path = dir.File("m.vqx");
        WriteMatrixClip(&rec, path.c_str(), w.audio, 0, 1000);
        ASSERT_EQ(Error(), nullptr);
        std::vector<char> bytes = ReadFileBytes(path);
        // 20 + 10 + 8000, then 20 + 3 + 8.
        ASSERT_EQ(bytes.size(), 8061u);
        std::vector<test::MatVar> vars;
        ASSERT_TRUE(test::ParseMatrixFile(bytes, vars));
        ASSERT_EQ(vars.size(), 2u);
        EXPECT_EQ(vars[0].type, 0);
        EXPECT_EQ(vars[0].imag, 0);
        EXPECT_EQ(vars[0].rows, channelMajor ? 1000 : 1);
        EXPECT_EQ(vars[0].cols, channelMajor ? 1 : 1000);
        EXPECT_EQ(vars[0].values[999], 0.999);
        EXPECT_EQ(vars[1].name, "fs");
        EXPECT_EQ(vars[1].rows, 1);
        EXPECT_EQ(vars[1].cols, 1);
        EXPECT_EQ(vars[1].values, std::vector<double>{22050.0});
    }
}

TEST_F(ClipWriterTest, MonoTextForms) {
    // The window has four rows but only two are written, so an extra line would show that the end
    // row was ignored.
    Window w(4, 1, false);
    w.At(0, 0) = 0.5;
    w.At(1, 0) = -1.0;
    std::string p4 = dir.File("a.txt"), p5 = dir.File("b.txt");
    WriteTextDoubleClip(&rec, p4.c_str(), w.audio, 0, 2);
    WriteTextIntClip(&rec, p5.c_str(), w.audio, 0, 2);
    std::vector<char> b4 = ReadFileBytes(p4), b5 = ReadFileBytes(p5);
    EXPECT_EQ(std::string(b4.begin(), b4.end()), "5.000000000000000e-01 \n-1.000000000000000e+00 \n");
    EXPECT_EQ(std::string(b5.begin(), b5.end()), " 16384 \n-32767 \n");
}

TEST_F(ClipWriterTest, AiffRefusesMoreThanTwoChannels) {
    Window w(100, 3, false);
    std::string path = dir.File("three.aif");
    WriteAiffClip(&rec, path.c_str(), w.audio, 0, 10);
    EXPECT_STREQ(Error(), "AIFF clip file can only save up to two channels.");
    // The refusal has to come before the file is created, or an empty clip would be left behind.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ClipWriterTest, EveryFormatReportsCreateFailure) {
    Window w(100, 1, false);
    std::string path = dir.File("no-such-dir/clip");
    for (int f = 1; f <= 8; ++f) {
        // Cleared for each format; otherwise the error of the previous one would satisfy the
        // check.
        root.errorStatus = nullptr;
        ClipWriter(f)(&rec, path.c_str(), w.audio, 0, 10);
        EXPECT_STREQ(Error(), "Error creating clip file") << f;
    }
}

// A full device fails every format, whether at a write or at the close.
TEST_F(ClipWriterTest, EveryFormatReportsWriteFailure) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "/dev/full not available";
    Window w(20000, 1, false);
    // Ten rows come to a few hundred bytes at most, which a buffered stream can hold until it is
    // closed, while 20000 rows are at least 40000 bytes and reach the device earlier.
    for (int32_t n : {10, 20000}) {
        for (int f = 1; f <= 8; ++f) {
            root.errorStatus = nullptr;
            ClipWriter(f)(&rec, "/dev/full", w.audio, 0, n);
            EXPECT_STREQ(Error(), "Error writing clip file") << "format " << f << ", " << n << " rows";
        }
    }
    // A writer that removes its file after a failure must not remove the device.
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}

// Rows outside the window, or a window larger than its elements, are refused
// before anything is created.
TEST_F(ClipWriterTest, RangesOutsideTheWindowAreRefused) {
    Window w(100, 2, true);
    struct Case {
        int32_t a, b;
        int64_t count;
        int32_t channels;
    };
    // In order: a start before row 0, an end before the start, an end one past the window, one
    // element too few and no channels. For the fourth, row 99 of channel 1 is element 99 + 100 =
    // 199, which needs a count of 200.
    const Case cases[] = {
        {-1, 10, 200, 2}, {10, 5, 200, 2}, {0, 101, 200, 2}, {0, 100, 199, 2}, {0, 10, 200, 0},
    };
    std::string path = dir.File("bad.bin");
    for (const Case& c : cases) {
        root.errorStatus = nullptr;
        // The copy shares the window's sample pointers; only its count and channels are changed,
        // so w stays valid for the next case.
        ClipAudio audio = w.audio;
        audio.count = c.count;
        audio.channels = c.channels;
        WriteBinClip(&rec, path.c_str(), audio, c.a, c.b);
        EXPECT_STREQ(Error(), "Error creating clip file") << c.a << ".." << c.b;
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

}  // namespace
}  // namespace qv
