/*
 * Tests the RIFF writer and reader against byte strings put together by separate helpers, so that
 * the two classes are not only checked against each other. On the writing side, chunks are opened,
 * filled and closed by Ascend, which corrects the declared size and pads odd ones. On the reading
 * side, FindRiff gives the parent form, FindChunk searches forward inside it, and Ascend moves to
 * the end of a chunk before the next search. The remaining tests cover sizes that do not fit the
 * file, ReachToEnd for recordings left unfinished, the 64-bit forms, and offsets beyond 4 GiB.
 */
#include "platform/Riff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/BigWaves.h"
#include "tests/support/WaveFiles.h"

namespace qv::riff {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Chunk;  // the byte builder; riff::Chunk is spelled in full below
using test::Concat;
using test::ReadFile;
using test::Riff;
using test::ScratchCwd;
using test::WriteFile;

class RiffTest : public ::testing::Test {
protected:
    // The tests name their files relative to the working directory. GoogleTest builds a new
    // fixture for each test, so this object lives exactly as long as one test body.
    ScratchCwd cwd;
};

uint32_t LE32At(const Bytes& b, size_t at) {
    // The first three bytes fit in an int after shifting, but a top byte of 0x80 or more shifted
    // by 24 would not, hence the cast on that one alone.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The sequence a wave clip is written with.
bool WriteWave(Writer& w, const char* path, uint16_t channels, uint32_t rate, const Bytes& samples,
               uint32_t declaredData) {
    Bytes fmt = test::FmtBody({1, channels, rate, 16, -1});
    // The chain stops at the first call that fails. The 36 is made up of 4 bytes of form type, 24
    // of fmt chunk and 8 of data header. The three Ascend calls close fmt, data and the RIFF form
    // in that order, and declaredData may differ from what is written, in which case they have
    // sizes to patch.
    return w.Create(path) && w.CreateRiff("WAVE", 36 + declaredData) && w.CreateChunk("fmt ", 16) &&
           w.Write(fmt.data(), fmt.size()) && w.Ascend() && w.CreateChunk("data", declaredData) &&
           w.Write(samples.data(), samples.size()) && w.Ascend() && w.Ascend() && w.Close();
}

TEST_F(RiffTest, WriterProducesThe44ByteWaveLayout) {
    for (uint16_t channels : {1, 2}) {
        Bytes samples;
        for (int i = 0; i < 1000 * channels; ++i) test::AppendLE16(samples, static_cast<uint32_t>(i * 37 - 9000));
        Writer w;
        ASSERT_TRUE(WriteWave(w, "clip.wav", channels, 22050, samples, static_cast<uint32_t>(samples.size())));
        Bytes file = ReadFile("clip.wav");
        Bytes expected = test::WaveFile({1, channels, 22050, 16, -1}, samples);
        ASSERT_EQ(file.size(), 44 + samples.size());
        EXPECT_EQ(file, expected);
        EXPECT_EQ(LE32At(file, 4), 36 + samples.size());
        EXPECT_EQ(LE32At(file, 28), 22050u * 2 * channels);  // byte rate
    }
}

// The RIFF form is declared as 0 and abcd as 100, so both need patching once their real length is
// known, while efgh already has the right size.
TEST_F(RiffTest, AscendPatchesSizesAndPadsOddChunks) {
    Writer w;
    ASSERT_TRUE(w.Create("odd.riff"));
    ASSERT_TRUE(w.CreateRiff("TEST", 0));
    ASSERT_TRUE(w.CreateChunk("abcd", 100));  // declared more than written
    ASSERT_TRUE(w.Write("xyz", 3));
    ASSERT_TRUE(w.Ascend());
    ASSERT_TRUE(w.CreateChunk("efgh", 2));  // declared as written: left alone
    ASSERT_TRUE(w.Write("pq", 2));
    ASSERT_TRUE(w.Ascend());
    ASSERT_TRUE(w.Ascend());
    ASSERT_TRUE(w.Close());

    Bytes expected = Riff("TEST", Concat({Chunk("abcd", {'x', 'y', 'z'}), Chunk("efgh", {'p', 'q'})}));
    EXPECT_EQ(ReadFile("odd.riff"), expected);
    EXPECT_EQ(LE32At(expected, 16), 3u);   // unpadded size
    // 34 bytes: 8 of RIFF header, 4 of form type, 12 for abcd with its pad byte, and 10 for efgh.
    // The pad takes up room in the parent but is not part of the size of abcd itself.
    EXPECT_EQ(expected.size(), 8u + 4 + 12 + 10);
}

TEST_F(RiffTest, WriterRefusesMisuse) {
    Writer w;
    EXPECT_FALSE(w.CreateChunk("abcd", 0));  // nothing created
    EXPECT_FALSE(w.Write("x", 1));
    EXPECT_FALSE(w.Close());
    EXPECT_FALSE(w.Create("no/such/dir/x.wav"));

    ASSERT_TRUE(w.Create("deep.riff"));
    // A refused call does no lasting harm: the same writer goes on to open chunks and close
    // normally.
    EXPECT_FALSE(w.Ascend());  // no chunk open
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.CreateChunk("nest", 0));
    EXPECT_FALSE(w.CreateChunk("nest", 0));  // depth limit
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.Ascend());
    EXPECT_TRUE(w.Close());
    // Four empty chunks nested in each other leave four 8-byte headers, so the refused fifth one
    // added no bytes.
    EXPECT_EQ(ReadFile("deep.riff").size(), 32u);
}

