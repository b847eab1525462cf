// A small RIFF chunk layer: enough to find and read the chunks of a wave
// recording and to write a wave file chunk by chunk. Every size read from a
// file is checked against the file and the enclosing chunk. Recordings past
// 4 GiB are read as RF64 (or BW64): a "ds64" chunk first in the form holds
// the 64-bit sizes that the 32-bit fields, left at 0xFFFFFFFF, cannot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "platform/HostHooks.h"

namespace qv::riff {

// What is needed to leave a chunk again.
struct Chunk {
    char id[4] = {0, 0, 0, 0};
    uint64_t size = 0;             // data size as declared (by ds64 for RF64)
    bool wide = false;             // size is a 64-bit one from ds64
    char formType[4] = {0, 0, 0, 0};  // RIFF and LIST chunks only
    uint64_t dataOffset = 0;       // file offset of the chunk's data
    // Where the chunk's bytes really stop: its declared data end and its
    // padded end, each cut back to the end of the parent chunk or of the
    // file when the declared size runs past them (a recording whose writer
    // stopped before it fixed its sizes).
    uint64_t dataEnd = 0;
    uint64_t end = 0;
};

class Reader {
public:
    Reader() = default;
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Opens a regular file for reading; anything else (a directory, a
    // device, a pipe) is refused. A source mounted at hostPath (see
    // platform/HostHooks.h) is opened instead of the file.
    bool Open(const char* hostPath);
    bool OpenSource(std::unique_ptr<host::ByteSource> source);
    bool IsOpen() const;
    void Close();

    // From the current position, among the top-level chunks of the file,
    // find the RIFF (or RF64, BW64) chunk whose form type is formType; on
    // success the position is the first byte after the form type (RF64
    // needs its ds64 chunk right there). A RIFF size of 0 or
    // 0xFFFFFFFF (never fixed by its writer), or one that falls 4 GiB or
    // more short of the file (wrapped past 32 bits), runs to the end of the
    // file.
    bool FindRiff(const char formType[4], Chunk& out);
    // From the current position, within parent (within the file when parent
    // is null), find the chunk with the given id; on success the position is
    // the first byte of its data. A chunk whose size runs past the parent or
    // the file hides whatever would follow it: the search ends there.
    bool FindChunk(const char id[4], const Chunk* parent, Chunk& out);
    // Move to the first byte after the chunk's data, padded to even length
    // (chunk.end: never past the end of the file).
    bool Ascend(const Chunk& chunk);
    // For the last chunk of a file whose writer never fixed its size (0, a
    // stale value, 0xFFFFFFFF) or wrapped it past 32 bits: when the file
    // holds more than the chunk declares and nothing that looks like a
    // chunk follows it, the chunk runs to the end of the file. A chunk that
    // claims the rest of the file or more ends at the end of the file, even
    // past a parent that says it ends sooner. Keeps the position.
    void ReachToEnd(Chunk& chunk);
    // Read up to n bytes from the current position; returns the count read,
    // or -1 on a read error (end of file is not an error).
    long long Read(void* buf, size_t n);
    // Use an input buffer of exactly n bytes (n > 0). A read of at least n
    // bytes goes straight into the caller's memory.
    bool SetBuffer(size_t n);
    size_t BufferSize() const { return bufCap_; }

    uint64_t Position() const;
    uint64_t FileSize() const;

private:
    bool Search(const char id[4], const char* formType, uint64_t limit, Chunk& out);
    bool RawRead(char* dst, size_t n, size_t& got);
    bool ReadDs64(uint64_t at, uint64_t limit, uint64_t& riffSize);
    bool WideSize(const char id[4], uint64_t& size) const;
    bool ChunkFollows(uint64_t at);

    struct WideEntry {
        char id[4];
        uint64_t size;
    };

    std::FILE* file_ = nullptr;  // unbuffered: buffer_ is the only buffer
    std::unique_ptr<host::ByteSource> source_;  // instead of file_
    char* buffer_ = nullptr;
    size_t bufCap_ = 0;
    uint64_t bufStart_ = 0;  // file offset of buffer_[0]
    size_t bufLen_ = 0;      // valid bytes in buffer_
    uint64_t pos_ = 0;       // logical position
    uint64_t filePos_ = 0;   // position of the underlying stream
    uint64_t size_ = 0;
    // The ds64 sizes of the RF64 form found last.
    bool rf64_ = false;
    uint64_t ds64Data_ = 0;
    WideEntry table_[8] = {};
    int tableCount_ = 0;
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
    // Close the file; false when flushing or closing fails, or when any
    // earlier operation on this file failed. After the first failure every
    // operation but Close fails without writing.
    bool Close();

private:
    struct Open {
        uint64_t sizeFieldOffset = 0;
        uint64_t dataOffset = 0;
        uint32_t declared = 0;
    };
    bool Begin(const char id[4], const char* formType, uint32_t size);
    bool Put(const void* data, size_t n);

    std::FILE* file_ = nullptr;
    uint64_t pos_ = 0;
    Open stack_[4];
    int depth_ = 0;
    bool failed_ = false;
};

}  // namespace qv::riff
