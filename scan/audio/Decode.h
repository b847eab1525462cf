// Decoding a recording of any supported format into the one stream the
// detector reads: mono, 22050 Hz, 16-bit, behind a synthesised wave header.
// Nothing is written to disk; the stream is produced as the detector reads it.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>

#include "model/DetectorFacts.h"
#include "platform/HostHooks.h"
#include "platform/HostIo.h"

namespace qv::scan {

inline constexpr int kDetectorRate = facts::kSampleRate;
inline constexpr uint64_t kWaveHeaderSize = 44;
// The detector listens at 4 to 5.5 kHz: a file must hold that band.
inline constexpr int kMinUsefulRate = static_cast<int>(2 * facts::kBandHighHz);

struct AudioInfo {
    // In the file's own rate: what its header announces, or what decoding
    // finds where the header can only estimate (MP3, a FLAC written to a
    // pipe), or what a wave file holds past a size its writer never fixed.
    // A stream opened without countFirst holds the header's estimate here
    // until it has reached its end (see RecordingSource::LengthKnown).
    int64_t frames = 0;
    int rate = 0;
    int channels = 0;
    int format = 0;          // libsndfile format word
    std::string formatName;  // e.g. "WAV 24-bit PCM"
    int64_t outFrames = 0;   // samples at 22050 Hz the detector will see
    // Mono 22050 Hz 16-bit (or 8-bit) PCM: passed on sample for sample.
    bool passThrough = false;
};

// Samples at 22050 Hz for `frames` input frames at `rate`, rounded to
// nearest: the exact length of the stream, however the resampler pads.
int64_t OutputFrames(int64_t frames, int rate);

// The canonical 44-byte header of a mono 22050 Hz 16-bit PCM wave file with
// `samples` samples. Past 4 GiB the RIFF size is 0xFFFFFFFF and the data
// size its low 32 bits: a size that wrapped, read as running to the end.
void MakeWaveHeader(int64_t samples, unsigned char out[kWaveHeaderSize]);

// Round to nearest, clip at full scale, no dither: x in [-1, 1) scale.
int16_t ToSample16(float x);
// ToSample16 over n samples, written as 16-bit little-endian bytes.
void ToSamples16(const float* in, size_t n, unsigned char* out);

struct SoundDecoder;

// A libsndfile handle for reading that reads its file through the host's
// file layer, so that any file name opens on any system; closed with the
// object. get() is null when the file is no audio libsndfile reads (its
// reason in sf_strerror(nullptr)).
class SoundFile {
public:
    SoundFile();
    ~SoundFile();
    SoundFile(SoundFile&&) noexcept;
    SoundFile& operator=(SoundFile&&) noexcept;
    static SoundFile Open(const std::string& path, SF_INFO& info);
    static SoundFile Open(std::shared_ptr<host::ReadOnlyFile> file, SF_INFO& info);
    SNDFILE* get() const;
    void reset();
    // Why the file was not given to libsndfile at all (RiffGuard.h); empty
    // when it was, and libsndfile's own words say why it did not open.
    const std::string& Refusal() const { return refusal_; }

private:
    std::shared_ptr<SoundDecoder> handle_;
    std::string refusal_;
};

struct SourceOptions {
    int channel = 0;  // 0: average all channels; k >= 1: channel k only
    // An MP3's header only estimates its length. The detector takes the
    // length from the stream's header before any audio (where its data ends,
    // and the scan its final time from it), so by default the length is
    // found before the stream starts: from the MP3's frame headers where
    // they vouch for it (see Mp3Length), otherwise by decoding the MP3 once
    // to count it. A reader that only reads on
    // until the stream ends (the review page) does without: the stream then
    // starts at once and its length is found at its end. (A FLAC written to
    // a pipe, which has no length at all, is always counted.)
    bool countFirst = true;
};

// What a stream has found reading its file so far: what was damaged and
// where, and why a read failed.
struct ReadReport {
    bool partial = false;       // some of the announced audio was not in the file
    double secondsRead = 0;     // audio actually decoded, at the file's rate
    double secondsMissing = 0;  // silence put in for audio the file could not give
    std::string reason;         // the first damage, short; empty when whole
    // Why a read of the stream failed (the detector only says "Error
    // reading file"); empty while none has.
    std::string error;
};

// The byte source of the detector's recording: header + 16-bit samples.
// Reads must come in rising order (skips are decoded and dropped). Damage in
// the file never fails a read: what cannot be decoded is silence, named in
// the report. ReadAt returns -1, with the report's error, only for a read
// that goes back too far or a resampler failure.
class RecordingSource : public host::ByteSource {
public:
    // Null, with the reason in *error, when the file is no audio the
    // detector can be given.
    static std::unique_ptr<RecordingSource> Open(const std::string& path, const SourceOptions& options,
                                                 std::string* error);
    ~RecordingSource() override;

    // Without countFirst, an estimate until LengthKnown().
    uint64_t Size() const override;
    long long ReadAt(uint64_t pos, void* buf, size_t n) override;

    const AudioInfo& Info() const { return info_; }
    // Always with countFirst; otherwise once the stream has reached its end.
    bool LengthKnown() const { return lengthKnown_; }
    const ReadReport& Report() const { return *report_; }
    // The same report for a caller that hands the stream on: the detector
    // owns the stream it reads and closes it when its run ends, and the scan
    // asks afterwards.
    std::shared_ptr<const ReadReport> SharedReport() const { return report_; }

private:
    RecordingSource() = default;
    // Appends the next block of 16-bit samples to the stream; false on an error.
    bool Refill();
    bool RefillPassThrough();
    bool RefillResampled();
    // The input ended: the stream's length is what was decoded.
    void LengthFound();
    // Drops what lies well behind a read at pos.
    void DropBehind(uint64_t pos);

    struct Impl;
    std::unique_ptr<Impl> impl_;
    AudioInfo info_;
    bool lengthKnown_ = true;
    std::shared_ptr<ReadReport> report_;
    uint64_t pos_ = 0;  // stream offset of the first byte still held
};

}  // namespace qv::scan