TEST_F(RiffTest, WriteErrorsAreReported) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    {
        // Small writes stay in the stream's buffer: the failure shows at Close.
        Writer w;
        ASSERT_TRUE(w.Create("/dev/full"));
        // The results of these three calls are left unchecked, since whether they fail depends on
        // how much the stream buffers; only Close has to report the error.
        w.CreateRiff("WAVE", 36);
        w.CreateChunk("fmt ", 16);
        w.Write("0123456789abcdef", 16);
        EXPECT_FALSE(w.Close());
    }
    {
        // A size patch must flush, and fails there.
        Writer w;
        ASSERT_TRUE(w.Create("/dev/full"));
        // Declared as 100 with nothing written, so that Ascend has a size to correct.
        ASSERT_TRUE(w.CreateChunk("data", 100));
        EXPECT_FALSE(w.Ascend());
        EXPECT_FALSE(w.Write("x", 1));  // nothing after the first failure
        EXPECT_FALSE(w.Close());
    }
    {
        // A write larger than the stream's buffer fails at once.
        Writer w;
        Bytes big(1 << 20, 0x55);
        ASSERT_TRUE(w.Create("/dev/full"));
        EXPECT_FALSE(w.Write(big.data(), big.size()));
        EXPECT_FALSE(w.CreateChunk("data", 0));
        EXPECT_FALSE(w.Close());
    }
}

// A file with chunks before, between and after the ones searched for,
// including an odd-sized one with its pad byte.
Bytes SampleFile() {
    // The forms are laid out so that offsets can be added up: JUNK takes 12 bytes, and the AVI
    // form 22, its 12-byte header and a one-byte chunk padded to 10. The WAVE form therefore
    // starts at 34.
    return Concat({Chunk("JUNK", {1, 2, 3, 4}),
                   Riff("AVI ", Chunk("abcd", {9})),
                   Riff("WAVE", Concat({Chunk("odd ", {7, 7, 7}), Chunk("fmt ", test::FmtBody({})),
                                        Chunk("LIST", Bytes(10, 'L')), Chunk("data", {10, 11, 12, 13, 14}),
                                        Chunk("tail", {'T'})}))});
}

