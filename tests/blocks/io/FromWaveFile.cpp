/*
 * Feeds WAVE files built in memory to the block that RegisterFromWaveFile sets up, and checks the
 * samples, work vectors and error texts it gives back. A test writes the file into a scratch
 * directory, calls Start, which opens it and reads the header, then Outputs once per frame, and
 * last Terminate. After a failed Start the error text is set and nothing is held. Samples come out
 * scaled to the range -1 to 1, with silence once the data has ended.
 */
#include "blocks/io/FromWaveFile.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/HostHooks.h"
#include "tests/support/BigWaves.h"
#include "tests/support/BuildKind.h"
#include "tests/support/TestBlock.h"
#include "tests/support/WaveFiles.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Chunk;
using test::Concat;
using test::FmtBody;
using test::Format;
using test::Riff;
using test::Scalar;
using test::ScratchCwd;
using test::TestBlock;
using test::Text;
using test::WriteFile;

// The model's path and the place it leads to in the scratch directory: the drive is dropped and
// backslashes become directory separators.
constexpr const char* kModelName = "c:\\My Recordings\\Soundfile.wav";
constexpr const char* kHostName = "My Recordings/Soundfile.wav";
constexpr const char* kHeaderError = "Error reading file header";

// Positions in the block's integer work vector. The order has to match the block's own layout of
// eight entries, since the tests both read and overwrite them by index.
enum { kFramesDelivered, kDataFrames, kBits, kRate, kChannels, kBlockAlign, kInRiff, kInData };

// The defaults agree with a default format body, 16-bit mono at 22050 Hz, so a test changes only
// the field it is about. The frame size counts samples per channel.
struct WaveSetup {
    std::string name = kModelName;
    int frameSize = 8192;
    int channels = 1;
    // 1 puts all samples of one channel before those of the next, 0 interleaves them.
    int channelMajor = 1;
    double rate = 22050;
};

std::unique_ptr<TestBlock> MakeBlock(const WaveSetup& s) {
    // The block reads its parameters by position, so this order is fixed: rate, frame size,
    // channels, layout, name. The output is bound to exactly one frame of all channels, 8192 * 2 =
    // 16384 values for default stereo.
    return std::make_unique<TestBlock>(
        RegisterFromWaveFile,
        std::vector<test::Param>{Scalar(s.rate), Scalar(s.frameSize), Scalar(s.channels), Scalar(s.channelMajor),
                                 Text(s.name)},
        std::vector<int>{}, std::vector<int>{s.frameSize * s.channels});
}

// No error becomes the empty string, so a table can write success as "" and compare without a null
// check.
std::string ErrorText(const TestBlock& b) { return b.Error() ? b.Error() : ""; }

// Released means that no pointer slot is still set and both chunk flags are down. The other
// integer entries are not looked at, as format and counters may keep their last values.
bool AllReleased(const TestBlock& b) {
    for (void* p : b.ptrWork) {
        if (p != nullptr) return false;
    }
    return b.intWork[kInRiff] == 0 && b.intWork[kInData] == 0;
}

// Terminate ends the run without an error and releases everything.
void ExpectCleanTerminate(TestBlock& b) {
    b.Terminate();
    EXPECT_EQ(b.Error(), nullptr);
    EXPECT_TRUE(AllReleased(b));
}

class FromWaveFileTest : public ::testing::Test {
protected:
    // Starts a block on `file`, stored where the model's name points.
    std::unique_ptr<TestBlock> StartOn(const Bytes& file, const WaveSetup& s = WaveSetup()) {
        // The file must exist before Start, which opens it. The block is returned even when Start
        // failed, so the caller has to look at Error first.
        WriteFile(kHostName, file);
        auto b = MakeBlock(s);
        b->Start();
        return b;
    }

