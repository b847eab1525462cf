#include "blocks/io/ClipWriters.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

#include "block/Methods.h"
#include "block/Params.h"
#include "platform/HostFile.h"
#include "platform/HostSystem.h"
#include "platform/MatrixFile.h"
#include "platform/Riff.h"

namespace qv {

namespace {

// Sample frames and channels of a clip, checked against the window.
struct ClipShape {
    int64_t rows = 0;
    int64_t channels = 0;
    uint64_t Samples() const { return static_cast<uint64_t>(rows) * static_cast<uint64_t>(channels); }
};

// Null when rows a..b-1 of all channels lie inside the window, else the
// refusal text (no file is created then).
const char* CheckShape(const ClipAudio& audio, int32_t a, int32_t b, ClipShape& shape) {
    if (!audio.samples || audio.channels < 1 || audio.windowSize < 1) return kClipCreateError;
    if (a < 0 || b < a || b > audio.windowSize) return kClipCreateError;
    const int64_t ch = audio.channels;
    const int64_t w = audio.windowSize;
    if (b > a) {
        // The element read last in either layout.
        int64_t last = audio.channelMajor ? (b - 1) + (ch - 1) * w : (int64_t{b} - 1) * ch + ch - 1;
        if (last >= audio.count) return kClipCreateError;
    }
    shape.rows = int64_t{b} - a;
    shape.channels = ch;
    return nullptr;
}

double Sample(const ClipAudio& audio, int64_t r, int64_t c) {
    int64_t idx = audio.channelMajor ? r + c * audio.windowSize : r * audio.channels + c;
    return *audio.samples[idx];
}

// Calls f(value) for every sample of rows a..b-1: row order interleaves the
// channels, channel order gives all rows of one channel after the other.
template <class F>
void ForEachSample(const ClipAudio& audio, int32_t a, int32_t b, bool channelOrder, F&& f) {
    const int64_t ch = audio.channels;
    if (channelOrder) {
        for (int64_t c = 0; c < ch; ++c)
            for (int64_t r = a; r < b; ++r) f(Sample(audio, r, c));
    } else {
        for (int64_t r = a; r < b; ++r)
            for (int64_t c = 0; c < ch; ++c) f(Sample(audio, r, c));
    }
}

// Buffered byte output to a stdio file or a RIFF writer. After the first
// failure nothing more is written.
class ByteOut {
public:
    explicit ByteOut(std::FILE* f) : file_(f) {}
    explicit ByteOut(riff::Writer* w) : riff_(w) {}

    void Put(const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        if (n <= sizeof buf_ - used_) {
            // The common case, a sample or a word that fits.
            std::memcpy(buf_ + used_, p, n);
            used_ += n;
            return;
        }
        while (ok_ && n > 0) {
            if (used_ == sizeof buf_) Flush();
            size_t take = std::min(n, sizeof buf_ - used_);
            std::memcpy(buf_ + used_, p, take);
            used_ += take;
            p += take;
            n -= take;
        }
    }
    void Text(const char* s) { Put(s, std::strlen(s)); }
    void U16LE(uint16_t v) { Two(static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)); }
    void U16BE(uint16_t v) { Two(static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)); }
    void U32LE(uint32_t v) {
        U16LE(static_cast<uint16_t>(v));
        U16LE(static_cast<uint16_t>(v >> 16));
    }
    void U32BE(uint32_t v) {
        U16BE(static_cast<uint16_t>(v >> 16));
        U16BE(static_cast<uint16_t>(v));
    }
    void F64LE(double v) {
        uint64_t bits = std::bit_cast<uint64_t>(v);
        U32LE(static_cast<uint32_t>(bits));
        U32LE(static_cast<uint32_t>(bits >> 32));
    }
    void S16LE(double v) { U16LE(static_cast<uint16_t>(ClipSample16(v))); }
    void S16BE(double v) { U16BE(static_cast<uint16_t>(ClipSample16(v))); }

