// A small RIFF chunk layer: enough to find and read the chunks of a wave
// recording and to write a wave file chunk by chunk. Every size read from a
// file is checked against the file and the enclosing chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qv::riff {

// What is needed to leave a chunk again.
struct Chunk {
    char id[4] = {0, 0, 0, 0};
    uint32_t size = 0;             // data size as declared by the chunk
    char formType[4] = {0, 0, 0, 0};  // RIFF and LIST chunks only
    uint64_t dataOffset = 0;       // file offset of the chunk's data
};

class Reader {
public:
    Reader() = default;
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool Open(const char* hostPath);
    bool IsOpen() const;
    void Close();

    // From the current position (inside parent, or anywhere in the file when
    // parent is null), find the RIFF chunk whose form type is formType; on
    // success the position is the first byte after the form type.
    bool FindRiff(const char formType[4], Chunk& out);
    // From the current position, within parent, find the chunk with the given
    // id; on success the position is the first byte of its data.
    bool FindChunk(const char id[4], const Chunk* parent, Chunk& out);
    // Move to the first byte after the chunk's data, padded to even length.
    bool Ascend(const Chunk& chunk);
    // Read up to n bytes from the current position; returns the count read,
    // or -1 on a read error (end of file is not an error).
    long long Read(void* buf, size_t n);
    // Use an input buffer of exactly n bytes.
    bool SetBuffer(size_t n);

    uint64_t Position() const;
    uint64_t FileSize() const;

private:
    std::FILE* file_ = nullptr;
    char* buffer_ = nullptr;
    uint64_t pos_ = 0;
    uint64_t size_ = 0;
};

class Writer {
public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool Create(const char* hostPath);
    // Open a RIFF chunk with a form type, or a plain chunk, declaring size;
    // chunks nest up to a small fixed depth.
    bool CreateRiff(const char formType[4], uint32_t size);
    bool CreateChunk(const char id[4], uint32_t size);
    bool Write(const void* data, size_t n);
    // Leave the innermost open chunk: pad to even length and, when the data
    // written differs from the declared size, patch the size field.
    bool Ascend();
    // Close the file; false when flushing or closing fails.
    bool Close();

private:
    struct Open {
        uint64_t sizeFieldOffset = 0;
        uint64_t dataOffset = 0;
        uint32_t declared = 0;
    };
    std::FILE* file_ = nullptr;
    uint64_t pos_ = 0;
    Open stack_[4];
    int depth_ = 0;
};

}  // namespace qv::riff
