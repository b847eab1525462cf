#include "scan/audio/Mp3Length.h"

#include <mpg123.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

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
// met nothing out of place.
bool WalkClean(mpg123_handle* mh) {
    int formats = 0;
    for (;;) {
        const int rc = mpg123_framebyframe_next(mh);
        if (rc == MPG123_DONE) break;
        if (rc == MPG123_NEW_FORMAT) {
            if (++formats > 1) return false;
            continue;
        }
        if (rc != MPG123_OK) return false;
    }
    long franken = 0;
    return mpg123_getstate(mh, MPG123_FRANKENSTEIN, &franken, nullptr) == MPG123_OK && franken == 0;
}

}  // namespace

std::optional<int64_t> Mp3Length(const std::shared_ptr<host::ReadOnlyFile>& file, int64_t announced) {
    if (file == nullptr || announced < 0 || announced == INT64_MAX) return std::nullopt;
    // Where the decoder counts in 32 bits (Windows), a file or a length
    // near that limit is left to decoding.
    constexpr bool kNarrow = sizeof(off_t) < 8;
    if (kNarrow && file->Size() > static_cast<uint64_t>(INT32_MAX)) return std::nullopt;
    if (mpg123_init() != MPG123_OK) return std::nullopt;
    Handle h;
    int err = 0;
    h.mh = mpg123_new(nullptr, &err);
    if (h.mh == nullptr) return std::nullopt;
    ReadAhead reader(file.get(), 0, file->Size());
    if (mpg123_replace_reader_handle(h.mh, ReaderRead, ReaderSeek, nullptr) != MPG123_OK) return std::nullopt;
    // libsndfile's settings, which decide the length: the encoder's delay
    // and padding taken off (gapless), no stream stitched on. Quiet, and
    // no resync: any header out of place ends the walk, and the count is
    // then left to decoding.
    mpg123_param(h.mh, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 1.0);
    mpg123_param(h.mh, MPG123_ADD_FLAGS,
                 MPG123_FORCE_FLOAT | MPG123_GAPLESS | MPG123_NO_FRANKENSTEIN | MPG123_QUIET | MPG123_NO_RESYNC,
                 1.0);
    if (mpg123_open_handle(h.mh, &reader) != MPG123_OK) return std::nullopt;
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    if (mpg123_getformat(h.mh, &rate, &channels, &encoding) != MPG123_OK) return std::nullopt;
    // A LAME tag gives the stream's frame count, and decoding trims the
    // encoder's delay and padding against it: when the frames fall short
    // of it the decoder trims the start only, and the scan gives up the
    // trim altogether. Its count must be borne out.
    long delay = -1;
    mpg123_getstate(h.mh, MPG123_ENC_DELAY, &delay, nullptr);
    const off_t taggedFrames = mpg123_framelength(h.mh);
    const off_t tagged = mpg123_length(h.mh);
    if (!WalkClean(h.mh)) return std::nullopt;
    if (mpg123_scan(h.mh) != MPG123_OK) return std::nullopt;
    const off_t scanned = mpg123_length(h.mh);
    if (scanned < 0 || (kNarrow && mpg123_framelength(h.mh) > INT32_MAX / 1152)) return std::nullopt;
    if (delay >= 0 && (mpg123_framelength(h.mh) != taggedFrames || scanned != tagged)) return std::nullopt;
    return std::min<int64_t>(static_cast<int64_t>(scanned), announced);
}

}  // namespace qv::scan
