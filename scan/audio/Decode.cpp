#include "scan/audio/Decode.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/HostIo.h"
#include "platform/OggPages.h"
#include "platform/Riff.h"
#include "scan/audio/Announced.h"
#include "scan/audio/ByteOrder.h"
#include "scan/audio/Mp3Length.h"
#include "scan/audio/ReadAhead.h"
#include "scan/audio/RiffGuard.h"
#include "scan/core/Files.h"

namespace qv::scan {

namespace {

constexpr int kBlockFrames = 8192;
constexpr int kMaxRate = 768000;
constexpr uint64_t kKeepBehind = 64 * 1024;
// Each resynchronisation costs a few dozen opens and seeks; a file that is
// damaged all through is silence after this many.
constexpr int kMaxResyncs = 1000;

std::string FormatName(int format) {
    SF_FORMAT_INFO major{};
    major.format = format & SF_FORMAT_TYPEMASK;
    SF_FORMAT_INFO sub{};
    sub.format = format & SF_FORMAT_SUBMASK;
    std::string name;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name) name = major.name;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0 && sub.name) {
        if (!name.empty()) name += ", ";
        name += sub.name;
    }
    return name;
}

std::string Seconds(int64_t frames, int rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", rate > 0 ? static_cast<double>(frames) / rate : 0.0);
    return text;
}

// libsndfile's error text without its "Error : " and final full stop.
std::string DecoderError(SNDFILE* sf) {
    std::string text = sf_strerror(sf);
    if (text.rfind("Error : ", 0) == 0) text.erase(0, 8);
    while (!text.empty() && (text.back() == '.' || text.back() == '\n')) text.pop_back();
    return text.empty() ? "decode error" : text;
}

// A regular file read by offset, shared by the chunk reader and by every
// libsndfile handle (all of them read through it, so any file name opens
// on any system).
using FileBytes = host::ReadOnlyFile;

// The whole file as the chunk reader's byte source (never through a mount:
// the scan mounts its own stream, and this must read the real file).
class FileSource : public host::ByteSource {
public:
    explicit FileSource(std::shared_ptr<FileBytes> f) : f_(std::move(f)) {}
    uint64_t Size() const override { return f_->Size(); }
    long long ReadAt(uint64_t pos, void* buf, size_t n) override { return f_->ReadAt(pos, buf, n); }

private:
    std::shared_ptr<FileBytes> f_;
};

// Where a wave file's samples lie and how, as the detector's wave reader
// finds them: a data chunk whose size was never fixed runs to the end of the
// file in whole sample frames.
struct WaveLayout {
    int format = 0;  // libsndfile format word: container | sample encoding
    int rate = 0;
    int channels = 0;
    uint32_t blockAlign = 0;
    uint64_t dataOffset = 0;
    int64_t present = 0;  // whole frames the file holds
};

bool ReadWaveLayout(const std::shared_ptr<FileBytes>& file, WaveLayout& out) {
    // Other formats are not walked as chunks: their bytes could make a long walk.
    unsigned char head[12];
    if (file->ReadAt(0, head, sizeof head) != static_cast<long long>(sizeof head)) return false;
    const bool riffLike = std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0 ||
                      std::memcmp(head, "BW64", 4) == 0;
    if (!riffLike || std::memcmp(head + 8, "WAVE", 4) != 0) return false;
    riff::Reader reader;
    if (!reader.OpenSource(std::make_unique<FileSource>(file))) return false;
    riff::Chunk form;
    if (!reader.FindRiff("WAVE", form)) return false;
    riff::Chunk fmt;
    if (!reader.FindChunk("fmt ", &form, fmt)) return false;
    const uint64_t fmtBytes = fmt.dataEnd - fmt.dataOffset;
    if (fmt.size < 16 || fmtBytes < 16) return false;
    unsigned char f[40] = {};
    const size_t want = static_cast<size_t>(std::min<uint64_t>(fmtBytes, sizeof f));
    if (reader.Read(f, want) != static_cast<long long>(want) || !reader.Ascend(fmt)) return false;

    uint16_t tag = LoadLE16(f);
    const uint16_t channels = LoadLE16(f + 2);
    const uint32_t rate = LoadLE32(f + 4);
    const uint16_t blockAlign = LoadLE16(f + 12);
    const uint16_t bits = LoadLE16(f + 14);
    const bool extensible = tag == 0xFFFE;
    if (extensible) {
        // The sub-format GUID: a format tag in its first two bytes, then
        // the fixed tail every standard wave sub-format shares.
        static const unsigned char kTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        if (want < 40 || LoadLE16(f + 16) < 22 || std::memcmp(f + 26, kTail, sizeof kTail) != 0) return false;
        tag = LoadLE16(f + 24);
    }
    int sub = 0;
    if (tag == 1) {
        sub = bits == 8 ? SF_FORMAT_PCM_U8 : bits == 16 ? SF_FORMAT_PCM_16 : bits == 24 ? SF_FORMAT_PCM_24
            : bits == 32 ? SF_FORMAT_PCM_32 : 0;
    } else if (tag == 3) {
        sub = bits == 32 ? SF_FORMAT_FLOAT : bits == 64 ? SF_FORMAT_DOUBLE : 0;
    }
    if (sub == 0 || channels == 0 || rate == 0 || rate > static_cast<uint32_t>(INT32_MAX) ||
        blockAlign != static_cast<uint32_t>(channels) * (bits / 8u)) {
        return false;
    }

    riff::Chunk data;
    if (!reader.FindChunk("data", &form, data)) return false;
    reader.ReachToEnd(data);
    const int container = std::memcmp(form.id, "RIFF", 4) == 0 ? (extensible ? SF_FORMAT_WAVEX : SF_FORMAT_WAV)
                                                                 : SF_FORMAT_RF64;
    out.format = container | sub;
    out.rate = static_cast<int>(rate);
    out.channels = channels;
    out.blockAlign = blockAlign;
    out.dataOffset = data.dataOffset;
    out.present = static_cast<int64_t>((data.dataEnd - data.dataOffset) / blockAlign);
    return true;
}

