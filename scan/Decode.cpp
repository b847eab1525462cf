/*
 * Presents a recording as a forward-moving byte stream of a mono 16-bit WAV at the detector's
 * rate, decoded piece by piece as it is read. Open checks the file, fixes the output length and
 * puts the finished header at the front of the buffer. ReadAt then serves byte ranges from a
 * sliding window and calls Refill whenever the window ends short of the request. Refill either
 * copies samples straight through or mixes, resamples and rounds them, and it cuts or pads the
 * result so that the stream matches the size announced before decoding began.
 */
#include "scan/Decode.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace qv::scan {

namespace {

// Frames asked of the decoder in one read; it also limits how much padding silence one Refill
// adds.
constexpr int kBlockFrames = 8192;
constexpr int kMinRate = 1000;
constexpr int kMaxRate = 768000;
// Bytes kept in the window behind the current request, so that a reader may step back this far
// without an error.
constexpr uint64_t kKeepBehind = 64 * 1024;

// One string shared by every source: a failing Refill or ReadAt overwrites it, and the next
// successful Open, including the one inside ProbeAudio, clears it. Failures of Open itself go only
// to its error argument.
std::string g_lastError;

void StoreLE16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void StoreLE32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Asks libsndfile for the container and the sample encoding separately, since its lookup takes one
// half of the format code at a time. A half it doesn't know is left out, so the result may be a
// single name or empty.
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

}  // namespace

// Converts a length to the detector's rate, rounding to the nearest sample by adding half the
// divisor first: 3 frames at 44100 Hz give (66150 + 22050) / 44100 = 2. Empty or invalid input
// gives 0. The header, Size and Refill all rely on this one number.
int64_t OutputFrames(int64_t frames, int rate) {
    if (frames <= 0 || rate <= 0) return 0;
    if (rate == kDetectorRate) return frames;
    // frames * 22050 stays far inside 64 bits for any real recording.
    const __int128 num = static_cast<__int128>(frames) * kDetectorRate + rate / 2;
    return static_cast<int64_t>(num / rate);
}

void MakeWaveHeader(int64_t samples, unsigned char out[kWaveHeaderSize]) {
    const uint64_t data = static_cast<uint64_t>(std::max<int64_t>(samples, 0)) * 2;
    // WAV sizes are 32-bit, and the RIFF size is the data size plus 36 header bytes. Capping the
    // data field at 2^32 - 1 - 36 keeps that sum from wrapping to a small number. Only the fields
    // saturate; the stream itself isn't shortened.
    const uint32_t dataField = data > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : static_cast<uint32_t>(data);
    std::memcpy(out, "RIFF", 4);
    StoreLE32(out + 4, dataField + 36);
    std::memcpy(out + 8, "WAVEfmt ", 8);
    StoreLE32(out + 16, 16);
    StoreLE16(out + 20, 1);  // PCM
    StoreLE16(out + 22, 1);  // mono
    StoreLE32(out + 24, kDetectorRate);
    StoreLE32(out + 28, kDetectorRate * 2);
    StoreLE16(out + 32, 2);
    StoreLE16(out + 34, 16);
    std::memcpy(out + 36, "data", 4);
    StoreLE32(out + 40, dataField);
}

// Rounds to the nearest step, halves upwards, and clamps before the cast, because converting an
// out-of-range double to int16_t is undefined. 0.5 gives 16384, while full-scale 1.0 would be
// 32768 and becomes 32767.
int16_t ToSample16(float x) {
    const double v = std::floor(static_cast<double>(x) * 32768.0 + 0.5);
    if (!(v == v)) return 0;  // NaN
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    return static_cast<int16_t>(v);
}

// Goes through the same Open as real reading, so a file passes here only if it meets the same
// checks, resampler setup included. No samples are decoded.
bool ProbeAudio(const std::string& path, AudioInfo& info, std::string& error) {
    auto src = RecordingSource::Open(path, SourceOptions{}, error);
    if (!src) return false;
    info = src->Info();
    return true;
}

