#include "scan/audio/Metadata.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "scan/audio/Decode.h"
#include "scan/audio/RiffGuard.h"

namespace qv::scan {

namespace {

// The first "guan" chunk of an open file; closes the file.
std::optional<std::string> GuanoOf(SNDFILE* sf) {
    if (sf == nullptr) return std::nullopt;
    std::optional<std::string> text;
    SF_CHUNK_INFO want{};
    std::snprintf(want.id, sizeof want.id, "guan");
    want.id_size = 4;
    SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(sf, &want);
    if (it != nullptr) {
        SF_CHUNK_INFO chunk{};
        if (sf_get_chunk_size(it, &chunk) == SF_ERR_NO_ERROR && chunk.datalen > 0 && chunk.datalen < (1u << 20)) {
            std::vector<char> buf(chunk.datalen);
            chunk.data = buf.data();
            if (sf_get_chunk_data(it, &chunk) == SF_ERR_NO_ERROR) text = std::string(buf.data(), buf.size());
        }
    }
    return text;
}

// A file in memory, read through libsndfile's virtual I/O.
struct MemoryFile {
    std::string_view bytes;
    sf_count_t at = 0;
};

sf_count_t MemLength(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }

sf_count_t MemSeek(sf_count_t offset, int whence, void* user) {
    auto* m = static_cast<MemoryFile*>(user);
    const sf_count_t size = static_cast<sf_count_t>(m->bytes.size());
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->at : whence == SEEK_END ? size : -1;
    // Stay in the file; a seek past either end stops there, without overflow.
    if (base < 0) return -1;
    if (offset < -base) {
        m->at = 0;
    } else if (offset > size - base) {
        m->at = size;
    } else {
        m->at = base + offset;
    }
    return m->at;
}

sf_count_t MemRead(void* ptr, sf_count_t count, void* user) {
    auto* m = static_cast<MemoryFile*>(user);
    const sf_count_t left = static_cast<sf_count_t>(m->bytes.size()) - m->at;
    const sf_count_t n = count <= 0 ? 0 : std::min(count, left);
    if (n > 0) std::memcpy(ptr, m->bytes.data() + m->at, static_cast<size_t>(n));
    m->at += n;
    return n;
}

sf_count_t MemWrite(const void*, sf_count_t, void*) { return 0; }

sf_count_t MemTell(void* user) { return static_cast<MemoryFile*>(user)->at; }

}  // namespace

std::optional<std::string> ReadGuano(const std::string& path) {
    SF_INFO info{};
    const SoundFile f = SoundFile::Open(path, info);
    return GuanoOf(f.get());
}

std::optional<std::string> GuanoFromBytes(std::string_view fileBytes) {
    const auto readAt = [fileBytes](uint64_t pos, void* buf, size_t n) -> long long {
        if (pos >= fileBytes.size()) return 0;
        const size_t count = std::min<size_t>(n, fileBytes.size() - static_cast<size_t>(pos));
        std::memcpy(buf, fileBytes.data() + pos, count);
        return static_cast<long long>(count);
    };
    if (!RiffListsSafe(readAt, fileBytes.size(), nullptr)) return std::nullopt;
    SF_VIRTUAL_IO io{MemLength, MemSeek, MemRead, MemWrite, MemTell};
    MemoryFile file{fileBytes};
    SF_INFO info{};
    SNDFILE* sf = sf_open_virtual(&io, SFM_READ, &info, &file);
    std::optional<std::string> text = GuanoOf(sf);
    if (sf != nullptr) sf_close(sf);
    return text;
}

std::optional<std::string> ReadComment(const std::string& path) {
    SF_INFO info{};
    const SoundFile f = SoundFile::Open(path, info);
    if (f.get() == nullptr) return std::nullopt;
    const char* c = sf_get_string(f.get(), SF_STR_COMMENT);
    std::optional<std::string> out;
    if (c != nullptr) out = std::string(c);
    return out;
}

}  // namespace qv::scan