// One libsndfile handle; a wave file's sample bytes are read as raw audio
// through a window on the file.
}  // namespace

struct SoundDecoder {
    SNDFILE* sf = nullptr;
    SF_INFO info{};
    std::shared_ptr<FileBytes> keep;  // when the handle owns its file
    ReadAhead window;                 // what libsndfile reads of the file
    // Instead of sf: an MP3 whose length libsndfile guessed short.
    std::unique_ptr<Mp3Frames> mp3;
    // Eight bytes read in place of the file's at patchAt: a CAF file's data
    // size, as the file holds it (see CafDataSizeBeyond).
    uint64_t patchAt = UINT64_MAX;
    unsigned char patch[8] = {};

    ~SoundDecoder() {
        if (sf) sf_close(sf);
    }

    sf_count_t ReadFloat(float* out, sf_count_t n) { return mp3 ? mp3->Read(out, n) : sf_readf_float(sf, out, n); }
    bool Failed() const { return mp3 ? !mp3->Error().empty() : sf_error(sf) != SF_ERR_NO_ERROR; }
    std::string Error() const {
        if (!mp3) return DecoderError(sf);
        return mp3->Error().empty() ? "decode error" : mp3->Error();
    }
};

namespace {

using Decoder = SoundDecoder;

sf_count_t VioLength(void* user) { return static_cast<sf_count_t>(static_cast<Decoder*>(user)->window.Length()); }

sf_count_t VioSeek(sf_count_t offset, int whence, void* user) {
    ReadAhead& w = static_cast<Decoder*>(user)->window;
    return w.Seek(offset, whence) ? static_cast<sf_count_t>(w.Tell()) : -1;
}

sf_count_t VioRead(void* ptr, sf_count_t count, void* user) {
    if (count <= 0) return 0;
    Decoder& d = *static_cast<Decoder*>(user);
    const uint64_t at = d.window.Tell();
    const uint64_t got = d.window.Read(ptr, static_cast<uint64_t>(count));
    if (d.patchAt != UINT64_MAX && at < d.patchAt + sizeof d.patch && d.patchAt < at + got) {
        const uint64_t from = std::max(at, d.patchAt);
        const uint64_t to = std::min(at + got, d.patchAt + sizeof d.patch);
        std::memcpy(static_cast<unsigned char*>(ptr) + (from - at), d.patch + (from - d.patchAt), to - from);
    }
    return static_cast<sf_count_t>(got);
}

sf_count_t VioWrite(const void*, sf_count_t, void*) { return 0; }

sf_count_t VioTell(void* user) { return static_cast<sf_count_t>(static_cast<Decoder*>(user)->window.Tell()); }

}  // namespace

SoundFile::SoundFile() = default;
SoundFile::~SoundFile() = default;
SoundFile::SoundFile(SoundFile&&) noexcept = default;
SoundFile& SoundFile::operator=(SoundFile&&) noexcept = default;

SoundFile SoundFile::Open(const std::string& path, SF_INFO& info) {
    return Open(std::shared_ptr<FileBytes>(FileBytes::Open(path)), info);
}

SoundFile SoundFile::Open(std::shared_ptr<host::ReadOnlyFile> file, SF_INFO& info) {
    SoundFile out;
    info = SF_INFO{};
    if (!file) {
        // libsndfile's own words for a file it cannot open.
        sf_close(sf_open("", SFM_READ, &info));
        return out;
    }
    const host::ReadOnlyFile* f = file.get();
    if (!RiffListsSafe([f](uint64_t pos, void* buf, size_t n) { return f->ReadAt(pos, buf, n); }, f->Size(),
                       &out.refusal_)) {
        return out;
    }
    auto d = std::make_shared<SoundDecoder>();
    d->window = ReadAhead(file.get(), 0, file->Size());
    d->keep = std::move(file);
    SF_VIRTUAL_IO vio{VioLength, VioSeek, VioRead, VioWrite, VioTell};
    d->sf = sf_open_virtual(&vio, SFM_READ, &d->info, d.get());
    info = d->info;
    if (d->sf != nullptr) out.handle_ = std::move(d);
    return out;
}

SNDFILE* SoundFile::get() const { return handle_ ? handle_->sf : nullptr; }

void SoundFile::reset() { handle_.reset(); }

int64_t OutputFrames(int64_t frames, int rate) {
    if (frames <= 0 || rate <= 0) return 0;
    if (rate == kDetectorRate) return frames;
    // frames * 22050 stays far inside 64 bits for any real recording.
    const __int128 num = static_cast<__int128>(frames) * kDetectorRate + rate / 2;
    return static_cast<int64_t>(num / rate);
}

void MakeWaveHeader(int64_t samples, unsigned char out[kWaveHeaderSize]) {
    const uint64_t data = static_cast<uint64_t>(std::max<int64_t>(samples, 0)) * 2;
    // Past 4 GiB the fields cannot hold the sizes: the RIFF size is left
    // unset and the data size wraps, which wave readers (the detector's
    // among them, platform/Riff.h) take as "to the end of the stream". A
    // data size held at the limit instead ends short of the stream, and the
    // reader looks for a chunk after it, 4 GiB on, then has to come back.
    const bool wide = data > 0xFFFFFFFFull - 36;
    std::memcpy(out, "RIFF", 4);
    StoreLE32(out + 4, wide ? 0xFFFFFFFFu : static_cast<uint32_t>(data + 36));
    std::memcpy(out + 8, "WAVEfmt ", 8);
    StoreLE32(out + 16, 16);
    StoreLE16(out + 20, 1);  // PCM
    StoreLE16(out + 22, 1);  // mono
    StoreLE32(out + 24, kDetectorRate);
    StoreLE32(out + 28, kDetectorRate * 2);
    StoreLE16(out + 32, 2);
    StoreLE16(out + 34, 16);
    std::memcpy(out + 36, "data", 4);
    StoreLE32(out + 40, static_cast<uint32_t>(data));  // its low 32 bits
}