    // Each case's file read in frames of 3 samples: its frame count and the
    // first 6 outputs, on the 16-bit scale.
    template <class Case, size_t N>
    void ExpectReads(const Case (&cases)[N]) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            WaveSetup s;
            s.frameSize = 3;
            auto b = StartOn(c.file, s);
            // A failure here returns from this helper only, and the remaining cases are then not
            // run.
            ASSERT_EQ(b->Error(), nullptr);
            EXPECT_EQ(b->intWork[kDataFrames], c.dataFrames);
            std::vector<int> got;
            for (int frame = 0; frame < 2; ++frame) {
                b->Outputs();
                // Dividing by 2^-15 undoes the block's scaling. A power of two divides exactly in
                // a double, so the cast to int drops nothing: 3 comes back as 3, and the 8-bit
                // value 1/128 as 256.
                for (double v : b->outputs[0]) got.push_back(static_cast<int>(v / 3.0517578125e-05));
            }
            EXPECT_EQ(got, c.expect);
            ExpectCleanTerminate(*b);
        }
    }

    ScratchCwd cwd;
};

TEST_F(FromWaveFileTest, DeclaresSizesAndPeriod) {
    WaveSetup s;
    s.channels = 2;
    auto b = MakeBlock(s);
    EXPECT_EQ(b->rec.outputCount, 1);
    EXPECT_EQ(b->rec.outputPorts[0].width, 16384);
    EXPECT_EQ(b->rec.inputCount, 0);
    EXPECT_EQ(b->rec.intWorkCount, 8);
    EXPECT_EQ(b->rec.ptrWorkCount, 5);
    EXPECT_EQ(b->rec.realWorkCount, 0);
    EXPECT_EQ(b->rec.discStateCount, 0);
    EXPECT_EQ(b->rec.sampleTimeCount, 1);
    // Frame size over rate. The second channel doubles the width but leaves the period as it is.
    EXPECT_EQ(b->rec.samplePeriods[0], 8192.0 / 22050.0);
    EXPECT_NEAR(b->rec.samplePeriods[0], 0.3715192743764172, 1e-16);
    EXPECT_EQ(b->rec.sampleOffsets[0], 0.0);
    EXPECT_EQ(b->rec.methods.InitConditions, nullptr);
    EXPECT_EQ(b->rec.methods.Update, nullptr);
    EXPECT_NE(b->rec.methods.Start, nullptr);
    EXPECT_NE(b->rec.methods.Terminate, nullptr);
}

// A frame wider than the output the model bound is never declared, so a
// frame is cut to the buffer instead of written past it.
TEST_F(FromWaveFileTest, NeverDeclaresMoreThanTheBoundOutput) {
    WriteFile(kHostName, test::Wave16({1, 2, 3, 4, 5, 6, 7, 8}));
    // Built by hand because MakeBlock derives the bound width from the parameters. Here the frame
    // size asks for 8 values while the model bound 4.
    TestBlock b(RegisterFromWaveFile, {Scalar(22050), Scalar(8), Scalar(1), Scalar(1), Text(kModelName)}, {}, {4});
    EXPECT_EQ(b.rec.outputPorts[0].width, 4);
    b.Start();
    ASSERT_EQ(b.Error(), nullptr);
    b.Outputs();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b.outputs[0][static_cast<size_t>(i)], (i + 1) * 3.0517578125e-05) << i;
    ExpectCleanTerminate(b);
}

