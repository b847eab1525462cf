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
    int64_t frames = 0;
    int rate = 0;
    int channels = 0;
    int format = 0;          // libsndfile format word
    std::string formatName;  // e.g. "WAV 24-bit PCM"
    int64_t outFrames = 0;   // samples at 22050 Hz the detector will see
    // Mono 22050 Hz 16-bit (or 8-bit) PCM: passed on sample for sample.
    bool passThrough = false;
};

// What the file holds; false with a reason when it cannot be opened as audio.
bool ProbeAudio(const std::string& path, AudioInfo& info, std::string* error);

// Samples at 22050 Hz for `frames` input frames at `rate`, rounded to
// nearest: the exact length of the stream, however the resampler pads.
int64_t OutputFrames(int64_t frames, int rate);

// The canonical 44-byte header of a mono 22050 Hz 16-bit PCM wave file with
// `samples` samples (data sizes saturate at the 32-bit limit).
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

private:
    std::shared_ptr<SoundDecoder> handle_;
};

struct SourceOptions {
    int channel = 0;  // 0: average all channels; k >= 1: channel k only
};

// The byte source of the detector's recording: header + 16-bit samples.
// Reads must come in rising order (skips are decoded and dropped). Damage in
// the file never fails a read: what cannot be decoded is silence (see
// LastReadReport). ReadAt returns -1, with its text in LastError(), only for
// a read that goes back too far or a resampler failure.
class RecordingSource : public host::ByteSource {
public:
    static std::unique_ptr<RecordingSource> Open(const std::string& path, const SourceOptions& options,
                                                 std::string* error);
    ~RecordingSource() override;

    uint64_t Size() const override;
    long long ReadAt(uint64_t pos, void* buf, size_t n) override;

    const AudioInfo& Info() const { return info_; }
    const std::string& LastError() const { return error_; }

private:
    RecordingSource() = default;
    // Appends the next block of 16-bit samples to the stream; false on an error.
    bool Refill();

    struct Impl;
    std::unique_ptr<Impl> impl_;
    AudioInfo info_;
    std::string error_;
    unsigned char header_[kWaveHeaderSize] = {};
    uint64_t pos_ = 0;  // stream offset of the first byte still held
};

// The last error text of the most recently opened source in this process
// (the detector only says "Error reading file").
std::string LastSourceError();

// How the most recently opened source in this process has read its file so
// far: the source belongs to the detector while it runs, so the scan asks
// here afterwards.
struct ReadReport {
    bool partial = false;       // some of the announced audio was not in the file
    double secondsRead = 0;     // audio actually decoded, at the file's rate
    double secondsMissing = 0;  // silence put in for audio the file could not give
    std::string reason;         // the first damage, short; empty when whole
};
ReadReport LastReadReport();

}  // namespace qv::scan
