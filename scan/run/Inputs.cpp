#include "scan/run/Inputs.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include "platform/HostIo.h"

namespace fs = std::filesystem;

namespace qv::scan {

namespace {

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool Hidden(const fs::path& p) {
    const std::string n = host::PathText(p.filename());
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
std::string Unscannable(const fs::path& p) { return host::NotFileOrFolder(host::PathText(p)); }

// The audio files below the folder input (in), by their path below it;
// what cannot be scanned is named in skipped.
std::vector<std::pair<std::string, fs::path>> WalkFolder(const std::string& input, const fs::path& in,
                                                        const fs::path& outAbs, std::vector<SkippedInput>& skipped) {
    std::vector<std::pair<std::string, fs::path>> files;
    std::error_code ec;
    auto it = fs::recursive_directory_iterator(in, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        skipped.push_back({input, ec.message()});
        return files;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            skipped.push_back({input, "the walk stopped: " + ec.message()});
            break;
        }
        std::error_code e;
        const fs::path p = it->path();
        const std::string given = JoinGiven(input, host::PathText(p.lexically_relative(in)));
        if (Hidden(p)) {
            if (it->is_directory(e)) it.disable_recursion_pending();
            continue;
        }
        const std::string bad = Unscannable(p);
        if (!bad.empty()) {
            skipped.push_back({given, bad});
            continue;
        }
        if (it->is_directory(e)) {
            // Links to folders are not walked: which of two ways to a
            // folder named its recordings would depend on the order the
            // system lists them in.
            if (it->is_symlink(e)) {
                skipped.push_back({given, "a link to a folder, not followed (give it as an input to scan it)"});
            } else if (fs::equivalent(p, outAbs, e)) {
                it.disable_recursion_pending();
            }
            continue;
        }
        if (!LooksLikeAudio(host::PathText(p))) {
            if (const std::string cannot = host::CannotRead(host::PathText(p)); !cannot.empty()) {
                skipped.push_back({given, "cannot be read: " + cannot});
            }
            continue;
        }
        files.emplace_back(host::PathText(p.lexically_relative(in)), p);
    }
    return files;
}

}  // namespace

bool LooksLikeAudio(const std::string& path) {
    static const std::set<std::string> kExt = {".wav", ".wave", ".flac", ".ogg", ".oga", ".opus", ".mp3",
                                               ".aif", ".aiff", ".w64", ".rf64"};
    if (kExt.count(Lower(host::PathText(host::FsPath(path).extension())))) return true;
    const std::unique_ptr<host::ReadOnlyFile> f = host::ReadOnlyFile::Open(path);
    if (!f) return false;
    unsigned char b[16] = {};
    if (f->ReadAt(0, b, sizeof b) < 12) return false;
    auto is = [&](size_t at, const char* s) { return std::memcmp(b + at, s, std::strlen(s)) == 0; };
    return ((is(0, "RIFF") || is(0, "RF64") || is(0, "BW64")) && is(8, "WAVE")) || is(0, "fLaC") || is(0, "OggS") ||
           (is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC"))) || is(0, "riff") || is(0, "ID3");
}

std::string CanonicalRecordingPath(const std::string& path) {
    std::error_code ec;
    const fs::path abs = fs::absolute(host::FsPath(path), ec);
    if (ec) return path;
    const fs::path folder = fs::weakly_canonical(abs.parent_path(), ec);
    if (ec) return host::PathText(abs.lexically_normal());
    return host::PathText(folder / abs.filename());
}

FoundInputs FindRecordings(const std::vector<std::string>& inputs, const std::string& outdir) {
    FoundInputs found;
    std::set<std::string> seen;
    std::error_code ec;
    const fs::path outAbs = fs::weakly_canonical(fs::absolute(host::FsPath(outdir), ec), ec);
    auto add = [&](const std::string& given, const fs::path& file, const std::string& rel) {
        const std::string abs = CanonicalRecordingPath(host::PathText(file));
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
        const fs::path in = host::FsPath(input);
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
            found.refused.push_back(input + ": " + why);
            continue;
        }
        if (!fs::is_directory(in, ec)) {
            add(input, in, host::PathText(in.filename()));
            continue;
        }
        std::vector<std::pair<std::string, fs::path>> files = WalkFolder(input, in, outAbs, found.skipped);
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