int16_t ToSample16(float x) {
    // floor(x * 32768 + 0.5) held to 16 bits, NaN as silence. The product
    // and the sum are exact in double; held first, the floor is a
    // truncation and a step down, and the loop over a block vectorises.
    double v = static_cast<double>(x) * 32768.0 + 0.5;
    v = v == v ? v : 0.5;
    v = std::min(std::max(v, -32768.0), 32767.0);
    const int32_t t = static_cast<int32_t>(v);
    return static_cast<int16_t>(t - (static_cast<double>(t) > v ? 1 : 0));
}

void ToSamples16(const float* in, size_t n, unsigned char* out) {
    size_t i = 0;
#if defined(__SSE2__)
    // Four at a time, the same operations as ToSample16 in two-lane doubles.
    const __m128d scale = _mm_set1_pd(32768.0);
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d lowest = _mm_set1_pd(-32768.0);
    const __m128d highest = _mm_set1_pd(32767.0);
    auto two = [&](__m128d v) {
        v = _mm_add_pd(_mm_mul_pd(v, scale), half);
        const __m128d ordered = _mm_cmpord_pd(v, v);
        v = _mm_or_pd(_mm_and_pd(ordered, v), _mm_andnot_pd(ordered, half));
        v = _mm_min_pd(_mm_max_pd(v, lowest), highest);
        const __m128i t = _mm_cvttpd_epi32(v);
        // All ones in a lane where the truncation rounded up.
        const __m128i up = _mm_castpd_si128(_mm_cmpgt_pd(_mm_cvtepi32_pd(t), v));
        return _mm_add_epi32(t, _mm_shuffle_epi32(up, _MM_SHUFFLE(3, 3, 2, 0)));
    };
    for (; i + 4 <= n; i += 4) {
        const __m128 x = _mm_loadu_ps(in + i);
        const __m128i lo = two(_mm_cvtps_pd(x));
        const __m128i hi = two(_mm_cvtps_pd(_mm_movehl_ps(x, x)));
        const __m128i both = _mm_unpacklo_epi64(lo, hi);
        // In range already, so the saturation never acts.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packs_epi32(both, both));
    }
#endif
    for (; i < n; ++i) StoreLE16(out + 2 * i, static_cast<uint16_t>(ToSample16(in[i])));
}

namespace {

// Room for n more samples at the end of the stream's buffer.
unsigned char* Append(std::vector<unsigned char>& out, size_t n) {
    const size_t at = out.size();
    out.resize(at + 2 * n);
    return out.data() + at;
}

void Put16(unsigned char* p, int16_t s) {
    p[0] = static_cast<unsigned char>(static_cast<uint16_t>(s));
    p[1] = static_cast<unsigned char>(static_cast<uint16_t>(s) >> 8);
}

// The header of a stream whose length is not known yet: the sizes of a
// writer that has not come back, which wave readers take as "to the end".
void MakeOpenWaveHeader(unsigned char out[kWaveHeaderSize]) {
    MakeWaveHeader(0, out);
    StoreLE32(out + 4, 0xFFFFFFFFu);
    StoreLE32(out + 40, 0xFFFFFFFFu);
}

}  // namespace

struct RecordingSource::Impl {
    std::shared_ptr<FileBytes> file;
    bool haveLayout = false;
    bool raw = false;  // wave sample bytes read directly: see WaveLayout
    bool mp3Frames = false;  // an MP3 read to the end of its frames: see Mp3Frames
    int64_t guessed = -1;    // an MP3's length as libsndfile guessed it, where its reads stop
    std::optional<CafDataSize> cafHeld;  // a CAF file read with its data size as the file holds it
    WaveLayout layout;
    std::unique_ptr<Decoder> dec;  // null once the file gave out, until a resync
    bool canResync = false;
    // An MP3 not counted first: its stream ends where decoding does, as the
    // count would have.
    bool endUnknown = false;
    int resyncs = 0;
    int64_t announced = 0;  // input frames the stream stands for
    int64_t framesIn = 0;   // input frames delivered so far, decoded or silence
    int64_t resumeAt = 0;   // with no decoder: silence up to here

    soxr_t soxr = nullptr;
    SourceOptions options;
    int channels = 1;
    int rate = 0;
    bool passThrough = false;
    std::vector<float> interleaved;
    std::vector<float> mono;
    std::vector<float> resampled;
    std::vector<int16_t> shorts;  // pass-through reads
    // The stream from byte pos_ on (header, then 16-bit little-endian
    // samples) is out[head..]: what falls behind is dropped by moving head,
    // and the bytes are moved down only once they are half the buffer.
    std::vector<unsigned char> out;
    size_t head = 0;
    int64_t samplesMade = 0;    // output samples put into `out` so far
    bool inputDone = false;
    bool flushed = false;
    // Where an Ogg stream lost pages, in input frames: audio is whole up to
    // `from` and again from `to`.
    struct Gap {
        int64_t from = 0, to = 0;
    };
    std::vector<Gap> gaps;
    size_t nextGap = 0;

    // The report, kept up to date as the stream is read.
    std::shared_ptr<ReadReport> report = std::make_shared<ReadReport>();
    int64_t decoded = 0;  // input frames
    int64_t missing = 0;  // input frames put in as silence
    bool damaged = false;