TEST_F(RiffTest, ReaderFindsChunksPastOthers) {
    WriteFile("s.wav", SampleFile());
    Reader r;
    ASSERT_TRUE(r.Open("s.wav"));
    riff::Chunk wave, fmt, data, tail;
    ASSERT_TRUE(r.FindRiff("WAVE", wave));
    EXPECT_EQ(std::string(wave.formType, 4), "WAVE");
    EXPECT_EQ(wave.dataOffset, 12u + 22 + 8);  // JUNK, the AVI form, the RIFF header
    // FindRiff leaves the position behind the four bytes of form type, where the first child chunk
    // starts.
    EXPECT_EQ(r.Position(), wave.dataOffset + 4);

    ASSERT_TRUE(r.FindChunk("fmt ", &wave, fmt));
    EXPECT_EQ(fmt.size, 16u);
    unsigned char f[16];
    ASSERT_EQ(r.Read(f, 16), 16);
    // Only the low two bytes of the rate are compared; 22050 fits in them.
    EXPECT_EQ(f[4] | (f[5] << 8), 22050 & 0xFFFF);
    ASSERT_TRUE(r.Ascend(fmt));

    ASSERT_TRUE(r.FindChunk("data", &wave, data));
    EXPECT_EQ(data.size, 5u);
    EXPECT_EQ(data.dataEnd, data.dataOffset + 5);
    // dataEnd stops after the last byte of content and end also counts the pad byte, so the two
    // differ by one for this 5-byte chunk. Reading goes by the first, moving on by the second.
    EXPECT_EQ(data.end, data.dataOffset + 6);
    unsigned char d[5];
    ASSERT_EQ(r.Read(d, 5), 5);
    EXPECT_EQ(d[0], 10);
    EXPECT_EQ(d[4], 14);
    ASSERT_TRUE(r.Ascend(data));
    ASSERT_TRUE(r.FindChunk("tail", &wave, tail));
    ASSERT_TRUE(r.Ascend(tail));
    // The tail chunk holds one byte and its pad, and nothing comes after it, so its end is also
    // that of the form and the file.
    EXPECT_EQ(r.Position(), r.FileSize());
    ASSERT_TRUE(r.Ascend(wave));
    EXPECT_EQ(r.Position(), r.FileSize());

    // Searches only go forward: the fmt chunk is behind us now.
    riff::Chunk again;
    EXPECT_FALSE(r.FindChunk("fmt ", &wave, again));
}