// 10000 frames, followed by a chunk of non-zero bytes that is not sound.
TEST_F(FromWaveFileTest, DeliversTheRecordingThenSilence) {
    std::vector<int16_t> samples(10000);
    // A ramp from -2000 to 2000 that repeats every 4001 samples. That length does not divide 8192,
    // so the second frame starts at -1810 instead of -2000 and a first frame delivered twice would
    // be noticed.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(static_cast<int>(i % 4001) - 2000);
    Bytes file = Riff("WAVE", Concat({Chunk("fmt ", FmtBody({})), Chunk("data", test::Samples16(samples)),
                                      Chunk("LIST", Bytes(5000, 0x7F))}));
    // The model's directory name in another case than on disk.
    WriteFile("my recordings/SOUNDFILE.WAV", file);
    auto b = MakeBlock({});
    b->Start();
    ASSERT_EQ(b->Error(), nullptr);
    EXPECT_EQ(b->intWork[kDataFrames], 10000);
    EXPECT_EQ(b->intWork[kBits], 16);
    EXPECT_EQ(b->intWork[kRate], 22050);
    EXPECT_EQ(b->intWork[kChannels], 1);
    EXPECT_EQ(b->intWork[kBlockAlign], 2);
    EXPECT_EQ(b->intWork[kInRiff], 1);
    EXPECT_EQ(b->intWork[kInData], 1);
    // Start has read the header only and delivered no sound yet.
    EXPECT_EQ(b->intWork[kFramesDelivered], 0);

    const std::vector<double>& y = b->outputs[0];
    b->Outputs();
    for (size_t i = 0; i < 8192; ++i) ASSERT_EQ(y[i], samples[i] * 3.0517578125e-05) << i;
    EXPECT_EQ(b->intWork[kFramesDelivered], 8192);

    b->Outputs();
    // 10000 - 8192 = 1808 samples are left for the second frame. The rest of it must be written as
    // zeros, or values of the first frame would still stand there.
    for (size_t i = 0; i < 1808; ++i) ASSERT_EQ(y[i], samples[8192 + i] * 3.0517578125e-05) << i;
    for (size_t i = 1808; i < 8192; ++i) ASSERT_EQ(y[i], 0.0) << i;

    for (int frame = 0; frame < 3; ++frame) {
        b->Outputs();
        for (double v : y) ASSERT_EQ(v, 0.0);
    }
    // The counter goes on through silence: five calls make 40960, though the file holds only
    // 10000.
    EXPECT_EQ(b->intWork[kFramesDelivered], 5 * 8192);
    EXPECT_EQ(b->Error(), nullptr);

    ExpectCleanTerminate(*b);
}

TEST_F(FromWaveFileTest, ConvertsSampleExtremes) {
    {
        Format f;
        f.bits = 8;
        WaveSetup s;
        s.frameSize = 4;
        // An 8-bit sample is unsigned around 128 and becomes (byte - 128) / 128, so 0x00 gives -1
        // and 0xFF gives 127/128 = 0.9921875.
        auto b = StartOn(test::WaveFile(f, Bytes{0x00, 0x80, 0xFF}), s);
        ASSERT_EQ(b->Error(), nullptr);
        b->Outputs();
        // The fourth sample is past the data: 8-bit silence is 0x80.
        EXPECT_EQ(b->outputs[0], (std::vector<double>{-1.0, 0.0, 0.9921875, 0.0}));
        b->Terminate();
    }
    {
        WaveSetup s;
        s.frameSize = 4;
        // 16-bit samples are signed and divided by 32768: the lowest gives exactly -1, the highest
        // 32767/32768, just short of 1.
        auto b = StartOn(test::Wave16({-32768, 32767, 0}), s);
        ASSERT_EQ(b->Error(), nullptr);
        b->Outputs();
        EXPECT_EQ(b->outputs[0], (std::vector<double>{-1.0, 0.999969482421875, 0.0, 0.0}));
        b->Terminate();
    }
}

TEST_F(FromWaveFileTest, StereoLayouts) {
    const std::vector<int16_t> lr = {100, -100, 200, -200};  // L0 R0 L1 R1
    const double q = 3.0517578125e-05;
    for (int major : {1, 0}) {
        WaveSetup s;
        // Two samples per channel, so four output values.
        s.frameSize = 2;
        s.channels = 2;
        s.channelMajor = major;
        auto b = StartOn(test::Wave16(lr, 2), s);
        ASSERT_EQ(b->Error(), nullptr);
        b->Outputs();
        // Both layouts come from the same interleaved file. Channel-major output gathers L0 L1
        // before R0 R1, while the other keeps the order of the file.
        if (major) {
            EXPECT_EQ(b->outputs[0], (std::vector<double>{100 * q, 200 * q, -100 * q, -200 * q}));
        } else {
            EXPECT_EQ(b->outputs[0], (std::vector<double>{100 * q, -100 * q, 200 * q, -200 * q}));
        }
        b->Terminate();
    }
}

