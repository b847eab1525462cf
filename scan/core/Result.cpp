#include "scan/core/Result.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/HostIo.h"
#include "scan/core/Files.h"

namespace qv::scan {

namespace {

constexpr size_t kHashSpan = 64 * 1024;

// FNV-1a: not for security, only to see that the bytes changed.
void Fnv(uint64_t& h, const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
}

bool ReadSpan(const host::ReadOnlyFile& f, uint64_t at, size_t n, std::vector<unsigned char>& buf) {
    buf.resize(n);
    const long long got = f.ReadAt(at, buf.data(), n);
    if (got < 0) return false;
    buf.resize(static_cast<size_t>(got));
    return true;
}

}  // namespace

const char* OutcomeName(Outcome o) {
    switch (o) {
        case Outcome::kOk: return "ok";
        case Outcome::kPartial: return "partial";
        case Outcome::kFailed: return "failed";
    }
    return "failed";
}

bool ReadFileIdentity(const std::string& path, FileIdentity& out, std::string* error) {
    std::string why;
    // Never blocks: a FIFO must not hang the scan here.
    const std::unique_ptr<host::ReadOnlyFile> f = host::ReadOnlyFile::Open(path, &why);
    if (!f) {
        return Fail(error, why == "not a regular file" ? path + " is not a regular file" : "cannot open " + path + ": " + why);
    }
    out = FileIdentity{};
    out.size = f->Size();
    out.mtimeNs = f->Id().mtimeNs;
    out.device = f->Id().device;
    out.inode = f->Id().inode;
    uint64_t h = 1469598103934665603ull;
    std::vector<unsigned char> buf;
    const size_t head = static_cast<size_t>(std::min<uint64_t>(out.size, kHashSpan));
    bool ok = ReadSpan(*f, 0, head, buf);
    Fnv(h, buf.data(), buf.size());
    if (ok && out.size > kHashSpan) {
        const uint64_t tailAt = out.size - std::min<uint64_t>(out.size - kHashSpan, kHashSpan);
        ok = ReadSpan(*f, tailAt, static_cast<size_t>(out.size - tailAt), buf);
        Fnv(h, buf.data(), buf.size());
    }
    if (!ok) return Fail(error, "cannot read " + path + ": " + host::LastErrorText());
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    out.hash = text;
    return true;
}

std::string IdentityChange(const FileIdentity& a, const FileIdentity& b) {
    if (a.size != b.size) return "size " + std::to_string(a.size) + " -> " + std::to_string(b.size) + " bytes";
    if (a.hash != b.hash) return "content changed";
    if (a.mtimeNs != b.mtimeNs) return "modification time changed";
    if (a.device != b.device || a.inode != b.inode) return "replaced by another file";
    return {};
}

}  // namespace qv::scan