    // Hands the buffered bytes on; false once anything has failed.
    bool Flush() {
        if (ok_ && used_ > 0) {
            ok_ = file_ ? host::WriteSome(file_, buf_, used_) : riff_->Write(buf_, used_);
        }
        used_ = 0;
        return ok_;
    }
    bool Ok() const { return ok_; }

private:
    // Two bytes, as every 16-bit sample is: no call when they fit.
    void Two(uint8_t first, uint8_t second) {
        if (used_ + 2 > sizeof buf_) Flush();
        buf_[used_] = first;
        buf_[used_ + 1] = second;
        used_ += 2;
    }

    std::FILE* file_ = nullptr;
    riff::Writer* riff_ = nullptr;
    // A whole clip of a few seconds in one piece: stdio hands it on in one write.
    uint8_t buf_[65536];
    size_t used_ = 0;
    bool ok_ = true;
};

// Opens hostPath with a stdio mode, runs body(f), which says whether all
// went well, and closes; sets the error texts on failure.
template <class Body>
void WithStdioFile(BlockRecord* rec, const char* hostPath, const char* mode, Body&& body) {
    std::FILE* f = host::OpenStream(hostPath, mode);
    if (!f) {
        SetError(rec, kClipCreateError);
        return;
    }
    bool ok = body(f);
    if (std::fclose(f) != 0) ok = false;
    if (!ok) SetError(rec, kClipWriteError);
}

// WithStdioFile writing through a ByteOut: body(out), then the flush.
template <class Body>
void WithClipFile(BlockRecord* rec, const char* hostPath, const char* mode, Body&& body) {
    WithStdioFile(rec, hostPath, mode, [&](std::FILE* f) {
        ByteOut out(f);
        body(out);
        return out.Flush();
    });
}

// The raw sample formats: every sample of the clip in the given order,
// encoded by put(out, v).
template <class Put>
void WriteSampleClip(BlockRecord* rec, const char* hostPath, const ClipAudio& audio, int32_t a, int32_t b,
                     bool channelOrder, Put&& put) {
    ClipShape shape;
    if (Refused(rec, CheckShape(audio, a, b, shape))) return;
    WithClipFile(rec, hostPath, "wb", [&](ByteOut& out) {
        ForEachSample(audio, a, b, channelOrder, [&](double v) { put(out, v); });
    });
}

// The text formats: one line per row, each sample written by cell(out, v).
template <class Cell>
void WriteTextClip(BlockRecord* rec, const char* hostPath, const ClipAudio& audio, int32_t a, int32_t b,
                   Cell&& cell) {
    ClipShape shape;
    if (Refused(rec, CheckShape(audio, a, b, shape))) return;
    // Binary: the same bytes, "\n" line ends, on every system.
    WithClipFile(rec, hostPath, "wb", [&](ByteOut& out) {
        for (int64_t r = a; r < b && out.Ok(); ++r) {
            for (int64_t c = 0; c < shape.channels; ++c) cell(out, Sample(audio, r, c));
            out.Text("\n");
        }
    });
}

// Data bytes of a 16-bit clip, when the container's 32-bit size fields can
// hold them with `overhead` bytes on top.
bool DataBytes16(const ClipShape& shape, uint64_t overhead, uint32_t& bytes) {
    uint64_t d = shape.Samples() * 2;
    if (d + overhead > std::numeric_limits<uint32_t>::max()) return false;
    bytes = static_cast<uint32_t>(d);
    return true;
}

}  // namespace

int16_t ClipSample16(double v) {
    const double y = v * 32767.0 + 0.5;
    if (std::fabs(y) < 4503599627370496.0) {
        // Below 2^52 (NaN is not): floor as truncation stepped down where it
        // rose, exact, and no call into the math library per sample.
        int64_t t = static_cast<int64_t>(y);
        if (static_cast<double>(t) > y) --t;
        return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(t) & 0xFFFFu));
    }
    double x = std::floor(y);
    int64_t q;
    if (std::isnan(x)) {
        q = 0;
    } else if (x >= 9223372036854775808.0) {
        q = std::numeric_limits<int64_t>::max();
    } else if (x < -9223372036854775808.0) {
        q = std::numeric_limits<int64_t>::min();
    } else {
        q = static_cast<int64_t>(x);
    }
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(q) & 0xFFFFu));
}