    ~Impl() {
        if (soxr) soxr_delete(soxr);
    }

    void Decoded(int64_t n) {
        decoded += n;
        report->secondsRead = static_cast<double>(decoded) / rate;
    }

    void Missing(int64_t n) {
        missing += n;
        report->secondsMissing = static_cast<double>(missing) / rate;
    }

    // The report names the first damage met; later damage adds only to what is missing.
    void NameDamage(const std::string& what) {
        if (damaged) return;
        damaged = true;
        report->partial = true;
        report->reason = what;
    }

    // What is wrong at the end of the file (an Ogg stream without its last
    // page): named when nothing before it was.
    void NameEnd(const std::string& what) {
        if (damaged) return;
        report->partial = true;
        report->reason = what;
    }

    // The file's format as libsndfile gives it, or as a wave file's chunks
    // give it where libsndfile would take a size its writer never fixed.
    bool Describe(SF_INFO& sfi, const std::string& openError, std::string* error) {
        // libsndfile would only say its handle is not valid.
        if (file == nullptr) return Fail(error, "cannot open as audio: " + openError);
        SF_INFO probed{};
        SoundFile probe = SoundFile::Open(file, probed);
        bool opened = probe.get() != nullptr;
        const std::string formatError = opened                      ? ""
                                        : !probe.Refusal().empty() ? probe.Refusal()
                                                                   : sf_strerror(nullptr);
        probe.reset();
        const FileBytes* f = file.get();
        const ReadAtFn read = [f](uint64_t pos, void* buf, size_t n) { return f->ReadAt(pos, buf, n); };
        if (!opened && (cafHeld = CafDataSizeBeyond(read, f->Size()))) {
            // libsndfile refuses a CAF file cut short: it is read as far as
            // it goes, with the size it holds.
            if (auto d = OpenDecoder()) {
                probed = d->info;
                opened = true;
            } else {
                cafHeld.reset();
            }
        }
        // libsndfile takes a wave file's data size as it stands: 0, or the size
        // of a first stretch, when the writer stopped before fixing it. The
        // detector reads such a file to its end; so does the scan.
        haveLayout = ReadWaveLayout(file, layout);
        if (haveLayout && (!opened || layout.present > probed.frames)) {
            raw = true;
            sfi = SF_INFO{};
            sfi.frames = layout.present;
            sfi.samplerate = layout.rate;
            sfi.channels = layout.channels;
            sfi.format = layout.format;
            sfi.seekable = 1;
            return true;
        }
        if (!opened) return Fail(error, "cannot open as audio: " + formatError);
        sfi = probed;
        return true;
    }

    // What the detector can be given.
    static bool Usable(const SF_INFO& sfi, int channel, std::string* error) {
        if (sfi.channels < 1) return Fail(error, "no audio channels");
        if (sfi.samplerate < kMinUsefulRate) {
            return Fail(error, "sample rate " + std::to_string(sfi.samplerate) +
                                   " Hz is too low for the 4 to 5.5 kHz band (" + std::to_string(kMinUsefulRate) +
                                   " Hz or more needed)");
        }
        if (sfi.samplerate > kMaxRate) {
            return Fail(error, "unsupported sample rate " + std::to_string(sfi.samplerate) + " Hz");
        }
        if (channel > sfi.channels) {
            return Fail(error, "no channel " + std::to_string(channel) + " (the file has " +
                                   std::to_string(sfi.channels) + ")");
        }
        return true;
    }

    // A header that announces more audio than the file holds: the stream is
    // what the file holds (as for a size its writer never fixed), for a
    // size past the end may be anything: the rest of a file cut short, or
    // damage that would have the scan listen to hours of silence.
    void NameShortfall(int64_t frames) {
        const FileBytes* f = file.get();
        const auto s = AudioShortfallOf([f](uint64_t pos, void* buf, size_t n) { return f->ReadAt(pos, buf, n); },
                                        f->Size());
        if (!s) return;
        const std::string missing = std::to_string(s->announced - s->held) + " bytes short of the ";
        std::string what = "audio its header announces";
        if (s->held > 0 && rate > 0) {
            // In proportion to what it holds: exact for samples of one size.
            const double announced = static_cast<double>(frames) / rate *
                                     (static_cast<double>(s->announced) / static_cast<double>(s->held));
            char text[64];
            std::snprintf(text, sizeof text, "%.3f s of ", announced);
            what = text + what;
        }
        NameDamage("the file ends at " + Seconds(frames, rate) + ", " + missing + what +
                   ": cut short, or a size in it damaged");
    }

    // An MP3 that holds less than it announces: what its frames hold is
    // read, and the report says it is cut short.
    void NameMp3Shortfall(const Mp3Walk& walk, int64_t frames) {
        if (walk.tagged > frames) {
            NameDamage("the file ends at " + Seconds(frames, rate) + " of the " + Seconds(walk.tagged, rate) +
                       " its MP3 tag announces: cut short");
        } else if (walk.cutInFrame) {
            NameDamage("the file ends inside an MP3 frame at " + Seconds(frames, rate) + ": cut short");
        }
    }

    // Why a stream ends at input frame `at` of a file it cannot decode on.
    std::string CutOff(int64_t at) const {
        return dec->Error() + " at " + Seconds(at, rate) + "; the rest of the file cannot be decoded";
    }

