#include "scan/audio/Mp3Length.h"

#include <mpg123.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "scan/audio/ReadAhead.h"

namespace qv::scan {

namespace {

// The file as libsndfile hands it to the decoder: all of it, from byte 0
// (an ID3v2 tag in front is the decoder's to pass over).
ssize_t ReaderRead(void* user, void* buf, size_t n) {
    ReadAhead& r = *static_cast<ReadAhead*>(user);
    const uint64_t got = r.Read(buf, n);
    return r.Failed() ? -1 : static_cast<ssize_t>(got);
}

off_t ReaderSeek(void* user, off_t offset, int whence) {
    ReadAhead& r = *static_cast<ReadAhead*>(user);
    return r.Seek(offset, whence) ? static_cast<off_t>(r.Tell()) : -1;
}

struct Handle {
    mpg123_handle* mh = nullptr;
    ~Handle() {
        if (mh == nullptr) return;
        mpg123_close(mh);
        mpg123_delete(mh);
    }
};

// Every frame's header, one after the other to the end: true when the walk
// met nothing out of place. `end` is where the last whole frame ends.
bool WalkClean(mpg123_handle* mh, off_t& end) {
    int formats = 0;
    for (;;) {
        const int rc = mpg123_framebyframe_next(mh);
        if (rc == MPG123_DONE) break;
        if (rc == MPG123_NEW_FORMAT) {
            if (++formats > 1) return false;
            continue;
        }
        if (rc != MPG123_OK) return false;
        mpg123_frameinfo info{};
        const off_t at = mpg123_framepos(mh);
        if (at >= 0 && mpg123_info(mh, &info) == MPG123_OK) end = at + info.framesize;
    }
    long franken = 0;
    return mpg123_getstate(mh, MPG123_FRANKENSTEIN, &franken, nullptr) == MPG123_OK && franken == 0;
}

// Bytes of a frame's header, from its four bytes: 0 when they are none.
uint64_t FrameBytes(const unsigned char* h) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
    const int version = (h[1] >> 3) & 3;  // 0: MPEG 2.5, 2: MPEG 2, 3: MPEG 1
    const int layer = (h[1] >> 1) & 3;    // 1: III, 2: II, 3: I
    const int rateIndex = (h[2] >> 2) & 3;
    const int bitIndex = h[2] >> 4;
    if (version == 1 || layer == 0 || rateIndex == 3 || bitIndex == 0 || bitIndex == 15) return 0;
    static const int kBits[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static const int kRates[3] = {44100, 48000, 32000};
    const bool one = version == 3;
    const int rate = kRates[rateIndex] >> (one ? 0 : version == 2 ? 1 : 2);
    const uint64_t bits = static_cast<uint64_t>(kBits[one ? 0 : 1][3 - layer][bitIndex]) * 1000;
    const uint64_t pad = (h[2] >> 1) & 1;
    if (layer == 3) return (12 * bits / static_cast<uint64_t>(rate) + pad) * 4;  // layer I
    const uint64_t perFrame = layer == 1 && !one ? 72 : 144;
    return perFrame * bits / static_cast<uint64_t>(rate) + pad;
}

// After the last whole frame at `end`, a frame header whose frame the file
// does not hold. What follows the audio otherwise (a tag, junk) is not a cut.
bool CutInFrame(const host::ReadOnlyFile& file, off_t end) {
    if (end <= 0 || static_cast<uint64_t>(end) >= file.Size()) return false;
    unsigned char h[4] = {};
    const long long got = file.ReadAt(static_cast<uint64_t>(end), h, sizeof h);
    if (got < static_cast<long long>(sizeof h)) return got > 0 && h[0] == 0xFF;  // a header itself cut
    const uint64_t bytes = FrameBytes(h);
    return bytes > 0 && bytes > file.Size() - static_cast<uint64_t>(end);
}

}  // namespace

std::optional<int64_t> Mp3Length(const std::shared_ptr<host::ReadOnlyFile>& file, int64_t announced) {
    return WalkMp3(file, announced).length;
}

Mp3Walk WalkMp3(const std::shared_ptr<host::ReadOnlyFile>& file, int64_t announced) {
    Mp3Walk out;
    if (file == nullptr || announced < 0 || announced == INT64_MAX) return out;
    // Where the decoder counts in 32 bits (Windows), a file or a length
    // near that limit is left to decoding.
    constexpr bool kNarrow = sizeof(off_t) < 8;
    if (kNarrow && file->Size() > static_cast<uint64_t>(INT32_MAX)) return out;
    if (mpg123_init() != MPG123_OK) return out;
    Handle h;
    int err = 0;
    h.mh = mpg123_new(nullptr, &err);
    if (h.mh == nullptr) return out;
    ReadAhead reader(file.get(), 0, file->Size());
    if (mpg123_replace_reader_handle(h.mh, ReaderRead, ReaderSeek, nullptr) != MPG123_OK) return out;
    // libsndfile's settings, which decide the length: the encoder's delay
    // and padding taken off (gapless), no stream stitched on. Quiet, and
    // no resync: any header out of place ends the walk, and the count is
    // then left to decoding.
    mpg123_param(h.mh, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 1.0);
    mpg123_param(h.mh, MPG123_ADD_FLAGS,
                 MPG123_FORCE_FLOAT | MPG123_GAPLESS | MPG123_NO_FRANKENSTEIN | MPG123_QUIET | MPG123_NO_RESYNC,
                 1.0);
    if (mpg123_open_handle(h.mh, &reader) != MPG123_OK) return out;
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    if (mpg123_getformat(h.mh, &rate, &channels, &encoding) != MPG123_OK) return out;
    // A LAME tag gives the stream's frame count, and decoding trims the
    // encoder's delay and padding against it: when the frames fall short
    // of it the decoder trims the start only, and the scan gives up the
    // trim altogether. Its count must be borne out.
    long delay = -1;
    mpg123_getstate(h.mh, MPG123_ENC_DELAY, &delay, nullptr);
    const off_t taggedFrames = mpg123_framelength(h.mh);
    const off_t tagged = mpg123_length(h.mh);
    if (delay >= 0 && tagged >= 0) out.tagged = static_cast<int64_t>(tagged);
    off_t end = 0;
    const bool clean = WalkClean(h.mh, end);
    out.cutInFrame = CutInFrame(*file, end);
    if (!clean) return out;
    if (mpg123_scan(h.mh) != MPG123_OK) return out;
    const off_t scanned = mpg123_length(h.mh);
    if (scanned < 0 || (kNarrow && mpg123_framelength(h.mh) > INT32_MAX / 1152)) return out;
    if (delay >= 0 && (mpg123_framelength(h.mh) != taggedFrames || scanned != tagged)) return out;
    if (delay < 0) out.framed = static_cast<int64_t>(scanned);
    out.length = std::min<int64_t>(static_cast<int64_t>(scanned), announced);
    return out;
}

struct Mp3Frames::State {
    Handle h;
    ReadAhead reader;
    long rate = 0;
    int channels = 0;
    bool done = false;
};

std::unique_ptr<Mp3Frames> Mp3Frames::Open(const host::ReadOnlyFile* file) {
    if (file == nullptr || mpg123_init() != MPG123_OK) return nullptr;
    // Where the decoder counts in 32 bits (Windows), as in the walk.
    if (sizeof(off_t) < 8 && file->Size() > static_cast<uint64_t>(INT32_MAX)) return nullptr;
    std::unique_ptr<Mp3Frames> out(new Mp3Frames());
    out->state_ = std::make_unique<State>();
    State& s = *out->state_;
    int err = 0;
    s.h.mh = mpg123_new(nullptr, &err);
    if (s.h.mh == nullptr) return nullptr;
    s.reader = ReadAhead(file, 0, file->Size());
    if (mpg123_replace_reader_handle(s.h.mh, ReaderRead, ReaderSeek, nullptr) != MPG123_OK) return nullptr;
    // libsndfile's settings, as in the walk, but for its quiet: the same samples.
    mpg123_param(s.h.mh, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 1.0);
    mpg123_param(s.h.mh, MPG123_ADD_FLAGS,
                 MPG123_FORCE_FLOAT | MPG123_GAPLESS | MPG123_NO_FRANKENSTEIN | MPG123_QUIET, 1.0);
    if (mpg123_open_handle(s.h.mh, &s.reader) != MPG123_OK) return nullptr;
    int encoding = 0;
    if (mpg123_getformat(s.h.mh, &s.rate, &s.channels, &encoding) != MPG123_OK || s.channels < 1 ||
        encoding != MPG123_ENC_FLOAT_32) {
        return nullptr;
    }
    return out;
}

Mp3Frames::~Mp3Frames() = default;

int64_t Mp3Frames::Read(float* out, int64_t n) {
    State& s = *state_;
    const size_t frameBytes = sizeof(float) * static_cast<size_t>(s.channels);
    size_t want = static_cast<size_t>(std::max<int64_t>(n, 0)) * frameBytes;
    unsigned char* at = reinterpret_cast<unsigned char*>(out);
    size_t got = 0;
    // A read that gives nothing (a frame the gapless trim takes whole) is
    // taken again, but not for ever.
    for (int empty = 0; got < want && !s.done && error_.empty() && empty < 10000;) {
        size_t done = 0;
        const int rc = mpg123_read(s.h.mh, at + got, want - got, &done);
        got += done;
        empty = done == 0 ? empty + 1 : 0;
        if (rc == MPG123_DONE) {
            s.done = true;
        } else if (rc == MPG123_NEW_FORMAT) {
            // Another stream after the first, of another format: libsndfile
            // and the walk end there too.
            long rate = 0;
            int channels = 0;
            int encoding = 0;
            mpg123_getformat(s.h.mh, &rate, &channels, &encoding);
            s.done = rate != s.rate || channels != s.channels || encoding != MPG123_ENC_FLOAT_32;
        } else if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT) {
            error_ = mpg123_strerror(s.h.mh);
        }
    }
    // Whole frames only: a decoder gives whole frames, but be sure.
    return static_cast<int64_t>(got / frameBytes);
}

}  // namespace qv::scan
