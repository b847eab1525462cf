/*
 * Finds chunks in RIFF, RF64 and BW64 files and writes plain RIFF ones. The Reader takes its bytes
 * from a stdio file or a mounted source through one buffer, and pos_ is the logical position that
 * searches and jumps move. The outer form has to be found first, because that search sets rf64_
 * and the size table which later chunk searches consult. The Writer keeps a stack of open chunks;
 * Ascend closes the innermost, pads it and corrects its size field, so every chunk needs its
 * Ascend before Close.
 */
#include "platform/Riff.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "platform/HostFile.h"
#include "platform/HostHooks.h"
#include "platform/HostSystem.h"

namespace qv::riff {

namespace {

constexpr size_t kDefaultBuffer = 4096;
constexpr int kMaxDepth = 4;

uint32_t LoadLE32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t LoadLE64(const unsigned char* p) {
    return static_cast<uint64_t>(LoadLE32(p)) | (static_cast<uint64_t>(LoadLE32(p + 4)) << 32);
}

// Sticks at the maximum, so that a huge 64-bit size gives an end past the file instead of wrapping
// to a small offset that seems to fit.
uint64_t SatAdd(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

constexpr uint64_t k4GiB = uint64_t{1} << 32;
constexpr uint32_t kUnset = 0xFFFFFFFFu;

bool IdIs(const unsigned char* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

// The forms whose sizes past 4 GiB live in a ds64 chunk.
bool IsWideForm(const unsigned char* id) { return IdIs(id, "RF64") || IdIs(id, "BW64"); }

// Four printable ASCII characters, as every chunk id is.
bool PlausibleId(const unsigned char* id) {
    for (int i = 0; i < 4; ++i) {
        if (id[i] < 0x20 || id[i] > 0x7E) return false;
    }
    return true;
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
    uint64_t fileSize = 0;
    std::FILE* f = host::OpenRegularFile(hostPath, fileSize);
    if (f == nullptr) return false;
    // The Reader buffers for itself, so stdio's buffer is turned off, which must happen before the
    // first read.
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
    size_ = fileSize;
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
    rf64_ = false;
    tableCount_ = 0;
}

uint64_t Reader::Position() const { return pos_; }

uint64_t Reader::FileSize() const { return size_; }

bool Reader::SetBuffer(size_t n) {
    if (!IsOpen() || n == 0) return false;
    // The new buffer is obtained before the old one goes, so a failure leaves the Reader as it
    // was. The buffered bytes are dropped, and the next Read fills again from pos_.
    char* b = new (std::nothrow) char[n];
    if (b == nullptr) return false;
    delete[] buffer_;
    buffer_ = b;
    bufCap_ = n;
    bufLen_ = 0;
    return true;
}

// Reads at pos_ but leaves it to the caller to advance. True with got below n is a short read,
// such as at the end of the file; false is an error.
bool Reader::RawRead(char* dst, size_t n, size_t& got) {
    got = 0;
    if (source_ != nullptr) {
        const long long k = source_->ReadAt(pos_, dst, n);
        if (k < 0 || static_cast<unsigned long long>(k) > n) return false;
        got = static_cast<size_t>(k);
        return true;
    }
    if (filePos_ != pos_) {
        if (!host::SeekStream(file_, pos_)) return false;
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

// Alternates between copying from the buffer and refilling it. With 4096 bytes buffered from
// offset 0 and pos_ at 8, a read of 5000 copies 4088, refills at 4096 and copies the other 912. An
// error returns -1 even after some bytes were copied, and pos_ keeps that advance.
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
            // Marked empty first, because a failed read may already have overwritten part of the
            // old bytes.
            bufLen_ = 0;
            if (!RawRead(buffer_, bufCap_, got)) return -1;
            bufStart_ = pos_;
            bufLen_ = got;
            if (got == 0) break;
        }
    }
    return static_cast<long long>(done);
}

// Walks sibling chunks from pos_ to limit. A null formType looks for an ordinary chunk; otherwise
// the search is for an outer form, where RF64 and BW64 are accepted besides id. Success leaves
// pos_ at the chunk's data, or just after the form type; failure leaves it where the walk stopped.
bool Reader::Search(const char id[4], const char* formType, uint64_t limit, Chunk& out) {
    if (!IsOpen()) return false;
    limit = std::min(limit, size_);
    const bool top = formType != nullptr;
    while (pos_ <= limit && limit - pos_ >= 8) {
        const uint64_t at = pos_;
        unsigned char header[8];
        if (Read(header, 8) != 8) return false;
        const uint32_t field = LoadLE32(header + 4);
        uint64_t size = field;
        bool wide = !top && rf64_ && field == kUnset && WideSize(reinterpret_cast<const char*>(header), size);
        const uint64_t data = at + 8;
        const bool wideForm = top && IsWideForm(header);
        if (std::memcmp(header, id, 4) == 0 || wideForm) {
            bool match = true;
            char form[4] = {0, 0, 0, 0};
            if (top) {
                match = limit - data >= 4 && Read(form, 4) == 4 && std::memcmp(form, formType, 4) == 0;
                if (match && wideForm) {
                    // RF64 without its ds64 chunk first cannot be read.
                    uint64_t riffSize = 0;
                    if (!ReadDs64(data + 4, limit, riffSize)) return false;
                    if (field == kUnset) {
                        size = riffSize;
                        wide = true;
                    }
                    // Never fixed by its writer.
                    if (size == 0) size = limit - data;
                } else if (match) {
                    rf64_ = false;
                    tableCount_ = 0;
                    const uint64_t declaredEnd = data + size + (size & 1u);
                    // A 32-bit size that overflowed is short by a multiple of 4 GiB. With 5 GiB
                    // after the header and a field that says 1 GiB, 4 GiB remain past the declared
                    // end, so the form is taken to run to the limit.
                    const bool wrapped = limit > declaredEnd && limit - declaredEnd >= k4GiB;
                    if (field == 0 || field == kUnset || wrapped) size = limit - data;
                }
                match = match && size >= 4;
            }
            if (match) {
                const uint64_t dataEnd = SatAdd(data, size);
                const uint64_t padded = SatAdd(dataEnd, size & 1u);
                std::memcpy(out.id, header, 4);
                out.size = size;
                out.wide = wide;
                std::memcpy(out.formType, form, 4);
                out.dataOffset = data;
                out.dataEnd = std::min(dataEnd, limit);
                out.end = std::min(padded, limit);
                pos_ = top ? data + 4 : data;
                return true;
            }
        }
        // Only a chunk that ends inside the limit can be stepped over.
        const uint64_t padded = SatAdd(SatAdd(data, size), size & 1u);
        if (padded > limit) return false;
        // A chunk at 12 with size 5 has its data from 20 to 25, and the pad byte puts the next
        // header at 26.
        pos_ = padded;
    }
    return false;
}

// rf64_ is set only after everything was read, so a failure half way leaves the partly filled
// table unused. Where pos_ ends does not matter: Search puts it back on the ds64 chunk, which
// later searches step over.
bool Reader::ReadDs64(uint64_t at, uint64_t limit, uint64_t& riffSize) {
    rf64_ = false;
    tableCount_ = 0;
    if (at > limit || limit - at < 8 + 28) return false;
    pos_ = at;
    unsigned char head[8 + 28];
    if (Read(head, sizeof head) != static_cast<long long>(sizeof head)) return false;
    const uint32_t size = LoadLE32(head + 4);
    if (!IdIs(head, "ds64") || size < 28 || limit - at - 8 < size) return false;
    riffSize = LoadLE64(head + 8);
    ds64Data_ = LoadLE64(head + 16);
    // Sizes of other chunks past 4 GiB: rare, the first few are kept.
    const uint32_t listed = LoadLE32(head + 32);
    // Whole 12-byte entries that fit after the 28 fixed bytes: a chunk of size 52 has room for 2,
    // however many its count claims.
    const uint64_t room = (size - 28u) / 12u;
    const uint64_t n = std::min<uint64_t>({listed, room, std::size(table_)});
    for (uint64_t i = 0; i < n; ++i) {
        unsigned char e[12];
        if (Read(e, sizeof e) != static_cast<long long>(sizeof e)) return false;
        std::memcpy(table_[tableCount_].id, e, 4);
        table_[tableCount_].size = LoadLE64(e + 4);
        ++tableCount_;
    }
    rf64_ = true;
    return true;
}

// Leaves size untouched when it returns false; callers count on that to keep the 32-bit value. The
// data chunk has its own field and ignores the table, and of duplicate ids the first entry wins.
bool Reader::WideSize(const char id[4], uint64_t& size) const {
    if (std::memcmp(id, "data", 4) == 0) {
        size = ds64Data_;
        return true;
    }
    for (int i = 0; i < tableCount_; ++i) {
        if (std::memcmp(table_[i].id, id, 4) == 0) {
            size = table_[i].size;
            return true;
        }
    }
    return false;
}

// Peeks at a header and puts pos_ back, also when the read fails.
bool Reader::ChunkFollows(uint64_t at) {
    if (at > size_ || size_ - at < 8) return false;
    const uint64_t keep = pos_;
    pos_ = at;
    unsigned char header[8];
    const bool got = Read(header, 8) == 8;
    pos_ = keep;
    if (!got || !PlausibleId(header)) return false;
    uint64_t size = LoadLE32(header + 4);
    if (rf64_ && size == kUnset) WideSize(reinterpret_cast<const char*>(header), size);
    // A chunk that fits in what is left of the file.
    return size <= size_ - at - 8;
}

// Stretches a chunk to the end of the file when its size is a placeholder or has wrapped, or when
// no plausible chunk follows it. Only dataEnd and end change; size keeps the stated value, so the
// real length is dataEnd - dataOffset.
void Reader::ReachToEnd(Chunk& chunk) {
    if (!IsOpen() || chunk.dataOffset > size_) return;
    const uint64_t declaredEnd = SatAdd(chunk.dataOffset, chunk.size);
    const uint64_t paddedEnd = SatAdd(declaredEnd, chunk.size & 1u);
    if (paddedEnd >= size_) {
        // Claims the rest of the file (or more: cut short).
        chunk.dataEnd = std::min(declaredEnd, size_);
        chunk.end = size_;
        return;
    }
    const bool placeholder = !chunk.wide && chunk.size == kUnset;
    const bool wrapped = !chunk.wide && size_ - paddedEnd >= k4GiB;
    if (placeholder || wrapped || !ChunkFollows(paddedEnd)) {
        chunk.dataEnd = size_;
        chunk.end = size_;
    }
}

bool Reader::FindRiff(const char formType[4], Chunk& out) {
    return Search("RIFF", formType, size_, out);
}

bool Reader::FindChunk(const char id[4], const Chunk* parent, Chunk& out) {
    // The parent only sets the limit; pos_ must already lie inside it.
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
    file_ = host::OpenStream(hostPath, "wb");
    return file_ != nullptr;
}

// Failure is sticky: after a partial write pos_ may no longer match the file, so later writes are
// refused until Close or Create.
bool Writer::Put(const void* data, size_t n) {
    if (file_ == nullptr || failed_) return false;
    if (!host::WriteSome(file_, data, n)) {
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
    // With at 0 the size field is at 4 and the data starts at 8, so a form type counts as the
    // first 4 bytes of the data.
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
    // The pad byte comes after written was taken: 5 bytes of data store size 5 but advance pos_ by
    // 6, which the parent counts.
    if ((written & 1u) != 0) {
        const unsigned char pad = 0;
        if (!Put(&pad, 1)) return false;
    }
    // Only a wrong declared size costs a seek back. The patch bypasses Put, so pos_ still names
    // the end, where the stream must return before more is appended.
    if (written != top.declared) {
        unsigned char field[4];
        StoreLE32(field, static_cast<uint32_t>(written));
        if (!host::SeekStream(file_, top.sizeFieldOffset) || std::fwrite(field, 1, 4, file_) != 4 ||
            !host::SeekStream(file_, pos_)) {
            failed_ = true;
            return false;
        }
    }
    --depth_;
    return true;
}

// Open chunks are not finished here and keep the sizes given to Begin. An earlier failed write
// makes the result false even when the flush succeeds.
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
