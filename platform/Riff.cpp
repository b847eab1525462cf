#include "platform/Riff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/HostHooks.h"

namespace qv::riff {

namespace {

constexpr size_t kDefaultBuffer = 4096;
constexpr int kMaxDepth = 4;

uint32_t LoadLE32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void StoreLE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

// ---------------------------------------------------------------- Reader

Reader::~Reader() { Close(); }

bool Reader::Open(const char* hostPath) {
    Close();
    if (hostPath == nullptr || hostPath[0] == '\0') return false;
    if (host::IsMounted(hostPath)) return OpenSource(host::OpenMountedSource(hostPath));
    // Non-blocking open, so that a pipe cannot hang the open; it is refused
    // below anyway.
    int fd = ::open(hostPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        ::close(fd);
        return false;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return false;
    }
    std::FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr) {
        ::close(fd);
        return false;
    }
    if (std::setvbuf(f, nullptr, _IONBF, 0) != 0) {
        std::fclose(f);
        return false;
    }
    buffer_ = new (std::nothrow) char[kDefaultBuffer];
    if (buffer_ == nullptr) {
        std::fclose(f);
        return false;
    }
    file_ = f;
    bufCap_ = kDefaultBuffer;
    bufStart_ = 0;
    bufLen_ = 0;
    pos_ = 0;
    filePos_ = 0;
    size_ = static_cast<uint64_t>(st.st_size);
    return true;
}

bool Reader::OpenSource(std::unique_ptr<host::ByteSource> source) {
    if (source == nullptr) return false;
    buffer_ = new (std::nothrow) char[kDefaultBuffer];
    if (buffer_ == nullptr) return false;
    size_ = source->Size();
    source_ = std::move(source);
    bufCap_ = kDefaultBuffer;
    return true;
}

bool Reader::IsOpen() const { return file_ != nullptr || source_ != nullptr; }

void Reader::Close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    source_.reset();
    delete[] buffer_;
    buffer_ = nullptr;
    bufCap_ = 0;
    bufLen_ = 0;
    bufStart_ = 0;
    pos_ = 0;
    filePos_ = 0;
    size_ = 0;
}

uint64_t Reader::Position() const { return pos_; }

uint64_t Reader::FileSize() const { return size_; }

bool Reader::SetBuffer(size_t n) {
    if (!IsOpen() || n == 0) return false;
    char* b = new (std::nothrow) char[n];
    if (b == nullptr) return false;
    delete[] buffer_;
    buffer_ = b;
    bufCap_ = n;
    bufLen_ = 0;
    return true;
}

bool Reader::RawRead(char* dst, size_t n, size_t& got) {
    got = 0;
    if (source_ != nullptr) {
        const long long k = source_->ReadAt(pos_, dst, n);
        if (k < 0 || static_cast<unsigned long long>(k) > n) return false;
        got = static_cast<size_t>(k);
        return true;
    }
    if (filePos_ != pos_) {
        if (pos_ > static_cast<uint64_t>(INT64_MAX) ||
            ::fseeko(file_, static_cast<off_t>(pos_), SEEK_SET) != 0) {
            return false;
        }
        filePos_ = pos_;
    }
    got = std::fread(dst, 1, n, file_);
    filePos_ += got;
    if (got < n) {
        if (std::ferror(file_)) {
            std::clearerr(file_);
            return false;
        }
        // End of file: clear it so that a later read tries again.
        std::clearerr(file_);
    }
    return true;
}

long long Reader::Read(void* buf, size_t n) {
    if (!IsOpen()) return -1;
    char* out = static_cast<char*>(buf);
    size_t done = 0;
    while (done < n) {
        if (bufLen_ > 0 && pos_ >= bufStart_ && pos_ - bufStart_ < bufLen_) {
            size_t off = static_cast<size_t>(pos_ - bufStart_);
            size_t k = std::min(bufLen_ - off, n - done);
            std::memcpy(out + done, buffer_ + off, k);
            done += k;
            pos_ += k;
            continue;
        }
        size_t want = n - done;
        size_t got = 0;
        if (want >= bufCap_) {
            if (!RawRead(out + done, want, got)) return -1;
            done += got;
            pos_ += got;
            if (got < want) break;
        } else {
            bufLen_ = 0;
            if (!RawRead(buffer_, bufCap_, got)) return -1;
            bufStart_ = pos_;
            bufLen_ = got;
            if (got == 0) break;
        }
    }
    return static_cast<long long>(done);
}