    // The stream's length, in `frames` as libsndfile gives it, and what the
    // file holds short of what it announces. An MP3's frame headers give its
    // length where they can vouch for what decoding would give; otherwise
    // it is counted by decoding.
    bool FindLength(int format, bool noLength, int64_t& frames, std::string* error) {
        const bool mpeg = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
        if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC && !noLength && !ReachesFrame(frames - 1)) {
            // Its header's sample count is past its end: cut short, or the
            // count damaged, perhaps to days. What it holds is counted.
            const int64_t said = frames;
            if (!CountFrames(frames, error)) return false;
            announced = frames;
            if (frames < said) {
                NameDamage("the file ends at " + Seconds(frames, rate) + " of the " + Seconds(said, rate) +
                           " its header announces: cut short, or its length in it damaged");
            }
            return true;
        }
        Mp3Walk walk;
        if (mpeg) walk = WalkMp3(file, frames);
        if (walk.framed > frames && frames >= 0) {
            // libsndfile would stop at the length it guessed: the frames
            // are read to their end by the same decoder without it.
            mp3Frames = true;
            dec = OpenDecoder();
            if (dec == nullptr) return Fail(error, "cannot open as audio: the MP3 decoder does not take it");
            walk.length = walk.framed;
        }
        if (walk.length) {
            frames = *walk.length;
        } else if ((mpeg || noLength) && !CountFrames(frames, error)) {
            return false;
        }
        announced = frames;
        NameShortfall(frames);
        if (mpeg) NameMp3Shortfall(walk, frames);
        return true;
    }

    // An MP3's length is an estimate from its bit rate, a FLAC written to a
    // pipe has none: decode once to count. The count is what this decoder
    // gives, so the stream then ends where the decoding does.
    bool CountFrames(int64_t& frames, std::string* error) {
        std::vector<float> block(static_cast<size_t>(kBlockFrames) * static_cast<size_t>(channels));
        int64_t count = 0;
        sf_count_t got;
        while ((got = dec->ReadFloat(block.data(), kBlockFrames)) > 0) count += got;
        if (!dec->Failed() && count == guessed) {
            // libsndfile stopped at the length it guessed: there may be more.
            auto more = std::make_unique<Decoder>();
            more->mp3 = Mp3Frames::Open(file.get());
            int64_t all = 0;
            while (more->mp3 && (got = more->ReadFloat(block.data(), kBlockFrames)) > 0) all += got;
            if (all > count) {
                mp3Frames = true;
                count = all;
                dec = std::move(more);
            }
        }
        // Whatever follows the damage is out of reach: the length ends
        // there, and the report says why.
        if (dec->Failed()) NameDamage(CutOff(count));
        frames = count;
        dec = OpenDecoder();
        if (dec == nullptr) return Fail(error, std::string("cannot open as audio: ") + sf_strerror(nullptr));
        return true;
    }

    bool MakeResampler(std::string* error) {
        if (rate == kDetectorRate) return true;
        soxr_error_t e = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
        soxr = soxr_create(rate, kDetectorRate, 1, &e, &io, &q, &rt);
        if (soxr == nullptr || e != nullptr) {
            return Fail(error, std::string("cannot resample: ") + (e ? e : "unknown error"));
        }
        return true;
    }

    // A fresh handle on the file, at its start; null when it will not open.
    std::unique_ptr<Decoder> OpenDecoder() const {
        auto d = std::make_unique<Decoder>();
        if (mp3Frames) {
            d->mp3 = Mp3Frames::Open(file.get());
            return d->mp3 ? std::move(d) : nullptr;
        }
        if (raw) {
            d->window = ReadAhead(file.get(), layout.dataOffset, static_cast<uint64_t>(layout.present) * layout.blockAlign);
            d->info.samplerate = layout.rate;
            d->info.channels = layout.channels;
            d->info.format = SF_FORMAT_RAW | (layout.format & SF_FORMAT_SUBMASK) | SF_ENDIAN_LITTLE;
            SF_VIRTUAL_IO vio{VioLength, VioSeek, VioRead, VioWrite, VioTell};
            d->sf = sf_open_virtual(&vio, SFM_READ, &d->info, d.get());
        } else {
            d->window = ReadAhead(file.get(), 0, file->Size());
            if (cafHeld) {
                d->patchAt = cafHeld->fieldAt;
                for (int i = 0; i < 8; ++i) d->patch[i] = static_cast<unsigned char>(cafHeld->held >> (56 - 8 * i));
            }
            SF_VIRTUAL_IO vio{VioLength, VioSeek, VioRead, VioWrite, VioTell};
            d->sf = sf_open_virtual(&vio, SFM_READ, &d->info, d.get());
        }
        if (d->sf == nullptr) return nullptr;
        // Integer samples come in scaled by 1/32768 for every width: the
        // float path then rounds them back without loss.
        if (!passThrough) sf_command(d->sf, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
        return d;
    }

    // Whether the file can give its frame t (a seek there, one frame read).
    bool ReachesFrame(int64_t t) const {
        if (t < 0) return true;
        std::unique_ptr<Decoder> d = OpenAt(t);
        std::vector<float> one(static_cast<size_t>(channels));
        return d != nullptr && d->ReadFloat(one.data(), 1) == 1;
    }

    // A handle whose next frame is frame t of the file, or null.
    std::unique_ptr<Decoder> OpenAt(int64_t t) const {
        auto d = OpenDecoder();
        if (d == nullptr || sf_seek(d->sf, static_cast<sf_count_t>(t), SEEK_SET) != t) return nullptr;
        return d;
    }

    // The file gave out at input frame `at`: name the first damage, then find
    // where decoding can take up again. What lies between is silence, not
    // skipped: every later sample keeps its true time in the recording, and
    // the stream keeps the length its header announced when it opened.
    //
    // A decoder that just ran out of audio early (a cut file; an Ogg stream
    // whose decoder passed over a damaged page without a word, so that what
    // followed came early) is not sought again: there is nothing to find, or
    // it was given already.
    void Damage(const std::string& what, bool decodeError) {
        const int64_t at = framesIn;
        dec.reset();
        resumeAt = announced;
        NameDamage(what);
        if (!decodeError || !canResync || resyncs >= kMaxResyncs || at >= announced) return;
        ++resyncs;
        ResumeAfter(at);
    }

    // A decoder that lost its place stays lost: a fresh handle seeks past
    // the damage at `at`. Look at growing distances for a point it can reach,
    // then halve back towards the damage; libsndfile's seek is exact, so
    // decoding resumes at the true offset. A seek that fails in a long
    // damaged stretch can cost a scan of it, so the distances grow fast.
    void ResumeAfter(int64_t at) {
        int64_t bad = at;
        int64_t good = -1;
        std::unique_ptr<Decoder> found;
        const int64_t span = announced - at;
        for (int64_t d = std::min<int64_t>(1024, span - 1); d > bad - at; d = std::min(d * 8, span - 1)) {
            if (auto h = OpenAt(at + d)) {
                good = at + d;
                found = std::move(h);
                break;
            }
            bad = at + d;
        }
        if (good < 0) return;
        while (good - bad > 1) {
            const int64_t mid = bad + (good - bad) / 2;
            if (auto h = OpenAt(mid)) {
                good = mid;
                found = std::move(h);
            } else {
                bad = mid;
            }
        }
        dec = std::move(found);
        resumeAt = good;
    }

    // The pages of an Ogg stream, checked before libsndfile decodes it: it
    // would pass over a lost page without a word, and whatever followed
    // would come early.
    void CheckOggPages(int64_t frames, int sampleRate) {
        FileSource bytes(file);
        const ogg::StreamCheck check = ogg::CheckStream(bytes);
        if (!check.found) return;
        if (!check.ended) {
            NameEnd("the Ogg stream ends at " + Seconds(frames, sampleRate) +
                    " without its last page: the file is cut short");
        }
        PlaceOggGaps(check, frames, sampleRate);
    }

    // Granule positions count the stream's samples (at 48 kHz for Opus)
    // from an origin found from the last one, which stands for the length
    // libsndfile gives: the gaps in frames of the stream.
    void PlaceOggGaps(const ogg::StreamCheck& check, int64_t frames, int sampleRate) {
        int64_t per = 0;  // granule steps per frame
        if (check.codec == ogg::Codec::kVorbis || check.codec == ogg::Codec::kFlac) per = 1;
        if (check.codec == ogg::Codec::kOpus && sampleRate > 0 && 48000 % sampleRate == 0) per = 48000 / sampleRate;
        // Granules that cannot be placed: the gaps are named, not mended.
        auto unplaced = [this] {
            NameDamage("Ogg pages damaged, missing or out of order: what follows may not keep its time");
        };
        if (per == 0 || check.lastGranule < 0 || frames <= 0 || frames > check.lastGranule / per + 1) {
            if (!check.gaps.empty()) unplaced();
            return;
        }
        const int64_t origin = check.lastGranule - frames * per;
        // A granule held to the stream, as a frame: rounded down for the end
        // of whole audio, up for where it takes up again.
        auto frame = [&](int64_t granule, bool up) {
            const int64_t g = std::clamp(granule, origin, check.lastGranule) - origin;
            return up ? (g + per - 1) / per : g / per;
        };
        // libsndfile seeks to a page before the point (up to 0.66 s before
        // it for Opus) and counts samples on from its granule; within 2 s of
        // where a handle stands it decodes on instead. Audio is taken up
        // again only where neither can cross the gap.
        const int64_t preroll = 66 * (check.codec == ogg::Codec::kOpus ? 48000 : sampleRate) / 100;
        const int64_t early = 5 * static_cast<int64_t>(sampleRate) / 2;
        for (const ogg::Gap& g : check.gaps) {
            const int64_t from = g.before < 0 ? 0 : frame(g.before, false);
            int64_t to = frames;
            if (g.settled >= 0 && g.settled <= check.lastGranule - preroll) {
                to = std::max(frame(g.settled + preroll, true), std::min(early, frames));
            }
            if (to <= from) {
                if (g.after >= 0) unplaced();
                continue;
            }
            if (!gaps.empty() && from <= gaps.back().to) {
                // Within the silence of the one before: a seek to where that
                // one takes up could cross this one.
                gaps.back().to = std::max(gaps.back().to, to);
            } else {
                gaps.push_back({from, to});
            }
        }
    }

    // At the start of a gap in an Ogg stream: silence up to its end, where a
    // fresh handle takes up the audio at its true time.
    void SkipGap(int64_t to) {
        if (framesIn >= to) return;
        NameDamage("an Ogg page damaged, missing or out of order at " + Seconds(framesIn, rate) +
                   ", the audio taken up again at " + Seconds(to, rate));
        dec = OpenAt(to);
        resumeAt = dec == nullptr ? announced : to;
    }

    bool Decoding() const { return dec != nullptr && framesIn >= resumeAt; }

    // The next up to `want` input frames at framesIn, into shorts
    // (pass-through) or interleaved; silence where the file cannot give
    // them. Returns the count: 0 only at the announced end.
    int64_t ReadInput(int64_t want) {
        want = std::min<int64_t>(want, announced - framesIn);
        if (want <= 0) return 0;
        if (Decoding() && nextGap < gaps.size() && framesIn >= gaps[nextGap].from) SkipGap(gaps[nextGap++].to);
        if (Decoding()) {
            if (nextGap < gaps.size()) want = std::min(want, gaps[nextGap].from - framesIn);
            const int64_t got = ReadDecoded(want);
            if (got > 0) return got;
        }
        const int64_t n = std::min<int64_t>(want, resumeAt - framesIn);
        if (passThrough) {
            std::fill(shorts.begin(), shorts.begin() + n, int16_t{0});
        } else {
            std::fill(interleaved.begin(), interleaved.begin() + n * channels, 0.0f);
        }
        framesIn += n;
        Missing(n);
        return n;
    }

    // Up to `want` frames from the decoder; where it fails or runs out early,
    // the damage is named and decoding taken up again where it can be.
    int64_t ReadDecoded(int64_t want) {
        const sf_count_t got = passThrough ? sf_readf_short(dec->sf, shorts.data(), want)
                                           : dec->ReadFloat(interleaved.data(), want);
        const bool failed = dec->Failed();
        // What libsndfile hands out is whole: a FLAC decoder stops
        // before a frame that fails its checks.
        if (got > 0) {
            framesIn += got;
            Decoded(got);
        }
        if (endUnknown) {
            // Where a count would have ended the stream, and why: a count
            // reads on until nothing comes.
            if (got > 0) return got;
            if (!failed && !dec->mp3 && framesIn == guessed && GoOnPastGuess()) return ReadDecoded(want);
            if (failed) NameDamage(CutOff(framesIn));
            dec.reset();
            announced = resumeAt = framesIn;
        } else if (failed) {
            Damage(dec->Error() + " at " + Seconds(framesIn, rate), true);
        } else if (got <= 0) {
            Damage("the audio ends at " + Seconds(framesIn, rate) + " of the " + Seconds(announced, rate) +
                       " the file announces",
                   false);
        }
        return got > 0 ? got : 0;
    }

    // An MP3 read once, stopped at the length libsndfile guessed: the same
    // decoder without that stop takes up where it stopped, as a count would
    // have gone on. False when there is no more.
    bool GoOnPastGuess() {
        auto d = std::make_unique<Decoder>();
        d->mp3 = Mp3Frames::Open(file.get());
        if (!d->mp3) return false;
        for (int64_t skipped = 0; skipped < framesIn;) {
            const int64_t got = d->ReadFloat(interleaved.data(), std::min<int64_t>(kBlockFrames, framesIn - skipped));
            if (got <= 0) return false;
            skipped += got;
        }
        dec = std::move(d);
        return true;
    }

    // Averages the channels of `frames` interleaved frames into mono, or takes
    // the one asked for.
    void MixDown(size_t frames) {
        mono.resize(frames);
        const float* in = interleaved.data();
        float* m = mono.data();
        const size_t stride = static_cast<size_t>(channels);
        if (options.channel > 0 || channels == 1) {
            const size_t c = options.channel > 0 ? static_cast<size_t>(options.channel - 1) : 0;
            for (size_t f = 0; f < frames; ++f) m[f] = in[f * stride + c];
        } else if (channels == 2) {
            // The general sum below for two channels, the same operations.
            for (size_t f = 0; f < frames; ++f) m[f] = (0.0f + in[2 * f] + in[2 * f + 1]) / 2.0f;
        } else {
            for (size_t f = 0; f < frames; ++f) {
                const float* frame = in + f * stride;
                float sum = 0.0f;
                for (int c = 0; c < channels; ++c) sum += frame[c];
                m[f] = sum / static_cast<float>(channels);
            }
        }
    }

    // The next block of input in one channel at 22050 Hz: `made` samples in
    // `resampled` (none at times: the resampler holds some back).
    bool NextBlock(size_t& made, std::string* error) {
        interleaved.resize(static_cast<size_t>(kBlockFrames) * static_cast<size_t>(channels));
        const int64_t got = ReadInput(kBlockFrames);
        if (got == 0) inputDone = true;
        MixDown(static_cast<size_t>(got));
        if (soxr == nullptr) {
            made = static_cast<size_t>(got);
            resampled.assign(mono.begin(), mono.end());
            return true;
        }
        if (got == 0) return true;
        const double ratio = static_cast<double>(kDetectorRate) / rate;
        resampled.resize(static_cast<size_t>(std::ceil(static_cast<double>(got) * ratio)) + 256);
        size_t idone = 0;
        soxr_error_t e = soxr_process(soxr, mono.data(), static_cast<size_t>(got), &idone, resampled.data(),
                                      resampled.size(), &made);
        if (e) return Fail(error, std::string("resampling failed: ") + e);
        return true;
    }

    // What the resampler still holds once the input has ended.
    bool Drain(size_t& made, std::string* error) {
        resampled.resize(4096);
        soxr_error_t e = soxr_process(soxr, nullptr, 0, nullptr, resampled.data(), resampled.size(), &made);
        if (e) return Fail(error, std::string("resampling failed: ") + e);
        if (made == 0) flushed = true;
        return true;
    }

    // Whatever the resampler's rounding, the stream has its announced
    // length: the last few of the `left` samples may be silence.
    void Pad(int64_t left) {
        const int64_t n = std::min<int64_t>(left, kBlockFrames);
        std::memset(Append(out, static_cast<size_t>(n)), 0, static_cast<size_t>(n) * 2);
        samplesMade += n;
    }
};