// Decoder state and buffers of one source. Its destructor releases both library handles, so each
// early return in Open cleans up whatever had been created by then.
struct RecordingSource::Impl {
    SNDFILE* sf = nullptr;
    soxr_t soxr = nullptr;
    SourceOptions options;
    std::vector<float> interleaved;
    std::vector<float> mono;
    std::vector<float> resampled;
    std::vector<int16_t> shorts;  // pass-through reads
    std::vector<unsigned char> out;  // the stream from byte pos_ on: header, then 16-bit little-endian samples
    int64_t framesRead = 0;     // input frames
    // Counts what was appended, not what the reader has taken; once it reaches info_.outFrames the
    // stream is complete.
    int64_t samplesMade = 0;    // output samples put into `out` so far
    // inputDone means the file gave its last frame; flushed means the resampler has since returned
    // nothing more. With a resampler, padding may start only after both.
    bool inputDone = false;
    bool flushed = false;

    ~Impl() {
        if (soxr) soxr_delete(soxr);
        if (sf) sf_close(sf);
    }
};

std::unique_ptr<RecordingSource> RecordingSource::Open(const std::string& path, const SourceOptions& options,
                                                       std::string& error) {
    std::unique_ptr<RecordingSource> src(new RecordingSource());
    src->impl_ = std::make_unique<Impl>();
    Impl& m = *src->impl_;
    m.options = options;
    SF_INFO sfi{};
    m.sf = sf_open(path.c_str(), SFM_READ, &sfi);
    if (m.sf == nullptr) {
        error = std::string("cannot open as audio: ") + sf_strerror(nullptr);
        return nullptr;
    }
    AudioInfo& info = src->info_;
    info.frames = sfi.frames;
    info.rate = sfi.samplerate;
    info.channels = sfi.channels;
    info.format = sfi.format;
    info.formatName = FormatName(sfi.format);
    if (sfi.channels < 1) {
        error = "no audio channels";
        return nullptr;
    }
    if (sfi.samplerate < kMinRate || sfi.samplerate > kMaxRate) {
        error = "unsupported sample rate " + std::to_string(sfi.samplerate) + " Hz";
        return nullptr;
    }
    // Channels count from 1 here; 0 passes this test and makes Refill average all channels.
    if (options.channel > sfi.channels) {
        error = "no channel " + std::to_string(options.channel) + " (the file has " +
                std::to_string(sfi.channels) + ")";
        return nullptr;
    }
    if (sfi.frames < 0) {
        error = "unknown length";
        return nullptr;
    }
    const int sub = sfi.format & SF_FORMAT_SUBMASK;
    const bool narrowPcm = sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8;
    // Mono PCM of at most 16 bits at the detector's rate needs no arithmetic, so it is read as
    // shorts. Wider or floating-point samples take the float path even when rate and channel count
    // already fit.
    info.passThrough = sfi.channels == 1 && sfi.samplerate == kDetectorRate && narrowPcm;
    info.outFrames = OutputFrames(sfi.frames, sfi.samplerate);
    if (!info.passThrough) {
        // Integer samples come in scaled by 1/32768 for every width: the
        // float path then rounds them back without loss.
        sf_command(m.sf, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    }
    if (sfi.samplerate != kDetectorRate) {
        soxr_error_t e = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
        // Created for one channel, because Refill mixes down to mono before resampling.
        m.soxr = soxr_create(sfi.samplerate, kDetectorRate, 1, &e, &io, &q, &rt);
        if (m.soxr == nullptr || e != nullptr) {
            error = std::string("cannot resample: ") + (e ? e : "unknown error");
            return nullptr;
        }
    }
    MakeWaveHeader(info.outFrames, src->header_);
    // The header is simply the first bytes of the window, so ReadAt needs no special case for it.
    m.out.assign(src->header_, src->header_ + kWaveHeaderSize);
    g_lastError.clear();
    return src;
}

RecordingSource::~RecordingSource() = default;

// Known before anything is decoded; Refill makes it true by dropping surplus samples and padding a
// shortfall.
uint64_t RecordingSource::Size() const { return kWaveHeaderSize + 2 * static_cast<uint64_t>(info_.outFrames); }

// Appends at least one more sample to the window, or nothing if the stream is already complete;
// both return true. False means a read, resampling or early-end error, with the text left in
// error_ and g_lastError.
bool RecordingSource::Refill() {
    Impl& m = *impl_;
    const int64_t left = info_.outFrames - m.samplesMade;
    if (left <= 0) return true;

    // Goes through uint16_t so that negative samples split into plain bytes: -2 is 0xFFFE, stored
    // as FE FF.
    auto put = [&](int16_t s) {
        m.out.push_back(static_cast<unsigned char>(static_cast<uint16_t>(s)));
        m.out.push_back(static_cast<unsigned char>(static_cast<uint16_t>(s) >> 8));
    };
    auto fail = [&](std::string text) {
        error_ = std::move(text);
        g_lastError = error_;
        return false;
    };
    auto cut = [&]() {
        return fail("the recording ends early (cut or corrupt): " + std::to_string(m.framesRead) + " of " +
                    std::to_string(info_.frames) + " frames readable");
    };

    if (info_.passThrough) {
        const sf_count_t want = static_cast<sf_count_t>(std::min<int64_t>(left, kBlockFrames));
        m.shorts.resize(static_cast<size_t>(want));
        const sf_count_t got = sf_readf_short(m.sf, m.shorts.data(), want);
        if (got <= 0) {
            if (sf_error(m.sf) != SF_ERR_NO_ERROR) return fail(std::string("read error: ") + sf_strerror(m.sf));
            return cut();
        }
        m.framesRead += got;
        m.out.reserve(static_cast<size_t>(got) * 2);
        for (sf_count_t i = 0; i < got; ++i) put(m.shorts[static_cast<size_t>(i)]);
        m.samplesMade += got;
        return true;
    }

    const int ch = info_.channels;
    for (;;) {
        size_t made = 0;
        if (!m.inputDone) {
            m.interleaved.resize(static_cast<size_t>(kBlockFrames) * static_cast<size_t>(ch));
            const sf_count_t got = sf_readf_float(m.sf, m.interleaved.data(), kBlockFrames);
            // A short read counts as an error only if libsndfile reports one; otherwise its frames
            // are used and the next read finds the end.
            if (got < 0 || (got < kBlockFrames && sf_error(m.sf) != SF_ERR_NO_ERROR)) {
                return fail(std::string("read error: ") + sf_strerror(m.sf));
            }
            m.framesRead += got;
            if (got == 0) {
                // An end before the announced frame count is an error rather than silence, so a
                // damaged recording isn't taken for a quiet one.
                if (m.framesRead < info_.frames) return cut();
                m.inputDone = true;
            }
            m.mono.resize(static_cast<size_t>(got));
            for (sf_count_t f = 0; f < got; ++f) {
                const float* frame = m.interleaved.data() + static_cast<size_t>(f) * static_cast<size_t>(ch);
                float v;
                if (m.options.channel > 0) {
                    v = frame[m.options.channel - 1];
                } else if (ch == 1) {
                    v = frame[0];
                } else {
                    float sum = 0.0f;
                    for (int c = 0; c < ch; ++c) sum += frame[c];
                    v = sum / static_cast<float>(ch);
                }
                m.mono[static_cast<size_t>(f)] = v;
            }
            if (m.soxr == nullptr) {
                made = static_cast<size_t>(got);
                m.resampled.assign(m.mono.begin(), m.mono.end());
            } else if (got > 0) {
                const double ratio = static_cast<double>(kDetectorRate) / info_.rate;
                // Room for the block's share of output plus some spare, as the resampler may
                // release samples held from earlier blocks. At 48000 Hz, 8192 frames give 3763.2,
                // rounded up to 3764, plus 256.
                m.resampled.resize(static_cast<size_t>(std::ceil(static_cast<double>(got) * ratio)) + 256);
                size_t idone = 0;
                soxr_error_t e = soxr_process(m.soxr, m.mono.data(), static_cast<size_t>(got), &idone,
                                              m.resampled.data(), m.resampled.size(), &made);
                if (e) return fail(std::string("resampling failed: ") + e);
            }
        }
        // Draining can take several calls, each returning up to one buffer; the first empty result
        // sets flushed.
        if (m.inputDone && m.soxr != nullptr && !m.flushed && made == 0) {
            // Drain what the resampler still holds.
            m.resampled.resize(4096);
            soxr_error_t e = soxr_process(m.soxr, nullptr, 0, nullptr, m.resampled.data(), m.resampled.size(), &made);
            if (e) return fail(std::string("resampling failed: ") + e);
            if (made == 0) m.flushed = true;
        }
        if (made == 0 && m.inputDone && (m.soxr == nullptr || m.flushed)) {
            // Whatever the resampler's rounding, the stream has its announced
            // length: the last few samples are silence.
            const int64_t pad = std::min<int64_t>(left, kBlockFrames);
            for (int64_t i = 0; i < pad; ++i) put(0);
            m.samplesMade += pad;
            return true;
        }
        // A resampler may take in a block before it gives anything out, so this feeds it more
        // instead of reporting an empty success.
        if (made == 0) continue;
        // Samples beyond the announced length are dropped here.
        const size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(made), left));
        m.out.reserve(take * 2);
        for (size_t i = 0; i < take; ++i) put(ToSample16(m.resampled[i]));
        m.samplesMade += static_cast<int64_t>(take);
        return true;
    }
}