TEST_F(FromWaveFileTest, FileNameRules) {
    // The longest name allowed is 127 characters with its extension: 123 + 4 fits, 124 + 4 = 128
    // does not.
    const std::string name123(123, 'n');
    const std::string name124(124, 'n');
    const std::string name124wav(124, 'w');  // 128 with the extension it has
    struct Case {
        std::string param;   // the model's name
        std::string onDisk;  // the file that exists
        std::string error;   // "" for success
    };
    // Only a final ".wav", in either case, counts as an extension. Other names get one appended,
    // so "rec.wave" opens "rec.wave.wav", and so does a name that is nothing but ".wav". The files
    // of the too long names do exist, which shows that the length is what refuses them. A name
    // that is too long and also holds a "+" reports its length, so that check comes first.
    const Case cases[] = {
        {"rec.WAV", "rec.WAV", ""},
        {"rec.wave", "rec.wave.wav", ""},
        {"rec.wave", "rec.wave", "Error opening file"},
        {".wav", ".wav.wav", ""},
        {"rec", "rec.wav", ""},
        {"wav", "wav.wav", ""},
        {"c:\\Rec.Wav", "rec.wav", ""},
        {name123, name123 + ".wav", ""},
        {name124, name124 + ".wav", "File name too long"},
        {std::string(123, 'w') + ".wav", std::string(123, 'w') + ".wav", ""},
        {name124wav + ".wav", name124wav + ".wav", "File name too long"},
        {"a+b", "a+b.wav", "File name must not contain a \"+\" character"},
        {name124 + "+", name124 + "+.wav", "File name too long"},
        {"missing", "other.wav", "Error opening file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.param);
        ScratchCwd local;
        WriteFile(c.onDisk, test::Wave16({1, 2, 3}));
        WaveSetup s;
        s.name = c.param;
        s.frameSize = 4;
        auto b = MakeBlock(s);
        b->Start();
        EXPECT_EQ(ErrorText(*b), c.error);
        if (c.error.empty()) {
            b->Outputs();
            // The third sample shows that the right file was opened and read.
            EXPECT_EQ(b->outputs[0][2], 3 * 3.0517578125e-05);
            b->Terminate();
        }
        // Holds on both paths: after Terminate, and after a failed Start with no Terminate at all.
        EXPECT_TRUE(AllReleased(*b));
    }
}

struct BadFile {
    const char* what;
    Bytes file;
    std::string error;
};

std::vector<BadFile> BadFiles() {
    const Bytes fmt = Chunk("fmt ", FmtBody({}));
    const Bytes data = Chunk("data", test::Samples16({1, 2, 3, 4}));
    // Wraps four good samples in a changed format, so that each row built with it differs from a
    // usable file in its format fields alone.
    auto withFmt = [&](const Format& f) { return test::WaveFile(f, test::Samples16({1, 2, 3, 4})); };
    Format tag3, extensible, stereo, noChannels, rate44, rateMax, bits24, bits32, bits0, align0, align4, align1;
    tag3.tag = 3;
    extensible.tag = 0xFFFE;
    stereo.channels = 2;
    noChannels.channels = 0;
    rate44.rate = 44100;
    // The largest 32-bit value. The message has to show it as 4294967295, so the rate must not
    // pass through a signed int.
    rateMax.rate = 0xFFFFFFFF;
    bits24.bits = 24;
    bits32.bits = 32;
    bits0.bits = 0;
    // 16-bit mono takes 2 bytes per sample frame. The values 0, 4 and 1 contradict that, and each
    // is refused as a header error.
    align0.blockAlign = 0;
    align4.blockAlign = 4;
    align1.blockAlign = 1;
    // 12 bytes of RIFF header, 24 of format chunk and 8 of data header put the first sample at
    // byte 44. The loop at the end therefore cuts this file at each length from 0 to 43.
    const Bytes good = Riff("WAVE", Concat({fmt, data}));
    Bytes fmt14 = FmtBody({});
    fmt14.resize(14);
    Bytes fmt3Cut = Riff("WAVE", Chunk("fmt ", FmtBody(tag3)));
    // Keeps 10 of the 16 format bytes, the tag among them. The expected text is the header error
    // and not the one about PCM, so an incomplete chunk is refused before its tag is judged.
    fmt3Cut.resize(12 + 8 + 10);

    // The size arguments make a header disagree with its bytes. 4 + 24 + 8 covers the form type,
    // the format chunk and a whole data header, of which only 5 bytes follow. Adding 10 instead
    // ends the RIFF chunk inside the 20-byte LIST, so the data after it lies outside. The odd
    // chunk lacks its pad byte, so a reader that skips one lands a byte too far and finds no
    // format chunk. Format errors name the value found, structural ones share one text.
    std::vector<BadFile> cases = {
        {"empty file", {}, kHeaderError},
        {"not RIFF", Chunk("JUNK", Bytes(40, 0)), kHeaderError},
        {"RIFF of another form", Riff("AVI ", Concat({fmt, data})), kHeaderError},
        {"cut in the RIFF header", Bytes{'R', 'I', 'F', 'F', 36, 0}, kHeaderError},
        {"cut after the form type", Bytes{'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E'}, kHeaderError},
        {"no fmt chunk", Riff("WAVE", data), kHeaderError},
        {"data before fmt", Riff("WAVE", Concat({data, fmt})), kHeaderError},
        {"file ends inside the format bytes", fmt3Cut, kHeaderError},
        {"fmt chunk declared past the file", Riff("WAVE", Concat({Chunk("fmt ", FmtBody({}), 5000), data})),
         kHeaderError},
        {"no data chunk", Riff("WAVE", Concat({fmt, Chunk("LIST", {1, 2, 3, 4})})), kHeaderError},
        {"data header cut", Concat({Riff("WAVE", fmt, 4 + 24 + 8), Bytes{'d', 'a', 't', 'a', 8}}), kHeaderError},
        {"data outside the RIFF chunk", Concat({Riff("WAVE", fmt), data}), kHeaderError},
        {"chunk before fmt runs past the file", Riff("WAVE", Concat({Chunk("JUNK", {}, 1 << 30), fmt, data})),
         kHeaderError},
        {"chunk between fmt and data runs past the RIFF chunk",
         Riff("WAVE", Concat({fmt, Chunk("LIST", Bytes(20, 1), 20), data}), 4 + 24 + 8 + 10), kHeaderError},
        {"odd chunk without its pad byte", Riff("WAVE", Concat({Chunk("odd ", {9}, -1, false), fmt, data})),
         kHeaderError},
        {"format tag 3", withFmt(tag3), "Wave file is not in PCM format"},
        // The extensible tag needs the 40-byte chunk with its sub-format.
        {"extensible tag in a 16-byte chunk", withFmt(extensible), kHeaderError},
        {"stereo file", withFmt(stereo), "File contains wrong number of channels (2)"},
        {"no channels", withFmt(noChannels), "File contains wrong number of channels (0)"},
        {"44100 Hz", withFmt(rate44), "File has wrong sample rate (44100 Hz)"},
        {"largest rate", withFmt(rateMax), "File has wrong sample rate (4294967295 Hz)"},
        {"24-bit", withFmt(bits24), "Wave file has unsupported sample width (24 bits)"},
        {"32-bit", withFmt(bits32), "Wave file has unsupported sample width (32 bits)"},
        {"0-bit", withFmt(bits0), "Wave file has unsupported sample width (0 bits)"},
        {"extensible float", Riff("WAVE", Concat({Chunk("fmt ", test::ExtensibleBody(32, 32, 3)), data})),
         "Wave file is not in PCM format"},
        {"extensible PCM, 12 valid bits of 16", Riff("WAVE", Concat({Chunk("fmt ", test::ExtensibleBody(16, 12)), data})),
         "Wave file has unsupported sample width (12 bits)"},
        {"extensible PCM, 24-bit", Riff("WAVE", Concat({Chunk("fmt ", test::ExtensibleBody(24, 24)), data})),
         "Wave file has unsupported sample width (24 bits)"},
        {"extensible without its extension", Riff("WAVE", Concat({Chunk("fmt ", test::ExtensibleBody(16, 16, 1, 0)), data})),
         kHeaderError},
        {"RF64 without ds64", test::Rf64(Concat({fmt, data})), kHeaderError},
        {"block alignment 0", withFmt(align0), kHeaderError},
        {"block alignment too large", withFmt(align4), kHeaderError},
        {"block alignment too small", withFmt(align1), kHeaderError},
        // A 14-byte format chunk: its bytes are never read past.
        {"short fmt chunk", Riff("WAVE", Concat({Chunk("fmt ", fmt14), data})), kHeaderError},
    };
    // Every cut of a good file short of its data is a header error.
    for (size_t n = 0; n < 44; ++n) cases.push_back({"truncated", Bytes(good.begin(), good.begin() + n), kHeaderError});
    return cases;
}

TEST_F(FromWaveFileTest, MalformedFilesAreRefusedAndNothingIsKept) {
    for (const BadFile& c : BadFiles()) {
        // The size tells the truncated rows apart, as they all carry the same label.
        SCOPED_TRACE(std::string(c.what) + " (" + std::to_string(c.file.size()) + " bytes)");
        WaveSetup s;
        s.frameSize = 16;
        auto b = StartOn(c.file, s);
        EXPECT_EQ(ErrorText(*b), c.error);
        EXPECT_TRUE(AllReleased(*b));
        // A closed block does nothing more.
        b->Outputs();
        // Neither call may replace the first error or touch the file that was given up.
        b->Terminate();
        EXPECT_EQ(ErrorText(*b), c.error);
    }
}

// Files that are unusual but carry sound the block delivers.
TEST_F(FromWaveFileTest, AcceptsUnusualButUsableFiles) {
    const Bytes fmt = Chunk("fmt ", FmtBody({}));
    const Bytes fourSamples = test::Samples16({1, 2, 3, 4});
    // The 16 format bytes plus a two-byte extension size of zero, a common form of the PCM format
    // chunk.
    Bytes fmt18 = FmtBody({});
    fmt18.insert(fmt18.end(), {0, 0});  // with the extension size field
    struct Case {
        const char* what;
        Bytes file;
        std::vector<int> expect;  // sample values of the first 6 outputs
        int dataFrames;
    };
    // A data size beyond the end of the file is cut to the bytes present: 1000000 declared, 8
    // there, so 4 samples. Five bytes hold two whole samples, and the odd byte is dropped. The
    // empty data chunk really is empty: the RIFF size accounts for the LIST after it, so those
    // bytes must not be played as sound.
    const Case cases[] = {
        {"chunks before, between and after",
         Riff("WAVE", Concat({Chunk("odd ", {1, 2, 3}), fmt, Chunk("LIST", Bytes(7, 9)), Chunk("data", fourSamples),
                              Chunk("id3 ", Bytes(9, 0x55))})),
         {1, 2, 3, 4, 0, 0}, 4},
        {"18-byte fmt chunk", Riff("WAVE", Concat({Chunk("fmt ", fmt18), Chunk("data", fourSamples)})),
         {1, 2, 3, 4, 0, 0}, 4},
        {"data declared past the file (recording cut short)",
         Riff("WAVE", Concat({fmt, Chunk("data", fourSamples, 1000000)})), {1, 2, 3, 4, 0, 0}, 4},
        {"sizes left at 0xFFFFFFFF", Riff("WAVE", Concat({fmt, Chunk("data", fourSamples, 0xFFFFFFFF)}), 0xFFFFFFFF),
         {1, 2, 3, 4, 0, 0}, 4},
        {"half a sample frame at the end", Riff("WAVE", Concat({fmt, Chunk("data", {1, 0, 2, 0, 3})})),
         {1, 2, 0, 0, 0, 0}, 2},
        {"empty data chunk", Riff("WAVE", Concat({fmt, Chunk("data", {}), Chunk("LIST", Bytes(8, 1))})),
         {0, 0, 0, 0, 0, 0}, 0},
        {"RIFF chunk after other top-level chunk", Concat({Chunk("JUNK", {1}), test::Wave16({1, 2, 3, 4})}),
         {1, 2, 3, 4, 0, 0}, 4},
    };
    ExpectReads(cases);
}

// Files as recorders and editors really leave them: sizes never fixed after
// a power loss or while still being written, RF64, the extensible format.
TEST_F(FromWaveFileTest, ReadsRecordingsAsRecordersLeaveThem) {
    const Bytes fmt = Chunk("fmt ", FmtBody({}));
    const Bytes five = test::Samples16({1, 2, 3, 4, 5});
    // In RF64 a 32-bit size of 0xFFFFFFFF refers the reader to the ds64 chunk, which here gives 10
    // data bytes and 5 samples.
    Bytes rf64Tail = Concat({fmt, Chunk("data", five, 0xFFFFFFFF)});
    Format eight;
    eight.bits = 8;
    Bytes ext8 = test::ExtensibleBody(8, 8);
    ext8[12] = 1;  // block alignment of one byte
    struct Case {
        const char* what;
        Bytes file;
        std::vector<int> expect;  // first 6 outputs, 16-bit scale
        int dataFrames;
    };
    // 36 is the RIFF size of a header written before any sound: 4 + 24 + 8. With such a size, or
    // 0, a data size of 0 does not mean silence, and the sound runs to the end of the file. The
    // stale size of 4 bytes would give 2 samples, yet all 5 are read. On the 16-bit scale one
    // 8-bit step is 256, so 0x81 reads as 256 and 0x7F as -256.
    const Case cases[] = {
        {"unfinished: RIFF 36, data 0", Riff("WAVE", Concat({fmt, Chunk("data", five, 0)}), 36), {1, 2, 3, 4, 5, 0}, 5},
        {"unfinished: both 0", Riff("WAVE", Concat({fmt, Chunk("data", five, 0)}), 0), {1, 2, 3, 4, 5, 0}, 5},
        {"stale data size", Riff("WAVE", Concat({fmt, Chunk("data", five, 4)})), {1, 2, 3, 4, 5, 0}, 5},
        {"unfinished, half a frame at the end", Chunk("RIFF", Concat({Bytes{'W', 'A', 'V', 'E'}, fmt, Chunk("data", {1, 0, 2, 0, 3}, 0, false)}), 36, false),
         {1, 2, 0, 0, 0, 0}, 2},
        {"RF64", test::Rf64(Concat({test::Ds64(4 + 36 + rf64Tail.size(), 10, 5), rf64Tail})), {1, 2, 3, 4, 5, 0}, 5},
        {"extensible PCM 16-bit", Riff("WAVE", Concat({Chunk("fmt ", test::ExtensibleBody(16, 16)), Chunk("data", five)})),
         {1, 2, 3, 4, 5, 0}, 5},
        {"extensible PCM 8-bit", Riff("WAVE", Concat({Chunk("fmt ", ext8), Chunk("data", {0x81, 0x82, 0x80, 0x7F})})),
         {256, 512, 0, -256, 0, 0}, 4},
    };
    ExpectReads(cases);
}

// A recording past 4 GiB whose writer wrapped its sizes modulo 2^32 is read
// to its end: a mark 4 GiB into the data arrives where it lies.
TEST_F(FromWaveFileTest, ReadsPast4GiBWhenTheSizesWrapped) {
    // Streams 4 GiB through the block (over 10 s): the reader's own tests
    // cover the same header forms in no time.
    if (std::getenv("QV_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set QV_SLOW_TESTS=1 to stream 4 GiB";
    // 32 bytes more than 4 GiB. The casts below keep the low 32 bits only, so the header claims 32
    // data bytes and a RIFF size of 68.
    constexpr uint64_t kData = (uint64_t{1} << 32) + 4 * 8;
    constexpr int kFrame = 1 << 22;  // samples per output frame
    Bytes head;
    test::AppendId(head, "RIFF");
    test::AppendLE32(head, static_cast<uint32_t>(36 + kData));
    test::AppendId(head, "WAVE");
    test::Append(head, Chunk("fmt ", FmtBody({})));
    test::AppendId(head, "data");
    test::AppendLE32(head, static_cast<uint32_t>(kData));
    // A reader that believed the 32 bytes would stop after 16 samples and never get here.
    const uint64_t markSample = (uint64_t{1} << 31) + 5;  // 4 GiB + 10 bytes into the data
    // Start opens this source in place of a file on disk. The mount goes by the host name, not the
    // model's. The lambda refers to head, which therefore has to live until the source has been
    // made.
    host::MountSource(kHostName, [&] {
        auto src = std::make_unique<test::SparseSource>(head.size() + kData);
        src->Patch(0, head).Patch(head.size() + 2 * markSample, test::Samples16({1234}));
        return std::unique_ptr<host::ByteSource>(std::move(src));
    });
    WaveSetup s;
    s.frameSize = kFrame;
    auto b = MakeBlock(s);
    b->Start();
    // Cleared before the assertion, which may leave the test early and would pass the mount on to
    // the next one. The block already holds its source and keeps reading from it.
    host::ClearHooks();
    ASSERT_EQ(b->Error(), nullptr);
    // There are 2^31 + 16 samples, more than an int can count. The mark lies past this number too,
    // so the saturated count cannot serve as the end of reading.
    EXPECT_EQ(b->intWork[kDataFrames], INT32_MAX);  // saturated
    // 512 full frames and one more for the last 16 samples. The mark is sample 5 of that last
    // frame.
    const uint64_t frames = kData / 2 / kFrame + 1;
    for (uint64_t f = 0; f < frames; ++f) {
        b->Outputs();
        for (int i = 0; i < kFrame; ++i) {
            const double v = b->outputs[0][static_cast<size_t>(i)];
            // Everything but the mark is zero, so the first other value must be the mark, at its
            // exact place. Finding it ends the test.
            if (v != 0.0) {
                EXPECT_EQ(f * kFrame + static_cast<uint64_t>(i), markSample);
                EXPECT_EQ(v, 1234 * 3.0517578125e-05);
                b->Terminate();
                return;
            }
        }
    }
    ADD_FAILURE() << "the mark past 4 GiB never arrived";
}

TEST_F(FromWaveFileTest, FramesDeliveredSaturates) {
    WaveSetup s;
    s.frameSize = 4;
    auto b = StartOn(test::Wave16({1, 2, 3}), s);
    ASSERT_EQ(b->Error(), nullptr);
    // Set by hand to get near the limit at once. Adding 4 gives INT32_MAX - 1, and the next 4
    // would overflow, so the counter stops at INT32_MAX and stays there.
    b->intWork[kFramesDelivered] = INT32_MAX - 5;
    b->Outputs();
    EXPECT_EQ(b->intWork[kFramesDelivered], INT32_MAX - 1);
    b->Outputs();
    EXPECT_EQ(b->intWork[kFramesDelivered], INT32_MAX);
    b->Outputs();
    EXPECT_EQ(b->intWork[kFramesDelivered], INT32_MAX);
    b->Terminate();
}

TEST_F(FromWaveFileTest, OpenFailures) {
    struct Case {
        const char* what;
        WaveSetup setup;
        bool makeDirectory;
        std::string error;
    };
    WaveSetup zeroFrame;
    zeroFrame.frameSize = 0;
    const Case cases[] = {
        {"no such file", WaveSetup(), false, "Error opening file"},
        {"a directory of that name", WaveSetup(), true, "Error opening file"},
        {"frame size 0", zeroFrame, false, "Error opening file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchCwd local;
        if (c.makeDirectory) {
            fs::create_directories(kHostName);
        } else if (c.setup.frameSize == 0) {
            // A good file is in place, so the error can only come from the frame size.
            WriteFile(kHostName, test::Wave16({1}));
        }
        auto b = MakeBlock(c.setup);
        b->Start();
        EXPECT_EQ(ErrorText(*b), c.error);
        EXPECT_TRUE(AllReleased(*b));
    }
}

TEST_F(FromWaveFileTest, MessageWithNumberOutlivesTheBlock) {
    const char* text = nullptr;
    {
        Format f;
        f.rate = 8000;
        auto b = StartOn(test::WaveFile(f, Bytes(4, 0)));
        // The text contains a number and so is composed at run time. It is read after the block is
        // gone, so it must not be stored in the block.
        text = b->Error();
    }
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "File has wrong sample rate (8000 Hz)");
}

TEST_F(FromWaveFileTest, TerminateTwiceAndStartAgainAreSafe) {
    WaveSetup s;
    s.frameSize = 2;
    auto b = StartOn(test::Wave16({5, 6, 7}), s);
    ASSERT_EQ(b->Error(), nullptr);
    // Uses up 5 and 6. If the second Start went on from here, the next frame would begin with 7
    // instead of 5.
    b->Outputs();
    // A second start releases what the first one holds and begins again.
    b->Start();
    ASSERT_EQ(b->Error(), nullptr);
    b->Outputs();
    EXPECT_EQ(b->outputs[0][0], 5 * 3.0517578125e-05);
    b->Terminate();
    // This is the second Terminate in a row: it finds nothing left to release and must not report
    // an error.
    ExpectCleanTerminate(*b);
}

}  // namespace
}  // namespace qv