void ToExtended80(double v, uint8_t out[10]) {
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    const uint32_t exp11 = static_cast<uint32_t>(bits >> 52) & 0x7FFu;
    uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
    uint32_t exp15 = 0;
    uint64_t mant = 0;
    if (exp11 == 0x7FF) {
        exp15 = 0x7FFF;
        mant = (uint64_t{1} << 63) | (frac << 11);
    } else if (exp11 != 0) {
        exp15 = exp11 + 15360;  // rebias 1023 -> 16383
        mant = (uint64_t{1} << 63) | (frac << 11);
    } else if (frac != 0) {
        // A subnormal double is a normal extended value: move its top bit to
        // the integer bit.
        int shift = std::countl_zero(frac) - 11;
        frac <<= shift;
        exp15 = static_cast<uint32_t>(15361 - shift);
        mant = frac << 11;
    }
    // Zero stays all zero apart from the sign.
    if (bits >> 63) exp15 |= 0x8000;
    out[0] = static_cast<uint8_t>(exp15 >> 8);
    out[1] = static_cast<uint8_t>(exp15);
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(mant >> (56 - 8 * i));
}

void WriteWaveClip(BlockRecord* rec, const char* hostPath, const ClipAudio& audio, int32_t a, int32_t b) {
    ClipShape shape;
    uint32_t dataBytes = 0;
    if (CheckShape(audio, a, b, shape) != nullptr || shape.channels > 32767 || !DataBytes16(shape, 36, dataBytes)) {
        SetError(rec, kClipCreateError);
        return;
    }
    riff::Writer w;
    if (!w.Create(hostPath)) {
        SetError(rec, kClipCreateError);
        return;
    }
    const uint16_t ch = static_cast<uint16_t>(shape.channels);
    const uint32_t rate = static_cast<uint32_t>(RoundToInt(audio.sampleRate));
    uint8_t fmt[16];
    auto put16 = [&](int at, uint32_t v) {
        fmt[at] = static_cast<uint8_t>(v);
        fmt[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&](int at, uint32_t v) {
        put16(at, v & 0xFFFFu);
        put16(at + 2, v >> 16);
    };
    put16(0, 1);  // PCM
    put16(2, ch);
    put32(4, rate);
    put32(8, uint32_t{ch} * 2u * rate);  // byte rate, modulo 2^32 like the field
    put16(12, uint32_t{ch} * 2u);
    put16(14, 16);

    bool ok = w.CreateRiff("WAVE", 36 + dataBytes) && w.CreateChunk("fmt ", 16) && w.Write(fmt, sizeof fmt) &&
              w.Ascend() && w.CreateChunk("data", dataBytes);
    if (ok) {
        ByteOut out(&w);
        ForEachSample(audio, a, b, false, [&](double v) { out.S16LE(v); });
        ok = out.Flush() && w.Ascend() && w.Ascend();
    }
    if (!w.Close()) ok = false;
    if (!ok) SetError(rec, kClipWriteError);
}

void WriteMacClip(BlockRecord* rec, const char* hostPath, const ClipAudio& audio, int32_t a, int32_t b) {
    WriteSampleClip(rec, hostPath, audio, a, b, true, [](ByteOut& out, double v) { out.S16BE(v); });
}

void WriteMatrixClip(BlockRecord* rec, const char* hostPath, const ClipAudio& audio, int32_t a,
                     int32_t b) {
    ClipShape shape;
    if (Refused(rec, CheckShape(audio, a, b, shape))) return;
    WithStdioFile(rec, hostPath, "wb", [&](std::FILE* f) {
        const int32_t n = static_cast<int32_t>(shape.rows);
        const int32_t ch = static_cast<int32_t>(shape.channels);
        bool ok = audio.channelMajor ? matrixfile::WriteHeader(f, n, ch, "soundData")
                                     : matrixfile::WriteHeader(f, ch, n, "soundData");
        double staged[512];
        size_t used = 0;
        ForEachSample(audio, a, b, audio.channelMajor, [&](double v) {
            if (!ok) return;
            staged[used++] = v;
            if (used == std::size(staged)) {
                ok = matrixfile::WriteDoubles(f, staged, used);
                used = 0;
            }
        });
        if (ok) ok = matrixfile::WriteDoubles(f, staged, used);
        if (ok) ok = matrixfile::WriteVariable(f, "fs", 1, 1, &audio.sampleRate);
        return ok;
    });
}

void WriteTextDoubleClip(BlockRecord* rec, const char* hostPath, const ClipAudio& audio, int32_t a,
                         int32_t b) {
    WriteTextClip(rec, hostPath, audio, a, b, [](ByteOut& out, double v) {
        char text[64];
        std::snprintf(text, sizeof text, "%.15e ", v);
        out.Text(text);
    });
}

void WriteTextIntClip(BlockRecord* rec, const char* hostPath, const ClipAudio& audio, int32_t a,
                      int32_t b) {
    WriteTextClip(rec, hostPath, audio, a, b, [](ByteOut& out, double v) {
        char text[16];
        std::snprintf(text, sizeof text, "%6d ", static_cast<int>(ClipSample16(v)));
        out.Text(text);
    });
}

void WriteDoubleClip(BlockRecord* rec, const char* hostPath, const ClipAudio& audio, int32_t a,
                     int32_t b) {
    WriteSampleClip(rec, hostPath, audio, a, b, audio.channelMajor, [](ByteOut& out, double v) { out.F64LE(v); });
}

void WriteBinClip(BlockRecord* rec, const char* hostPath, const ClipAudio& audio, int32_t a, int32_t b) {
    WriteSampleClip(rec, hostPath, audio, a, b, audio.channelMajor, [](ByteOut& out, double v) { out.S16LE(v); });
}

void WriteAiffClip(BlockRecord* rec, const char* hostPath, const ClipAudio& audio, int32_t a, int32_t b) {
    if (audio.channels > 2) {
        SetError(rec, kClipAiffChannelsError);
        return;
    }
    ClipShape shape;
    uint32_t dataBytes = 0;
    if (CheckShape(audio, a, b, shape) != nullptr || !DataBytes16(shape, 46, dataBytes)) {
        SetError(rec, kClipCreateError);
        return;
    }
    WithClipFile(rec, hostPath, "wb", [&](ByteOut& out) {
        uint8_t rate[10];
        ToExtended80(audio.sampleRate, rate);
        out.Text("FORM");
        out.U32BE(dataBytes + 46);
        out.Text("AIFF");
        out.Text("COMM");
        out.U32BE(18);
        out.U16BE(static_cast<uint16_t>(shape.channels));
        out.U32BE(static_cast<uint32_t>(shape.rows));
        out.U16BE(16);
        out.Put(rate, sizeof rate);
        out.Text("SSND");
        out.U32BE(dataBytes + 8);
        out.U32BE(0);  // offset
        out.U32BE(0);  // block size
        ForEachSample(audio, a, b, false, [&](double v) { out.S16BE(v); });
    });
}

ClipWriterFn ClipWriter(int32_t format) {
    static constexpr ClipWriterFn kWriters[] = {WriteWaveClip,   WriteMacClip,       WriteMatrixClip,
                                                WriteTextDoubleClip, WriteTextIntClip, WriteDoubleClip,
                                                WriteBinClip,    WriteAiffClip};
    if (format < 1 || format > 8) return nullptr;
    return kWriters[format - 1];
}

const char* ClipExtension(int32_t format) {
    static constexpr const char* kExtensions[] = {".wav", ".mac", ".vqx", ".txt",
                                                  ".txt", ".flt", ".bin", ".aif"};
    if (format < 1 || format > 8) return nullptr;
    return kExtensions[format - 1];
}

}  // namespace qv