// Copies up to n bytes from pos and returns the count, 0 at or past the end, -1 on failure. A skip
// forward still decodes everything in between, as the window only grows at its end.
long long RecordingSource::ReadAt(uint64_t pos, void* buf, size_t n) {
    Impl& m = *impl_;
    // m.out is a window of the stream starting at offset pos_: the reader
    // buffers ahead and may step back a little, never far.
    if (pos < pos_) {
        error_ = "the recording stream cannot go back that far";
        g_lastError = error_;
        return -1;
    }
    const uint64_t size = Size();
    if (pos >= size || n == 0) return 0;
    const uint64_t want = std::min<uint64_t>(size, pos + n);
    while (pos_ + m.out.size() < want) {
        // Drop what lies well behind the request, then decode more.
        const uint64_t keepFrom = pos > kKeepBehind ? pos - kKeepBehind : 0;
        // For a request at 200000 the window may start at 134464. The drop is limited to what is
        // buffered, so after a long skip the loop empties the window and refills it repeatedly
        // until it reaches pos.
        if (keepFrom > pos_) {
            const size_t drop = static_cast<size_t>(std::min<uint64_t>(keepFrom - pos_, m.out.size()));
            m.out.erase(m.out.begin(), m.out.begin() + static_cast<std::ptrdiff_t>(drop));
            pos_ += drop;
        }
        const size_t before = m.out.size();
        // A decoding failure fails the whole request, even if its first bytes are already in the
        // window.
        if (!Refill()) return -1;
        // Refill succeeds without adding anything once all samples are made; without this test the
        // loop would never end.
        if (m.out.size() == before) break;
    }
    if (pos < pos_) return -1;
    const uint64_t end = std::min<uint64_t>(want, pos_ + m.out.size());
    if (end <= pos) return 0;
    const size_t k = static_cast<size_t>(end - pos);
    std::memcpy(buf, m.out.data() + (pos - pos_), k);
    return static_cast<long long>(k);
}

std::string LastSourceError() { return g_lastError; }

}  // namespace qv::scan
