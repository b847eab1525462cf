#include "scan/core/Files.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/HostIo.h"

namespace qv::scan {

void RemoveTree(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::directory) {
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
        for (const fs::path& e : entries) RemoveTree(e);
    }
    fs::remove(path, ec);
}

bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

bool WriteFileAtomic(const std::string& path, const std::string& content, std::string* error) {
    return host::WriteFileReplacing(path, content, error);
}

bool SyncFiles(const std::vector<std::string>& paths, std::string* error) { return host::SyncFiles(paths, error); }

bool SyncDirectory(const std::string& path, std::string* error) { return host::SyncDirectory(path, error); }

bool ReadWholeFile(const std::string& path, std::string& out) {
    std::ifstream in(host::FsPath(path), std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return !in.bad();
}

std::string CsvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string TsvField(std::string s) {
    for (char& c : s) {
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    return s;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Num(double v, const char* fmt) {
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (std::isnan(v)) return "nan";
    char b[64];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

namespace {
bool OnlySpaces(const std::string& s) {
    for (const char c : s) {
        if (c != ' ' && c != '\t') return false;
    }
    return true;
}
}  // namespace

bool NextCsvRecord(std::string_view text, size_t& pos, int& line, std::vector<std::string>& fields,
                std::string* error) {
    fields.assign(1, std::string());
    const int first = line;
    bool quoted = false;      // inside quotes
    bool wasQuoted = false;   // this field began with a quote
    bool afterQuote = false;  // the closing quote has been seen
    while (pos < text.size()) {
        const char c = text[pos++];
        if (quoted) {
            if (c == '"') {
                if (pos < text.size() && text[pos] == '"') {
                    fields.back() += '"';
                    ++pos;
                } else {
                    quoted = false;
                    afterQuote = true;
                }
            } else {
                if (c == '\n') ++line;
                fields.back() += c;
            }
            continue;
        }
        if (c == ',') {
            fields.emplace_back();
            wasQuoted = afterQuote = false;
            continue;
        }
        if (c == '\n' || c == '\r') {
            if (c == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
            ++line;
            return true;
        }
        if (c == '"' && !wasQuoted && OnlySpaces(fields.back())) {
            fields.back().clear();
            quoted = wasQuoted = true;
            continue;
        }
        if (afterQuote && c != ' ' && c != '\t') {
            return Fail(error, "line " + std::to_string(line) + ": text after a closing quote");
        }
        if (!afterQuote) fields.back() += c;
    }
    if (quoted) return Fail(error, "line " + std::to_string(first) + ": a quote is not closed");
    return true;
}

}  // namespace qv::scan
