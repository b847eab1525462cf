#include "scan/audio/ReadAhead.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qv::scan {

namespace {

constexpr uint64_t kReadAhead = 64 * 1024;

}  // namespace

bool ReadAhead::Seek(int64_t offset, int whence) {
    const int64_t base = whence == SEEK_CUR ? static_cast<int64_t>(pos_)
                         : whence == SEEK_END ? static_cast<int64_t>(length_) : 0;
    if (offset < -base || offset > INT64_MAX - base) return false;
    pos_ = static_cast<uint64_t>(base + offset);
    return true;
}

uint64_t ReadAhead::Read(void* buf, uint64_t count) {
    failed_ = false;
    if (pos_ >= length_) return 0;
    const uint64_t n = std::min(count, length_ - pos_);
    auto* dst = static_cast<unsigned char*>(buf);
    uint64_t done = 0;
    while (done < n) {
        if (pos_ >= cacheAt_ && pos_ - cacheAt_ < cache_.size()) {
            const uint64_t k = std::min<uint64_t>(n - done, cache_.size() - (pos_ - cacheAt_));
            std::memcpy(dst + done, cache_.data() + (pos_ - cacheAt_), static_cast<size_t>(k));
            done += k;
            pos_ += k;
            continue;
        }
        if (n - done >= kReadAhead) {
            // Large reads go straight to the caller.
            const long long got = file_->ReadAt(offset_ + pos_, dst + done, static_cast<size_t>(n - done));
            failed_ = got < 0;
            if (got <= 0) break;
            done += static_cast<uint64_t>(got);
            pos_ += static_cast<uint64_t>(got);
            continue;
        }
        cache_.resize(static_cast<size_t>(std::min(kReadAhead, length_ - pos_)));
        const long long got = file_->ReadAt(offset_ + pos_, cache_.data(), cache_.size());
        cache_.resize(got > 0 ? static_cast<size_t>(got) : 0);
        cacheAt_ = pos_;
        failed_ = got < 0;
        if (got <= 0) break;
    }
    return done;
}

}  // namespace qv::scan
