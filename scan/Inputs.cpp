#include "scan/Inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace qv::scan {

namespace {

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool Hidden(const fs::path& p) {
    const std::string n = p.filename().string();
    return !n.empty() && n[0] == '.';
}

std::string JoinGiven(const std::string& input, const std::string& rel) {
    if (input.empty() || input.back() == '/') return input + rel;
    return input + "/" + rel;
}

// The key names folders in OUTDIR: no part of it may be empty, "." or "..",
// or a clean-up of its clip folder could reach beyond it.
std::string SafeKey(const std::string& key) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t slash = key.find('/', pos);
        std::string part = key.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (part.empty() || part == "." || part == "..") part = "_" + part;
        if (!out.empty()) out += '/';
        out += part;
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return out;
}

std::string StripExtension(const std::string& rel) {
    const size_t slash = rel.find_last_of('/');
    const size_t dot = rel.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1)) {
        return rel;
    }
    return rel.substr(0, dot);
}

// Why an entry that is neither a folder nor a regular file (after links)
// cannot be scanned; empty for a regular file or a folder.
std::string Unscannable(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        const int e = errno;
        struct stat lst {};
        if (::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            return e == ELOOP ? "a link loop" : e == ENOENT ? "a dangling link" : std::string("a link: ") + std::strerror(e);
        }
        return std::strerror(e);
    }
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return {};
    if (S_ISFIFO(st.st_mode)) return "a FIFO, not a recording file";
    if (S_ISSOCK(st.st_mode)) return "a socket, not a recording file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device, not a recording file";
    return "not a regular file";
}


}  // namespace

bool LooksLikeAudio(const std::string& path) {
    static const std::set<std::string> kExt = {".wav", ".wave", ".flac", ".ogg", ".oga", ".opus", ".mp3",
                                               ".aif", ".aiff", ".w64", ".rf64"};
    if (kExt.count(Lower(fs::path(path).extension().string()))) return true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    unsigned char b[16] = {};
    const ssize_t n = ::read(fd, b, sizeof b);
    ::close(fd);
    if (n < 12) return false;
    auto is = [&](size_t at, const char* s) { return std::memcmp(b + at, s, std::strlen(s)) == 0; };
    return ((is(0, "RIFF") || is(0, "RF64") || is(0, "BW64")) && is(8, "WAVE")) || is(0, "fLaC") || is(0, "OggS") ||
           (is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC"))) || is(0, "riff") || is(0, "ID3");
}

std::string CanonicalRecordingPath(const std::string& path) {
    std::error_code ec;
    const fs::path abs = fs::absolute(fs::path(path), ec);
    if (ec) return path;
    const fs::path folder = fs::weakly_canonical(abs.parent_path(), ec);
    if (ec) return abs.lexically_normal().string();
    return (folder / abs.filename()).string();
}

FoundInputs FindRecordings(const std::vector<std::string>& inputs, const std::string& outdir) {
    FoundInputs found;
    std::set<std::string> seen;
    std::error_code ec;
    const fs::path outAbs = fs::weakly_canonical(fs::absolute(outdir, ec), ec);
    auto add = [&](const std::string& given, const fs::path& file, const std::string& rel) {
        const std::string abs = CanonicalRecordingPath(file.string());
        if (!seen.insert(abs).second) return;
        Recording r;
        r.given = given;
        r.abs = abs;
        r.key = SafeKey(StripExtension(rel));
        std::error_code e;
        r.bytes = fs::file_size(file, e);
        if (e) r.bytes = 0;
        found.recordings.push_back(std::move(r));
    };
    for (const std::string& input : inputs) {
        const fs::path in(input);
        if (input.empty()) {
            found.refused.push_back("an empty name is not a file or folder");
            continue;
        }
        if (PathInside(in, outAbs)) {
            found.refused.push_back(input + ": is the output folder or lies inside it");
            continue;
        }
        const std::string why = Unscannable(in);
        if (!why.empty()) {
            found.refused.push_back(input + ": " + (why == std::strerror(ENOENT) ? "no such file or folder" : why));
            continue;
        }
        if (!fs::is_directory(in, ec)) {
            add(input, in, in.filename().string());
            continue;
        }
        std::vector<std::pair<std::string, fs::path>> files;
        auto it = fs::recursive_directory_iterator(in, fs::directory_options::skip_permission_denied, ec);
        if (ec) {
            found.skipped.push_back({input, ec.message()});
            continue;
        }
        for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) {
                found.skipped.push_back({input, "the walk stopped: " + ec.message()});
                break;
            }
            std::error_code e;
            const fs::path p = it->path();
            const std::string given = JoinGiven(input, p.lexically_relative(in).generic_string());
            if (Hidden(p)) {
                if (it->is_directory(e)) it.disable_recursion_pending();
                continue;
            }
            const std::string bad = Unscannable(p);
            if (!bad.empty()) {
                found.skipped.push_back({given, bad});
                continue;
            }
            if (it->is_directory(e)) {
                // Links to folders are not walked: which of two ways to a
                // folder named its recordings would depend on the order the
                // system lists them in.
                if (it->is_symlink(e)) {
                    found.skipped.push_back({given, "a link to a folder, not followed (give it as an input to scan it)"});
                } else if (fs::equivalent(p, outAbs, e)) {
                    it.disable_recursion_pending();
                }
                continue;
            }
            if (!LooksLikeAudio(p.string())) {
                if (::access(p.c_str(), R_OK) != 0) {
                    found.skipped.push_back({given, std::string("cannot be read: ") + std::strerror(errno)});
                }
                continue;
            }
            files.emplace_back(p.lexically_relative(in).generic_string(), p);
        }
        std::sort(files.begin(), files.end());
        for (const auto& [rel, p] : files) add(JoinGiven(input, rel), p, rel);
    }
    return found;
}

bool PathInside(const fs::path& p, const fs::path& base) {
    std::error_code ec;
    const fs::path a = fs::weakly_canonical(fs::absolute(p, ec), ec);
    if (ec) return false;
    auto ai = a.begin();
    for (auto bi = base.begin(); bi != base.end(); ++bi, ++ai) {
        if (bi->empty()) continue;  // a trailing slash
        if (ai == a.end() || *ai != *bi) return false;
    }
    return true;
}

}  // namespace qv::scan