TEST_F(RiffTest, ReaderKeepsSearchesInsideTheParentAndTheFile) {
    const Bytes fmt = Chunk("fmt ", test::FmtBody({}));
    const Bytes data = Chunk("data", {1, 2, 3, 4});
    struct Case {
        const char* what;
        Bytes file;
        bool dataFound;
        uint64_t dataBytes;  // dataEnd - dataOffset when found
    };
    // A chunk is cut to whichever ends first, the file or its parent. The RIFF size of 4 + 24 + 8
    // + 2 leaves two of the four data bytes inside the form, and the 8 bytes added behind it make
    // sure that the parent sets the limit, not the file. When an odd chunk lacks its pad byte, the
    // reader still skips one, lands on the second letter of data and finds no such chunk.
    const Case cases[] = {
        {"well formed", Riff("WAVE", Concat({fmt, data})), true, 4},
        {"data declared past the file", Riff("WAVE", Concat({fmt, Chunk("data", {1, 2, 3, 4}, 1000)})), true, 4},
        {"data declared 0xFFFFFFFF", Riff("WAVE", Concat({fmt, Chunk("data", {1, 2}, 0xFFFFFFFF)})), true, 2},
        {"data running past its parent",
         Concat({Riff("WAVE", Concat({fmt, Chunk("data", {1, 2, 3, 4})}), 4 + 24 + 8 + 2), Bytes(8, 0)}), true, 2},
        {"data after the parent's end", Riff("WAVE", Concat({fmt, data}), 4 + 24), false, 0},
        {"chunk before data runs past the file",
         Riff("WAVE", Concat({fmt, Chunk("LIST", {1, 2}, 0x7FFFFFFF), data})), false, 0},
        {"odd chunk without its pad byte", Riff("WAVE", Concat({fmt, Chunk("odd ", {1}, -1, false), data})), false, 0},
        {"data header cut short by the file",
         Concat({Riff("WAVE", fmt, 4 + 24 + 8), Bytes{'d', 'a', 't', 'a', 4, 0}}), false, 0},
        {"RIFF size 0xFFFFFFFF", Riff("WAVE", Concat({fmt, data}), 0xFFFFFFFF), true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("c.wav", c.file);
        Reader r;
        ASSERT_TRUE(r.Open("c.wav"));
        riff::Chunk wave, f, d;
        ASSERT_TRUE(r.FindRiff("WAVE", wave));
        EXPECT_LE(wave.end, r.FileSize());
        ASSERT_TRUE(r.FindChunk("fmt ", &wave, f));
        ASSERT_TRUE(r.Ascend(f));
        ASSERT_EQ(r.FindChunk("data", &wave, d), c.dataFound);
        // The rest of the checks use d, which a failed search does not promise to fill.
        if (!c.dataFound) continue;
        EXPECT_EQ(d.dataEnd - d.dataOffset, c.dataBytes);
        EXPECT_LE(d.end, r.FileSize());
        EXPECT_LE(d.end, wave.dataEnd);
        // Leaving a chunk cut short by the file ends at the file's end, not
        // past it, and reading there finds nothing.
        ASSERT_TRUE(r.Ascend(d));
        EXPECT_LE(r.Position(), r.FileSize());
        ASSERT_TRUE(r.Ascend(wave));
        EXPECT_LE(r.Position(), r.FileSize());
    }
}

TEST_F(RiffTest, FindRiffNeedsTheFormType) {
    struct Case {
        const char* what;
        Bytes file;
        bool found;
    };
    // The form type has to lie within the declared size: a RIFF of size 2 is passed over even when
    // the letters WAVE follow it. Chunks at the top level are skipped by their declared size, so
    // the JUNK claiming 100 bytes leads past the end of the file and the form behind it is not
    // found.
    const Case cases[] = {
        {"empty file", {}, false},
        {"other form type only", Riff("AVI ", Chunk("fmt ", {})), false},
        {"other form type first", Concat({Riff("AVI ", {}), Riff("WAVE", {})}), true},
        {"RIFF too small for a form type", Concat({Chunk("RIFF", {'W', 'A'}), Riff("WAVE", {})}), true},
        {"RIFF declared 2 but holding WAVE", Chunk("RIFF", {'W', 'A', 'V', 'E'}, 2), false},
        {"form type cut off by the file", Bytes{'R', 'I', 'F', 'F', 8, 0, 0, 0, 'W', 'A'}, false},
        {"big-endian RIFX", Concat({Chunk("RIFX", {'W', 'A', 'V', 'E'})}), false},
        {"other chunk hides the rest", Concat({Chunk("JUNK", {}, 100), Riff("WAVE", {})}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("f.wav", c.file);
        Reader r;
        ASSERT_TRUE(r.Open("f.wav"));
        riff::Chunk wave;
        EXPECT_EQ(r.FindRiff("WAVE", wave), c.found);
    }
}

TEST_F(RiffTest, BufferedReadsMatchTheFile) {
    Bytes content(100000);
    // The seed is fixed, so every run takes the same steps. The generator is not restarted between
    // buffer sizes, so each size meets a different sequence of reads and jumps.
    std::mt19937 rng(7);
    for (auto& b : content) b = static_cast<uint8_t>(rng());
    WriteFile("r.bin", content);

    // The sizes run from a single byte, through one that divides nothing evenly, to a buffer
    // larger than the whole file.
    for (size_t bufferSize : {1u, 7u, 4096u, 16384u, 200000u}) {
        SCOPED_TRACE(bufferSize);
        Reader r;
        ASSERT_TRUE(r.Open("r.bin"));
        ASSERT_TRUE(r.SetBuffer(bufferSize));
        EXPECT_EQ(r.BufferSize(), bufferSize);
        riff::Chunk jump;  // a chunk record used only to move around
        for (int step = 0; step < 300; ++step) {
            // Reads average about 10000 bytes and would reach the end of the file after some ten
            // steps; a jump on about one step in eight brings the position back. The target may be
            // the end of the file itself.
            if (rng() % 8 == 0) {
                jump.dataOffset = 0;
                jump.end = rng() % (content.size() + 1);
                ASSERT_TRUE(r.Ascend(jump));
            }
            const uint64_t at = r.Position();
            Bytes got(rng() % 20000);
            const long long n = r.Read(got.data(), got.size());
            // The position cannot pass the end of the content, since jumps are limited to its size
            // and reads stop there, so the subtraction does not wrap.
            const uint64_t expect = std::min<uint64_t>(got.size(), content.size() - at);
            ASSERT_EQ(static_cast<uint64_t>(n), expect);
            ASSERT_EQ(std::memcmp(got.data(), content.data() + at, expect), 0);
            ASSERT_EQ(r.Position(), at + expect);
        }
    }
}

TEST_F(RiffTest, ReaderOpensRegularFilesOnly) {
    fs::create_directory("dir.wav");
    Reader r;
    EXPECT_FALSE(r.Open("dir.wav"));
    EXPECT_FALSE(r.Open("missing.wav"));
    EXPECT_FALSE(r.Open(""));
    // This one exists and can be opened for reading, but it is a device and not a regular file.
    EXPECT_FALSE(r.Open("/dev/null"));
    EXPECT_FALSE(r.IsOpen());
    char b[4];
    // With nothing open, a read gives -1, which keeps it apart from the 0 returned at the end of a
    // file.
    EXPECT_EQ(r.Read(b, 4), -1);
    EXPECT_FALSE(r.SetBuffer(16));

    WriteFile("ok.wav", Bytes{1, 2, 3});
    ASSERT_TRUE(r.Open("ok.wav"));
    EXPECT_EQ(r.FileSize(), 3u);
    EXPECT_FALSE(r.SetBuffer(0));
    EXPECT_EQ(r.Read(b, 4), 3);
    EXPECT_EQ(r.Read(b, 4), 0);  // end of file is no error
    r.Close();
    EXPECT_FALSE(r.IsOpen());
}

TEST_F(RiffTest, WhatTheWriterWritesTheReaderReads) {
    Bytes samples(2001, 0x33);  // odd data size: padded, size patched
    Writer w;
    // Declared as 0 on purpose, so the size the reader sees can only come from the patch made by
    // Ascend.
    ASSERT_TRUE(WriteWave(w, "rt.wav", 1, 22050, samples, 0));
    Reader r;
    ASSERT_TRUE(r.Open("rt.wav"));
    riff::Chunk wave, fmt, data;
    ASSERT_TRUE(r.FindRiff("WAVE", wave));
    EXPECT_EQ(wave.end, r.FileSize());
    ASSERT_TRUE(r.FindChunk("fmt ", &wave, fmt));
    ASSERT_TRUE(r.Ascend(fmt));
    ASSERT_TRUE(r.FindChunk("data", &wave, data));
    EXPECT_EQ(data.size, 2001u);
    // The data starts at 44, so 2001 bytes and one pad byte end at 2046, the length of the file.
    EXPECT_EQ(data.end, r.FileSize());
    Bytes back(2001);
    ASSERT_EQ(r.Read(back.data(), back.size()), 2001);
    EXPECT_EQ(back, samples);
}

// The data chunk's real extent after ReachToEnd, for headers whose writer
// never fixed the sizes (a recorder that lost power, a file still being
// written) next to well-formed ones that must stay as they are.
TEST_F(RiffTest, LastChunkRunsToTheEndWhenItsSizeFellShort) {
    const Bytes fmt = Chunk("fmt ", test::FmtBody({}));
    const Bytes six{1, 0, 2, 0, 3, 0};
    struct Case {
        const char* what;
        Bytes file;
        uint64_t dataBytes;
    };
    // Where data is the last chunk and its declared size is short of the file, it grows to the
    // end: a size of 0 or 2 becomes 6. A lone pad byte is not taken for content, so the odd case
    // stays at 3, and data followed by another chunk keeps its size, even when that is 0.
    const Case cases[] = {
        {"well formed", Riff("WAVE", Concat({fmt, Chunk("data", six)})), 6},
        {"unfinished: sizes 36 and 0", Riff("WAVE", Concat({fmt, Chunk("data", six, 0)}), 36), 6},
        {"unfinished: sizes 0 and 0", Riff("WAVE", Concat({fmt, Chunk("data", six, 0)}), 0), 6},
        {"stale data size", Riff("WAVE", Concat({fmt, Chunk("data", six, 2)})), 6},
        {"0xFFFFFFFF", Riff("WAVE", Concat({fmt, Chunk("data", six, 0xFFFFFFFF)}), 0xFFFFFFFF), 6},
        {"declared past the file", Riff("WAVE", Concat({fmt, Chunk("data", six, 1000)})), 6},
        {"odd size with its pad byte", Riff("WAVE", Concat({fmt, Chunk("data", {1, 2, 3})})), 3},
        {"empty data, then a chunk", Riff("WAVE", Concat({fmt, Chunk("data", {}), Chunk("LIST", six)})), 0},
        {"data, then a chunk", Riff("WAVE", Concat({fmt, Chunk("data", six), Chunk("id3 ", {9, 9})})), 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("c.wav", c.file);
        Reader r;
        ASSERT_TRUE(r.Open("c.wav"));
        riff::Chunk wave, f, d;
        ASSERT_TRUE(r.FindRiff("WAVE", wave));
        ASSERT_TRUE(r.FindChunk("fmt ", &wave, f));
        ASSERT_TRUE(r.Ascend(f));
        ASSERT_TRUE(r.FindChunk("data", &wave, d));
        // ReachToEnd may look further into the file, but it has to leave the position at the start
        // of the data, because the read below goes on from there.
        const uint64_t at = r.Position();
        r.ReachToEnd(d);
        EXPECT_EQ(r.Position(), at);
        EXPECT_EQ(d.dataEnd - d.dataOffset, c.dataBytes);
        EXPECT_LE(d.end, r.FileSize());
        Bytes got(static_cast<size_t>(c.dataBytes));
        EXPECT_EQ(r.Read(got.data(), got.size()), static_cast<long long>(got.size()));
        ASSERT_TRUE(r.Ascend(d));
        ASSERT_TRUE(r.Ascend(wave));
    }
}

TEST_F(RiffTest, Rf64SizesComeFromDs64) {
    const Bytes fmt = Chunk("fmt ", test::FmtBody({}));
    const Bytes data = Chunk("data", {1, 0, 2, 0}, 0xFFFFFFFF);
    // Both this chunk and data carry 0xFFFFFFFF in their own headers. The true size of data has a
    // field of its own in ds64, while that of any other chunk comes from the table, and without it
    // the search could not step over this one.
    const Bytes junk = Chunk("JUNK", {7, 7, 7, 7, 7, 7}, 0xFFFFFFFF);
    struct Case {
        const char* what;
        Bytes file;
        bool found;
        uint64_t dataBytes;
    };
    // The RIFF size in ds64 is that of the whole form.
    auto rf64 = [](const Bytes& ds64Tail, uint64_t dataSize, const char* id = "RF64",
                   const std::vector<std::pair<const char*, uint64_t>>& table = {}, bool sized = true) {
        // The RIFF size counts the ds64 chunk that stores it, so a first copy with zero sizes is
        // built just to measure it. Without a table it takes 36 bytes, and with 24 of fmt and 12
        // of data the size is 4 + 36 + 36 = 76.
        const Bytes probe = test::Ds64(0, 0, 0, table);
        const uint64_t riffSize = sized ? 4 + probe.size() + ds64Tail.size() : 0;
        return test::Rf64(Concat({test::Ds64(riffSize, dataSize, dataSize / 2, table), ds64Tail}), id);
    };
    const Case cases[] = {
        {"RF64", rf64(Concat({fmt, data}), 4), true, 4},
        {"BW64", rf64(Concat({fmt, data}), 4, "BW64"), true, 4},
        {"a chunk sized by the table", rf64(Concat({junk, fmt, data}), 4, "RF64", {{"JUNK", 6}}), true, 4},
        {"data size past the file", rf64(Concat({fmt, data}), 1000), true, 4},
        {"unfinished: ds64 sizes 0", rf64(Concat({fmt, data}), 0, "RF64", {}, false), true, 4},
        {"no ds64 chunk", test::Rf64(Concat({fmt, data})), false, 0},
        {"ds64 cut short", test::Rf64(Chunk("ds64", Bytes(20, 0))), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("r.wav", c.file);
        Reader r;
        ASSERT_TRUE(r.Open("r.wav"));
        riff::Chunk wave, f, d;
        // For an RF64 file, a missing or shortened ds64 already makes FindRiff fail, before any
        // chunk is searched for.
        ASSERT_EQ(r.FindRiff("WAVE", wave), c.found);
        if (!c.found) continue;
        ASSERT_TRUE(r.FindChunk("fmt ", &wave, f));
        ASSERT_TRUE(r.Ascend(f));
        ASSERT_TRUE(r.FindChunk("data", &wave, d));
        r.ReachToEnd(d);
        EXPECT_EQ(d.dataEnd - d.dataOffset, c.dataBytes);
        unsigned char b[4];
        ASSERT_EQ(r.Read(b, 4), 4);
        // The first and third bytes tell that reading began at the data itself and not at a
        // wrongly skipped neighbour.
        EXPECT_EQ(b[0], 1);
        EXPECT_EQ(b[2], 2);
    }
}

// Recordings past 4 GiB, as a mounted source of zeros with a mark 4 GiB and
// more into the data: each header form gives the whole data, and positions
// past 4 GiB are reached.
TEST_F(RiffTest, RecordingsPast4GiB) {
    // The constant is 64 bits wide before the shift; a plain int could not hold the result.
    constexpr uint64_t k4G = uint64_t{1} << 32;
    const uint64_t dataBytes = k4G + 2000;
    const Bytes fmt = Chunk("fmt ", test::FmtBody({}));
    const Bytes mark{0x11, 0x22, 0x33, 0x44};
    struct Case {
        const char* what;
        Bytes head;  // up to and with the data chunk's header
    };
    // A RIFF header whose size fields hold the low 32 bits of the given ones.
    auto wrapped = [&](uint64_t riff, uint64_t data) {
        // For the wrapped case the cast leaves 2000 as the data size and 2036 as the RIFF size,
        // both believable on their own, so only the length of the file shows that more data
        // follows.
        Bytes out;
        test::AppendId(out, "RIFF");
        test::AppendLE32(out, static_cast<uint32_t>(riff));
        test::AppendId(out, "WAVE");
        test::Append(out, fmt);
        test::AppendId(out, "data");
        test::AppendLE32(out, static_cast<uint32_t>(data));
        return out;
    };
    // The sum is the form type, the fmt chunk, the data header and the ds64 chunk itself, followed
    // by the samples.
    Bytes rf64 = test::Rf64(Concat({test::Ds64(4 + 24 + 8 + 36 + dataBytes, dataBytes, dataBytes / 2), fmt}));
    test::AppendId(rf64, "data");
    test::AppendLE32(rf64, 0xFFFFFFFFu);
    const Case cases[] = {
        {"sizes wrapped modulo 2^32", wrapped(36 + dataBytes, dataBytes)},
        {"sizes left at 0xFFFFFFFF", wrapped(0xFFFFFFFF, 0xFFFFFFFF)},
        {"sizes left at 0", wrapped(0, 0)},
        {"RF64", rf64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The mark lies 4 GiB and 100 bytes into the data. An offset cut to 32 bits would land 100
        // bytes into it, where the source holds zeros, and the comparison at the end would fail.
        const uint64_t markAt = c.head.size() + k4G + 100;
        // Only the patched ranges have content of their own, so no file of this size is needed on
        // disk.
        auto source = std::make_unique<test::SparseSource>(c.head.size() + dataBytes);
        source->Patch(0, c.head).Patch(markAt, mark);
        Reader r;
        ASSERT_TRUE(r.OpenSource(std::move(source)));
        riff::Chunk wave, f, d;
        ASSERT_TRUE(r.FindRiff("WAVE", wave));
        ASSERT_TRUE(r.FindChunk("fmt ", &wave, f));
        ASSERT_TRUE(r.Ascend(f));
        ASSERT_TRUE(r.FindChunk("data", &wave, d));
        r.ReachToEnd(d);
        EXPECT_EQ(d.dataOffset, c.head.size());
        EXPECT_EQ(d.dataEnd, r.FileSize());
        // Ascend goes to any chunk end inside the file: here, the mark.
        riff::Chunk at = d;
        at.end = markAt;
        ASSERT_TRUE(r.Ascend(at));
        Bytes got(4);
        ASSERT_EQ(r.Read(got.data(), 4), 4);
        EXPECT_EQ(got, mark);
    }
}

}  // namespace
}  // namespace qv::riff
