/*
 * Plays a PCM wave file into the block's output, one frame of sample rows per step, as doubles
 * from -1 up to just below 1. Start opens the file, checks its header against the parameters and
 * leaves it at the first sample byte; Outputs then reads on from there and fills up with silence
 * after the end. The open file, the chunks and the frame buffer live in ptrWork, the format fields
 * in intWork. A failure releases all of ptrWork, and Outputs takes the null entries as closed and
 * leaves its output untouched.
 */
#include "blocks/io/FromWaveFile.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "block/Declare.h"
#include "block/Params.h"
#include "platform/HostPath.h"
#include "platform/Riff.h"

namespace qv {

namespace {

enum ParamIndex { kSampleRate, kFrameSize, kNumChannels, kChannelMajor, kFileName };
// Moving kFileName within the enum without changing the public index stops the build here.
static_assert(kFileName == kFromWaveFileNameParam);

// kInRiffChunk and kInDataChunk tell Terminate which chunks it still has to leave. The frame
// counts and the file's sample rate stop at INT32_MAX instead of wrapping.
enum IntWorkIndex {
    kFramesDelivered,
    kDataFrames,
    kBitsPerSample,
    kFileSampleRate,
    kFileChannels,
    kBlockAlign,
    kInRiffChunk,
    kInDataChunk,
    kIntWorkCount
};

// The block owns what these entries point to. Each is either null or an object made by Start, and
// CloseAndFree relies on that.
enum PtrWorkIndex { kFrameBuffer, kFile, kName, kDataChunk, kRiffChunk, kPtrWorkCount };

constexpr const char* kAllocError = "Error allocating memory";
constexpr const char* kOpenError = "Error opening file";
constexpr const char* kHeaderError = "Error reading file header";
constexpr const char* kNotPcm = "Wave file is not in PCM format";

// WAVE_FORMAT_EXTENSIBLE, and its sub-format GUID for integer PCM.
constexpr uint16_t kExtensible = 0xFFFE;
constexpr unsigned char kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Texts with a number; the root keeps a pointer to it after the call.
char g_message[96];

constexpr size_t kMaxNameLength = 127;  // 128 characters or more is refused

uint16_t LoadLE16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The bytes are widened before the shift: a top byte of 0x80 or more shifted by 24 as a plain int
// would run into the sign bit.
uint32_t LoadLE32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A rate field of 3000000000 is stored as 2147483647. The check against the sample rate parameter
// uses the unsaturated value.
int32_t SaturatedInt(uint64_t v) {
    return v > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(v);
}

riff::Reader* FileOf(BlockRecord* rec) { return static_cast<riff::Reader*>(rec->ptrWork[kFile]); }
riff::Chunk* DataChunkOf(BlockRecord* rec) { return static_cast<riff::Chunk*>(rec->ptrWork[kDataChunk]); }
riff::Chunk* RiffChunkOf(BlockRecord* rec) { return static_cast<riff::Chunk*>(rec->ptrWork[kRiffChunk]); }
unsigned char* FrameBufferOf(BlockRecord* rec) {
    return static_cast<unsigned char*>(rec->ptrWork[kFrameBuffer]);
}

// Deleting null does nothing and every entry is null afterwards, so a second call is harmless.
// Start depends on this, since it calls here before it has made anything. The format fields and
// frame counts in intWork are kept.
void CloseAndFree(BlockRecord* rec) {
    void** pw = rec->ptrWork;
    delete FileOf(rec);  // closes the file
    delete[] FrameBufferOf(rec);
    delete[] static_cast<char*>(pw[kName]);
    delete DataChunkOf(rec);
    delete RiffChunkOf(rec);
    for (int i = 0; i < kPtrWorkCount; ++i) pw[i] = nullptr;
    rec->intWork[kInRiffChunk] = 0;
    rec->intWork[kInDataChunk] = 0;
}

// The text must outlive the call, so callers pass literals or g_message, never something held in
// ptrWork, which is freed first.
void Fail(BlockRecord* rec, const char* text) {
    CloseAndFree(rec);
    SetError(rec, text);
}

// Needs n >= 4, or name[n - 4 + i] would wrap; Start tests the length first. Only ASCII capitals
// are folded, so "A.WAV" matches whatever the locale is.
bool EndsWithWav(const char* name, size_t n) {
    static const char kExt[] = ".wav";
    for (size_t i = 0; i < 4; ++i) {
        char c = name[n - 4 + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kExt[i]) return false;
    }
    return true;
}

// Finds the chunks and checks the format; on success the file is positioned
// at the first sample byte. Returns the failure text, or null.
const char* ReadHeader(BlockRecord* rec, riff::Reader& file, riff::Chunk& riffChunk,
                       riff::Chunk& dataChunk) {
    int32_t* iw = rec->intWork;
    if (!file.FindRiff("WAVE", riffChunk)) return kHeaderError;
    iw[kInRiffChunk] = 1;

    riff::Chunk fmt;
    if (!file.FindChunk("fmt ", &riffChunk, fmt)) return kHeaderError;
    // The 16 bytes every format chunk has, and the 24 more of the
    // extensible form when the chunk holds them.
    const uint64_t fmtBytes = fmt.dataEnd - fmt.dataOffset;
    if (fmt.size < 16 || fmtBytes < 16) return kHeaderError;
    unsigned char f[40];
    // A format chunk of 18 bytes gives want = 18 and leaves the rest of f unset. Whatever reads
    // beyond the first 16 bytes must therefore test want first, as the extensible branch does.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(fmtBytes, sizeof f));
    if (file.Read(f, want) != static_cast<long long>(want)) return kHeaderError;
    // The format chunk has to be left before the data chunk is looked for in the same RIFF chunk.
    if (!file.Ascend(fmt)) return kHeaderError;

    const uint16_t formatTag = LoadLE16(f);
    const uint16_t channels = LoadLE16(f + 2);
    const uint32_t rate = LoadLE32(f + 4);
    const uint16_t blockAlign = LoadLE16(f + 12);
    const uint16_t bits = LoadLE16(f + 14);
    if (formatTag == kExtensible) {
        // Extension size, valid bits, channel mask, then the sub-format.
        if (want < 40 || LoadLE16(f + 16) < 22) return kHeaderError;
        if (std::memcmp(f + 24, kPcmSubFormat, sizeof kPcmSubFormat) != 0) return kNotPcm;
        const uint16_t validBits = LoadLE16(f + 18);
        // Samples narrower than their container are refused, for example 12 valid bits in 16, and
        // the message names the valid width.
        if (validBits != bits) {
            std::snprintf(g_message, sizeof g_message, "Wave file has unsupported sample width (%lu bits)",
                          static_cast<unsigned long>(validBits));
            return g_message;
        }
    } else if (formatTag != 1) {
        return kNotPcm;
    }

    // Stored before the checks against the parameters, so the values found in the file stay in
    // intWork even when it is refused.
    iw[kBitsPerSample] = bits;
    iw[kFileSampleRate] = SaturatedInt(rate);
    iw[kFileChannels] = channels;
    iw[kBlockAlign] = blockAlign;

    if (static_cast<int32_t>(channels) != ParamInt(rec, kNumChannels)) {
        std::snprintf(g_message, sizeof g_message, "File contains wrong number of channels (%ld)",
                      static_cast<long>(channels));
        return g_message;
    }
    // The match is exact: every 32-bit rate fits a double without rounding, so a parameter of
    // 44100.5 matches no file.
    if (static_cast<double>(rate) != ParamValue(rec, kSampleRate)) {
        std::snprintf(g_message, sizeof g_message, "File has wrong sample rate (%lu Hz)",
                      static_cast<unsigned long>(rate));
        return g_message;
    }
    // Only 8- and 16-bit samples can be converted.
    if (bits != 8 && bits != 16) {
        std::snprintf(g_message, sizeof g_message, "Wave file has unsupported sample width (%lu bits)",
                      static_cast<unsigned long>(bits));
        return g_message;
    }
    // The conversion steps through the frame buffer by channels x sample
    // bytes; any other alignment would take it past the end.
    if (blockAlign == 0 || blockAlign != static_cast<uint32_t>(channels) * (bits / 8u)) return kHeaderError;

    if (!file.FindChunk("data", &riffChunk, dataChunk)) return kHeaderError;
    // An unfinished recording (size 0 or stale), one past 4 GiB whose sizes
    // wrapped, or sizes left at 0xFFFFFFFF: the data runs to the end of the
    // file when nothing follows it.
    file.ReachToEnd(dataChunk);
    iw[kInDataChunk] = 1;
    // Counts whole sample frames only: 10 data bytes with a blockAlign of 4 give 2 frames. The
    // alignment check above has already ruled out a division by zero.
    iw[kDataFrames] = SaturatedInt((dataChunk.dataEnd - dataChunk.dataOffset) / blockAlign);
    return nullptr;
}

void InitSizes(BlockRecord* rec) {
    DeclareSizes(rec, {.params = 5, .intWork = kIntWorkCount, .ptrWork = kPtrWorkCount});
    rec->inputCount = 0;
    rec->outputCount = 1;
    // Negative parameters become 0, as two of them would otherwise multiply to a positive width.
    // The product is formed in 64 bits so that it cannot overflow.
    const int64_t channels = std::max<int32_t>(ParamInt(rec, kNumChannels), 0);
    const int64_t frameSize = std::max<int32_t>(ParamInt(rec, kFrameSize), 0);
    // The port was bound before InitSizes and Outputs writes up to the
    // declared width: never declare more than the buffer holds.
    if (rec->outputPorts != nullptr) {
        rec->outputPorts[0].width = FitWidth(channels * frameSize, rec->outputPorts[0].width);
    }
}

void InitSampleTimes(BlockRecord* rec) {
    // One step lasts as long as the frame it delivers: 1000 rows at 8000 Hz give a period of 0.125
    // s.
    DeclareSampleTime(rec, static_cast<double>(ParamInt(rec, kFrameSize)) / ParamValue(rec, kSampleRate), 0.0);
}

// Each object goes into ptrWork as soon as it exists, so that Fail can release it at whichever
// step the start breaks off. The frame buffer comes last, and Outputs does nothing without it.
void Start(BlockRecord* rec) {
    // Whatever an earlier start left is released first.
    CloseAndFree(rec);

    ParamTextBuf text;
    ReadParamText(rec, kFileName, text);
    const size_t n = std::strlen(text.text);
    // The n <= 4 test guards EndsWithWav, and it also means that a name of just ".wav" becomes
    // ".wav.wav".
    const bool addExtension = n <= 4 || !EndsWithWav(text.text, n);
    const size_t length = n + (addExtension ? 4 : 0);
    char* name = new (std::nothrow) char[length + 1];
    if (name == nullptr) return Fail(rec, kAllocError);
    std::memcpy(name, text.text, n);
    if (addExtension) std::memcpy(name + n, ".wav", 4);
    name[length] = '\0';
    rec->ptrWork[kName] = name;

    rec->ptrWork[kDataChunk] = new (std::nothrow) riff::Chunk();
    rec->ptrWork[kRiffChunk] = new (std::nothrow) riff::Chunk();
    if (DataChunkOf(rec) == nullptr || RiffChunkOf(rec) == nullptr) return Fail(rec, kAllocError);

    // The limit counts the added extension: a name of 124 characters without ".wav" grows to 128
    // and is refused.
    if (length > kMaxNameLength) return Fail(rec, "File name too long");
    if (std::strchr(name, '+') != nullptr) return Fail(rec, "File name must not contain a \"+\" character");

    riff::Reader* file = new (std::nothrow) riff::Reader();
    if (file == nullptr) return Fail(rec, kOpenError);
    rec->ptrWork[kFile] = file;
    const std::string hostPath = HostPath(name);
    if (!file->Open(hostPath.c_str())) return Fail(rec, kOpenError);

    if (const char* error = ReadHeader(rec, *file, *RiffChunkOf(rec), *DataChunkOf(rec))) {
        return Fail(rec, error);
    }

    const int32_t frameSize = ParamInt(rec, kFrameSize);
    if (frameSize <= 0) return Fail(rec, kOpenError);
    // The product is taken in 64 bits, where the largest frame size times the largest 16-bit
    // blockAlign still fits.
    const uint64_t frameBytes = static_cast<uint64_t>(frameSize) * static_cast<uint32_t>(rec->intWork[kBlockAlign]);
    // Outputs bounds its reads by file->BufferSize(), so this size and that of the frame buffer
    // allocated next must stay the same.
    if (frameBytes > SIZE_MAX || !file->SetBuffer(static_cast<size_t>(frameBytes))) return Fail(rec, kOpenError);

    unsigned char* buffer = new (std::nothrow) unsigned char[static_cast<size_t>(frameBytes)]();
    if (buffer == nullptr) return Fail(rec, kAllocError);
    rec->ptrWork[kFrameBuffer] = buffer;

    rec->intWork[kFramesDelivered] = 0;
}

void Outputs(BlockRecord* rec, int /*task*/) {
    riff::Reader* file = FileOf(rec);
    unsigned char* buffer = FrameBufferOf(rec);
    const riff::Chunk* data = DataChunkOf(rec);
    if (file == nullptr || buffer == nullptr || data == nullptr) return;  // closed

    int32_t* iw = rec->intWork;
    const int32_t frameSize = ParamInt(rec, kFrameSize);
    const int32_t channels = iw[kFileChannels];
    const int32_t blockAlign = iw[kBlockAlign];
    const int32_t bits = iw[kBitsPerSample];
    if (frameSize <= 0 || channels <= 0 || blockAlign <= 0) return;

    // Never more than the buffer allocated at start.
    const size_t frameBytes =
        std::min<uint64_t>(static_cast<uint64_t>(frameSize) * static_cast<uint32_t>(blockAlign), file->BufferSize());
    const size_t frames = frameBytes / static_cast<size_t>(blockAlign);

    // File data ends with the last whole sample frame of the data chunk:
    // whatever follows it in the file is not sound.
    const uint64_t dataBytes = data->dataEnd - data->dataOffset;
    // Rounds the end down to a whole sample frame: data at offset 44 with 10 bytes and a
    // blockAlign of 4 stops at 44 + 8 = 52.
    const uint64_t dataStop = data->dataOffset + dataBytes / static_cast<uint32_t>(blockAlign) * static_cast<uint32_t>(blockAlign);
    const uint64_t position = file->Position();
    // At position 48 with dataStop 52 and a 16-byte frame, want is 4. From dataStop on it is 0,
    // and the subtraction, which would wrap, is not reached.
    const size_t want = position < dataStop ? static_cast<size_t>(std::min<uint64_t>(frameBytes, dataStop - position)) : 0;

    long long got = 0;
    if (want > 0) {
        got = file->Read(buffer, want);
        if (got < 0) return Fail(rec, "Error reading file");
    }
    // Covers both the end of the data and a read that came up short, so no samples of the previous
    // step are left in the buffer.
    if (static_cast<size_t>(got) < frameBytes) {
        // 8-bit samples are unsigned with their middle at 128, so silence is 0x80; a zero byte
        // would come out as -1.0.
        std::memset(buffer + got, bits == 8 ? 0x80 : 0x00, frameBytes - static_cast<size_t>(got));
    }

    double* y = rec->outputPorts[0].signal;
    const size_t width = static_cast<size_t>(std::max<int32_t>(rec->outputPorts[0].width, 0));
    const bool channelMajor = ParamFlag(rec, kChannelMajor);
    const size_t nch = static_cast<size_t>(channels);
    const size_t stride = static_cast<size_t>(frameSize);
    if constexpr (std::endian::native == std::endian::little) {
        // This loop has no check per element, so frames <= width must hold beforehand; otherwise
        // the general loop below takes over. With one channel both layouts give the same index, so
        // channelMajor need not be looked at.
        if (bits == 16 && nch == 1 && frames <= width) {
            // The usual recording, mono 16-bit: a loop the compiler vectorises.
            for (size_t i = 0; i < frames; ++i) {
                int16_t s;
                // Copying the bytes avoids reading the char buffer through an int16_t pointer. It
                // gives the right value only because the host's byte order is that of the file.
                std::memcpy(&s, buffer + 2 * i, sizeof s);
                // The factor is 1/32768: -32768 gives -1.0, 16384 gives 0.5 and 32767 stays just
                // below 1.
                y[i] = s * 3.0517578125e-05;
            }
            // Counts the rows put out, padding included, so it goes on growing after the file has
            // ended.
            iw[kFramesDelivered] =
                iw[kFramesDelivered] > INT32_MAX - frameSize ? INT32_MAX : iw[kFramesDelivered] + frameSize;
            return;
        }
    }
    for (size_t i = 0; i < frames; ++i) {
        for (size_t c = 0; c < nch; ++c) {
            const size_t sample = i * nch + c;
            double v;
            if (bits == 8) {
                // Byte 0 gives -1.0, 128 gives 0.0 and 255 gives 0.9921875.
                v = (static_cast<int>(buffer[sample]) - 128) * 0.0078125;
            } else {
                const unsigned char* p = buffer + 2 * sample;
                v = static_cast<int16_t>(LoadLE16(p)) * 3.0517578125e-05;
            }
            // Row 1 of channel 1 with two channels and 4 rows per frame goes to 1 + 1 * 4 = 5 in
            // channel-major order, and to 1 * 2 + 1 = 3 when interleaved.
            const size_t index = channelMajor ? i + c * stride : sample;
            // The declared width may be smaller than the frame; samples beyond it are dropped.
            if (index < width) y[index] = v;
        }
    }

    iw[kFramesDelivered] = iw[kFramesDelivered] > INT32_MAX - frameSize ? INT32_MAX : iw[kFramesDelivered] + frameSize;
}

// Leaves the chunks from the inside out, data before RIFF, and only those whose flag is set. After
// a failed start the flags are 0 and the pointers null, so only the harmless release is left. An
// error on the way still releases everything through Fail.
void Terminate(BlockRecord* rec) {
    int32_t* iw = rec->intWork;
    riff::Reader* file = FileOf(rec);
    if (iw[kInDataChunk] != 0 && DataChunkOf(rec) != nullptr && file != nullptr) {
        if (!file->Ascend(*DataChunkOf(rec))) return Fail(rec, "Error exiting data chunk");
        iw[kInDataChunk] = 0;
    }
    if (iw[kInRiffChunk] != 0 && RiffChunkOf(rec) != nullptr && file != nullptr) {
        if (!file->Ascend(*RiffChunkOf(rec))) return Fail(rec, "Error exiting wave chunk");
        iw[kInRiffChunk] = 0;
    }
    CloseAndFree(rec);
}

}  // namespace

// True once the next Outputs call would find nothing to read and deliver only silence. A data
// chunk without one whole sample frame makes it true right after Start. The end is worked out as
// in Outputs, and the two must be changed together.
bool FromWaveFileDone(BlockRecord* rec) {
    riff::Reader* file = FileOf(rec);
    const riff::Chunk* data = DataChunkOf(rec);
    if (file == nullptr || FrameBufferOf(rec) == nullptr || data == nullptr) return false;  // closed: outputs kept
    const int32_t frameSize = ParamInt(rec, kFrameSize);
    const int32_t blockAlign = rec->intWork[kBlockAlign];
    if (frameSize <= 0 || rec->intWork[kFileChannels] <= 0 || blockAlign <= 0) return false;
    // A frame the buffer cannot hold whole would leave part of the output as it was.
    if (static_cast<uint64_t>(frameSize) * static_cast<uint32_t>(blockAlign) > file->BufferSize()) return false;
    const uint64_t dataBytes = data->dataEnd - data->dataOffset;
    const uint64_t dataStop =
        data->dataOffset + dataBytes / static_cast<uint32_t>(blockAlign) * static_cast<uint32_t>(blockAlign);
    // The end of the last whole sample frame counts, not dataEnd: Outputs never reads a partial
    // frame at the end, so waiting for dataEnd could go on forever.
    return file->Position() >= dataStop;
}

// Stores the parameters under the same ParamIndex values the methods read them by, so the order of
// the enum can change without touching this code.
BlockSpec FromWaveFileBlock(const FromWaveFileParams& p) {
    BlockSpec b{RegisterFromWaveFile};
    b.params[kSampleRate] = NumberParam(p.sampleRate);
    b.params[kFrameSize] = NumberParam(p.frameSize);
    b.params[kNumChannels] = NumberParam(p.numChannels);
    b.params[kChannelMajor] = FlagParam(p.channelMajor);
    b.params[kFileName] = TextParam(p.fileName);
    return b;
}

// Start and Terminate belong together: the file stays open and the buffers allocated from one to
// the other.
void RegisterFromWaveFile(BlockRecord* rec) {
    rec->level = 2;
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = InitSampleTimes;
    rec->methods.Start = Start;
    rec->methods.Outputs = Outputs;
    rec->methods.Terminate = Terminate;
}

}  // namespace qv
