// Helpers for tests that read or write files: byte-by-byte builders for RIFF
// and wave files, file read/write, and a scratch working directory.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/Portable.h"

namespace qv::test {

using Bytes = std::vector<uint8_t>;

inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline void AppendId(Bytes& b, const char* id) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(id[i]));
}
inline void AppendLE16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void AppendLE32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) Append(b, p);
    return b;
}

// A chunk: id, size, body, and a pad byte after an odd-sized body. `size`
// overrides the declared size (for malformed files); `pad` false leaves the
// pad byte out.
inline Bytes Chunk(const char* id, const Bytes& body, int64_t size = -1, bool pad = true) {
    Bytes b;
    AppendId(b, id);
    AppendLE32(b, size >= 0 ? static_cast<uint32_t>(size) : static_cast<uint32_t>(body.size()));
    Append(b, body);
    if (pad && (body.size() & 1u) != 0) b.push_back(0);
    return b;
}

// A RIFF chunk of the given form type holding `body` (concatenated chunks).
inline Bytes Riff(const char* form, const Bytes& body, int64_t size = -1) {
    Bytes inner;
    AppendId(inner, form);
    Append(inner, body);
    return Chunk("RIFF", inner, size >= 0 ? size : static_cast<int64_t>(inner.size()));
}

struct Format {
    uint32_t tag = 1;
    uint32_t channels = 1;
    uint32_t rate = 22050;
    uint32_t bits = 16;
    int64_t blockAlign = -1;  // -1: channels x bits / 8
};

// The 16 bytes of a PCM format chunk's body.
inline Bytes FmtBody(const Format& f) {
    const uint32_t align =
        f.blockAlign >= 0 ? static_cast<uint32_t>(f.blockAlign) : f.channels * (f.bits / 8);
    Bytes b;
    AppendLE16(b, f.tag);
    AppendLE16(b, f.channels);
    AppendLE32(b, f.rate);
    AppendLE32(b, f.rate * align);
    AppendLE16(b, align);
    AppendLE16(b, f.bits);
    return b;
}

inline Bytes Samples16(const std::vector<int16_t>& s) {
    Bytes b;
    for (int16_t v : s) AppendLE16(b, static_cast<uint16_t>(v));
    return b;
}

// A complete, well-formed wave file.
inline Bytes WaveFile(const Format& f, const Bytes& sampleBytes) {
    return Riff("WAVE", Concat({Chunk("fmt ", FmtBody(f)), Chunk("data", sampleBytes)}));
}

inline Bytes Wave16(const std::vector<int16_t>& samples, uint32_t channels = 1, uint32_t rate = 22050) {
    Format f;
    f.channels = channels;
    f.rate = rate;
    return WaveFile(f, Samples16(samples));
}

inline void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
    WriteFile(path, Bytes(text.begin(), text.end()));
}

inline Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const std::filesystem::path& path) {
    Bytes b = ReadFile(path);
    return std::string(b.begin(), b.end());
}

// A fresh directory under the system's temporary directory, made the working
// directory for the object's lifetime (the model's paths are relative to it),
// then removed with everything in it.
class ScratchCwd {
public:
    ScratchCwd() {
        dir_ = MakeTempDirectory("qv-io-");
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    ~ScratchCwd() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    ScratchCwd(const ScratchCwd&) = delete;
    ScratchCwd& operator=(const ScratchCwd&) = delete;

    const std::filesystem::path& Dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path old_;
};

}  // namespace qv::test