std::unique_ptr<RecordingSource> RecordingSource::Open(const std::string& path, const SourceOptions& options,
                                                       std::string* error) {
    std::unique_ptr<RecordingSource> src(new RecordingSource());
    src->impl_ = std::make_unique<Impl>();
    Impl& m = *src->impl_;
    m.options = options;
    std::string openError;
    m.file = FileBytes::Open(path, &openError);
    SF_INFO sfi{};
    if (!m.Describe(sfi, openError, error) || !Impl::Usable(sfi, options.channel, error)) return nullptr;

    AudioInfo& info = src->info_;
    info.frames = sfi.frames;
    info.rate = m.rate = sfi.samplerate;
    info.channels = m.channels = sfi.channels;
    info.format = sfi.format;
    info.formatName = FormatName(sfi.format);
    const int sub = sfi.format & SF_FORMAT_SUBMASK;
    const bool narrowPcm = sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8;
    m.passThrough = info.passThrough = sfi.channels == 1 && sfi.samplerate == kDetectorRate && narrowPcm;
    src->report_ = m.report;
    m.dec = m.OpenDecoder();
    if (m.dec == nullptr) {
        Fail(error, std::string("cannot open as audio: ") + sf_strerror(nullptr));
        return nullptr;
    }

    const bool mpeg = (sfi.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
    if (mpeg) m.guessed = sfi.frames;
    const bool noLength = sfi.frames < 0 || sfi.frames == SF_COUNT_MAX;
    if (mpeg && !options.countFirst && !m.passThrough) {
        // The header's estimate until the stream reaches its end.
        m.endUnknown = true;
        src->lengthKnown_ = false;
        info.frames = noLength ? 0 : sfi.frames;
        m.announced = INT64_MAX;
    } else if (!m.FindLength(sfi.format, noLength, info.frames, error)) {
        return nullptr;
    }
    // MP3 seeks land near, not on, a frame.
    m.canResync = sfi.seekable && !mpeg;
    if (!m.raw && (sfi.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG) {
        m.CheckOggPages(m.announced, sfi.samplerate);
    }
    info.outFrames = OutputFrames(info.frames, sfi.samplerate);
    if (!m.MakeResampler(error)) return nullptr;
    unsigned char header[kWaveHeaderSize];
    if (src->lengthKnown_) {
        MakeWaveHeader(info.outFrames, header);
    } else {
        MakeOpenWaveHeader(header);
    }
    m.out.assign(header, header + kWaveHeaderSize);
    return src;
}

RecordingSource::~RecordingSource() = default;

uint64_t RecordingSource::Size() const { return kWaveHeaderSize + 2 * static_cast<uint64_t>(info_.outFrames); }

void RecordingSource::LengthFound() {
    info_.frames = impl_->framesIn;
    info_.outFrames = OutputFrames(info_.frames, info_.rate);
    lengthKnown_ = true;
}

bool RecordingSource::Refill() {
    if (lengthKnown_ && info_.outFrames - impl_->samplesMade <= 0) return true;
    return info_.passThrough ? RefillPassThrough() : RefillResampled();
}

bool RecordingSource::RefillPassThrough() {
    Impl& m = *impl_;
    const int64_t left = info_.outFrames - m.samplesMade;
    const int64_t want = std::min<int64_t>(left, kBlockFrames);
    m.shorts.resize(static_cast<size_t>(want));
    const int64_t got = m.ReadInput(want);
    if (got == 0) {
        m.Pad(left);
        return true;
    }
    unsigned char* p = Append(m.out, static_cast<size_t>(got));
    for (int64_t i = 0; i < got; ++i, p += 2) Put16(p, m.shorts[static_cast<size_t>(i)]);
    m.samplesMade += got;
    return true;
}

bool RecordingSource::RefillResampled() {
    Impl& m = *impl_;
    std::string* error = &report_->error;
    for (;;) {
        size_t made = 0;
        if (!m.inputDone && !m.NextBlock(made, error)) return false;
        if (m.inputDone && !lengthKnown_) LengthFound();
        if (m.inputDone && m.soxr != nullptr && !m.flushed && made == 0 && !m.Drain(made, error)) return false;
        const int64_t left = lengthKnown_ ? info_.outFrames - m.samplesMade : INT64_MAX;
        if (left <= 0) return true;
        if (made == 0 && m.inputDone && (m.soxr == nullptr || m.flushed)) {
            m.Pad(left);
            return true;
        }
        if (made == 0) continue;
        const size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(made), left));
        ToSamples16(m.resampled.data(), take, Append(m.out, take));
        m.samplesMade += static_cast<int64_t>(take);
        return true;
    }
}