bool Reader::Search(const char id[4], const char* formType, uint64_t limit, Chunk& out) {
    if (!IsOpen()) return false;
    limit = std::min(limit, size_);
    while (pos_ <= limit && limit - pos_ >= 8) {
        const uint64_t at = pos_;
        unsigned char header[8];
        if (Read(header, 8) != 8) return false;
        const uint32_t size = LoadLE32(header + 4);
        const uint64_t data = at + 8;
        const uint64_t dataEnd = data + size;  // cannot wrap: 64 bits
        const uint64_t padded = dataEnd + (size & 1u);
        if (std::memcmp(header, id, 4) == 0) {
            bool match = true;
            char form[4] = {0, 0, 0, 0};
            if (formType != nullptr) {
                match = size >= 4 && limit - data >= 4 && Read(form, 4) == 4 &&
                        std::memcmp(form, formType, 4) == 0;
            }
            if (match) {
                std::memcpy(out.id, header, 4);
                out.size = size;
                std::memcpy(out.formType, form, 4);
                out.dataOffset = data;
                out.dataEnd = std::min(dataEnd, limit);
                out.end = std::min(padded, limit);
                pos_ = formType != nullptr ? data + 4 : data;
                return true;
            }
        }
        // Only a chunk that ends inside the limit can be stepped over.
        if (padded > limit) return false;
        pos_ = padded;
    }
    return false;
}

bool Reader::FindRiff(const char formType[4], Chunk& out) {
    return Search("RIFF", formType, size_, out);
}

bool Reader::FindChunk(const char id[4], const Chunk* parent, Chunk& out) {
    return Search(id, nullptr, parent != nullptr ? parent->dataEnd : size_, out);
}

bool Reader::Ascend(const Chunk& chunk) {
    if (!IsOpen() || chunk.end < chunk.dataOffset || chunk.end > size_) return false;
    pos_ = chunk.end;
    return true;
}

// ---------------------------------------------------------------- Writer

Writer::~Writer() {
    if (file_ != nullptr) std::fclose(file_);
}

bool Writer::Create(const char* hostPath) {
    if (file_ != nullptr) Close();
    file_ = nullptr;
    pos_ = 0;
    depth_ = 0;
    failed_ = false;
    if (hostPath == nullptr || hostPath[0] == '\0') return false;
    file_ = std::fopen(hostPath, "wb");
    return file_ != nullptr;
}

bool Writer::Put(const void* data, size_t n) {
    if (file_ == nullptr || failed_) return false;
    if (n > 0 && std::fwrite(data, 1, n, file_) != n) {
        failed_ = true;
        return false;
    }
    pos_ += n;
    return true;
}

bool Writer::Begin(const char id[4], const char* formType, uint32_t size) {
    if (file_ == nullptr || failed_ || depth_ >= kMaxDepth) return false;
    unsigned char header[12];
    std::memcpy(header, id, 4);
    StoreLE32(header + 4, size);
    size_t n = 8;
    if (formType != nullptr) {
        std::memcpy(header + 8, formType, 4);
        n = 12;
    }
    const uint64_t at = pos_;
    if (!Put(header, n)) return false;
    stack_[depth_++] = Open{at + 4, at + 8, size};
    return true;
}

bool Writer::CreateRiff(const char formType[4], uint32_t size) { return Begin("RIFF", formType, size); }

bool Writer::CreateChunk(const char id[4], uint32_t size) { return Begin(id, nullptr, size); }

bool Writer::Write(const void* data, size_t n) {
    if (n > 0 && data == nullptr) return false;
    return Put(data, n);
}

bool Writer::Ascend() {
    if (file_ == nullptr || failed_ || depth_ == 0) return false;
    const Open& top = stack_[depth_ - 1];
    const uint64_t written = pos_ - top.dataOffset;
    if (written > UINT32_MAX) {
        failed_ = true;
        return false;
    }
    if ((written & 1u) != 0) {
        const unsigned char pad = 0;
        if (!Put(&pad, 1)) return false;
    }
    if (written != top.declared) {
        unsigned char field[4];
        StoreLE32(field, static_cast<uint32_t>(written));
        if (::fseeko(file_, static_cast<off_t>(top.sizeFieldOffset), SEEK_SET) != 0 ||
            std::fwrite(field, 1, 4, file_) != 4 ||
            ::fseeko(file_, static_cast<off_t>(pos_), SEEK_SET) != 0) {
            failed_ = true;
            return false;
        }
    }
    --depth_;
    return true;
}

bool Writer::Close() {
    if (file_ == nullptr) return false;
    bool ok = !failed_;
    if (std::fflush(file_) != 0) ok = false;
    if (std::fclose(file_) != 0) ok = false;
    file_ = nullptr;
    depth_ = 0;
    failed_ = false;
    return ok;
}

}  // namespace qv::riff