void RecordingSource::DropBehind(uint64_t pos) {
    Impl& m = *impl_;
    const uint64_t keepFrom = pos > kKeepBehind ? pos - kKeepBehind : 0;
    if (keepFrom <= pos_) return;
    const size_t drop = static_cast<size_t>(std::min<uint64_t>(keepFrom - pos_, m.out.size() - m.head));
    m.head += drop;
    pos_ += drop;
    if (m.head >= m.out.size() / 2) {
        m.out.erase(m.out.begin(), m.out.begin() + static_cast<std::ptrdiff_t>(m.head));
        m.head = 0;
    }
}

long long RecordingSource::ReadAt(uint64_t pos, void* buf, size_t n) {
    Impl& m = *impl_;
    // The held bytes are a window of the stream starting at offset pos_:
    // the reader buffers ahead and may step back a little, never far.
    if (pos < pos_) {
        report_->error = "the recording stream cannot go back that far";
        return -1;
    }
    auto held = [&]() -> uint64_t { return m.out.size() - m.head; };
    // Where this read ends: at the stream's end, once that is known.
    auto end = [&]() {
        const uint64_t e = n > UINT64_MAX - pos ? UINT64_MAX : pos + n;
        return lengthKnown_ ? std::min<uint64_t>(Size(), e) : e;
    };
    if (n == 0 || pos >= end()) return 0;
    while (pos_ + held() < end()) {
        // Drop what lies well behind the request, then decode more.
        DropBehind(pos);
        const uint64_t before = held();
        if (!Refill()) return -1;
        if (held() == before) break;
    }
    if (pos < pos_) return -1;
    const uint64_t stop = std::min<uint64_t>(end(), pos_ + held());
    if (stop <= pos) return 0;
    const size_t k = static_cast<size_t>(stop - pos);
    std::memcpy(buf, m.out.data() + m.head + (pos - pos_), k);
    return static_cast<long long>(k);
}

}  // namespace qv::scan
