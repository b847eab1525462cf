#include "scan/journal/ResultFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "platform/HostIo.h"
#include "scan/core/Files.h"

namespace fs = std::filesystem;

namespace qv::scan {

namespace {

constexpr const char* kMagic = "quelvarn5-scan result 1";

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> f;
    size_t pos = 0;
    for (;;) {
        size_t t = line.find('\t', pos);
        f.push_back(line.substr(pos, t == std::string::npos ? std::string::npos : t - pos));
        if (t == std::string::npos) break;
        pos = t + 1;
    }
    return f;
}

bool ToDouble(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return end && *end == '\0';
}

bool ToInt(const std::string& s, int64_t& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtoll(s.c_str(), &end, 10);
    return end && *end == '\0' && errno == 0;
}

bool ToUnsigned(const std::string& s, uint64_t& v) {
    if (s.empty() || s[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtoull(s.c_str(), &end, 10);
    return end && *end == '\0' && errno == 0;
}

}  // namespace

std::string SerializeResult(const RecordingResult& r) {
    std::ostringstream o;
    o << kMagic << '\n';
    o << "recording\t" << EscapeField(r.recording) << '\n';
    o << "path\t" << EscapeField(r.absPath) << '\n';
    o << "key\t" << EscapeField(r.key) << '\n';
    o << "status\t" << OutcomeName(r.outcome) << '\n';
    o << "reason\t" << EscapeField(r.reason) << '\n';
    o << "duration\t" << Num(r.duration) << '\n';
    o << "seconds_read\t" << Num(r.secondsRead) << '\n';
    o << "samples\t" << r.samples << '\n';
    o << "start\t" << (r.start ? std::to_string(*r.start) : "") << '\n';
    o << "start_source\t" << EscapeField(r.startSource) << '\n';
    if (r.startZoneAssumed) o << "start_zone\tassumed\n";
    if (r.position) o << "position\t" << Num(r.position->first) << '\t' << Num(r.position->second) << '\n';
    o << "format\t" << EscapeField(r.format) << '\n';
    o << "rate\t" << r.rate << '\n';
    o << "channels\t" << r.channels << '\n';
    o << "run_seconds\t" << Num(r.runSeconds) << '\n';
    o << "peak_rss_kib\t" << r.peakKiB << '\n';
    if (r.haveFile) {
        o << "file\t" << r.file.size << '\t' << r.file.mtimeNs << '\t' << r.file.device << '\t' << r.file.inode << '\t'
          << r.file.hash << '\n';
    }
    o << "options\t" << EscapeField(r.options) << '\n';
    o << "past_end\t" << r.pastEnd << '\n';
    o << "calls_not_clipped\t" << r.heldCalls << '\n';
    for (const std::string& n : r.notes) o << "note\t" << EscapeField(n) << '\n';
    for (const Detection& d : r.detections) {
        o << "detection\t" << EscapeField(d.clip) << '\t' << d.firstSample << '\t' << d.lastSample << '\t' << Num(d.peak)
          << '\t' << Num(d.score) << '\t' << Num(d.snrDb) << '\t' << Num(d.modulationHz) << '\n';
    }
    for (const LevelLine& l : r.levels) {
        o << "level\t" << l.line << '\t' << Num(l.db);
        if (l.seconds >= 0) o << '\t' << Num(l.seconds);
        o << '\n';
    }
    o << "end\n";
    return o.str();
}

bool ParseResult(const std::string& text, RecordingResult& r) {
    r = RecordingResult{};
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kMagic) return false;
    bool ended = false;
    bool haveRead = false;
    while (std::getline(in, line)) {
        if (line == "end") {
            ended = true;
            break;
        }
        std::vector<std::string> f = SplitTabs(line);
        const std::string& k = f[0];
        const std::string v = f.size() > 1 ? UnescapeField(f[1]) : "";
        int64_t n = 0;
        if (k == "recording") {
            r.recording = v;
        } else if (k == "path") {
            r.absPath = v;
        } else if (k == "key") {
            r.key = v;
        } else if (k == "status") {
            if (v == "ok") {
                r.outcome = Outcome::kOk;
            } else if (v == "partial") {
                r.outcome = Outcome::kPartial;
            } else if (v == "failed") {
                r.outcome = Outcome::kFailed;
            } else {
                return false;
            }
        } else if (k == "reason") {
            r.reason = v;
        } else if (k == "duration") {
            if (!ToDouble(v, r.duration)) return false;
        } else if (k == "seconds_read") {
            if (!ToDouble(v, r.secondsRead)) return false;
            haveRead = true;
        } else if (k == "samples") {
            if (!ToInt(v, r.samples)) return false;
        } else if (k == "start") {
            if (!v.empty()) {
                if (!ToInt(v, n)) return false;
                r.start = n;
            }
        } else if (k == "start_source") {
            r.startSource = v;
        } else if (k == "position") {
            double lat = 0, lon = 0;
            if (f.size() != 3 || !ToDouble(f[1], lat) || !ToDouble(f[2], lon)) return false;
            r.position = std::make_pair(lat, lon);
        } else if (k == "start_zone") {
            r.startZoneAssumed = v == "assumed";
        } else if (k == "format") {
            r.format = v;
        } else if (k == "rate") {
            if (!ToInt(v, n) || n < 0 || n > 100000000) return false;
            r.rate = static_cast<int>(n);
        } else if (k == "channels") {
            if (!ToInt(v, n) || n < 0 || n > 100000) return false;
            r.channels = static_cast<int>(n);
        } else if (k == "run_seconds") {
            if (!ToDouble(v, r.runSeconds)) return false;
        } else if (k == "peak_rss_kib") {
            if (!ToInt(v, n)) return false;
            r.peakKiB = static_cast<long>(n);
        } else if (k == "file") {
            if (f.size() != 6) return false;
            if (!ToUnsigned(f[1], r.file.size) || !ToInt(f[2], r.file.mtimeNs) || !ToUnsigned(f[3], r.file.device) ||
                !ToUnsigned(f[4], r.file.inode)) {
                return false;
            }
            r.file.hash = f[5];
            r.haveFile = true;
        } else if (k == "options") {
            r.options = v;
        } else if (k == "past_end") {
            if (!ToInt(v, r.pastEnd)) return false;
        } else if (k == "calls_not_clipped") {
            if (!ToInt(v, r.heldCalls)) return false;
        } else if (k == "note") {
            r.notes.push_back(v);
        } else if (k == "detection") {
            // Five fields before detections were scored, eight since.
            if (f.size() != 5 && f.size() != 8) return false;
            Detection d;
            d.clip = v;
            if (!ToInt(f[2], d.firstSample) || !ToInt(f[3], d.lastSample) || !ToDouble(f[4], d.peak)) return false;
            if (f.size() == 8 && (!ToDouble(f[5], d.score) || !ToDouble(f[6], d.snrDb) ||
                                  !ToDouble(f[7], d.modulationHz))) {
                return false;
            }
            r.detections.push_back(d);
        } else if (k == "level") {
            if (f.size() != 3 && f.size() != 4) return false;
            LevelLine l;
            if (!ToInt(f[1], l.line) || !ToDouble(f[2], l.db)) return false;
            if (f.size() == 4 && !ToDouble(f[3], l.seconds)) return false;
            r.levels.push_back(l);
        }
    }
    // Results of earlier versions: what was scanned ok was read whole.
    if (!haveRead && r.outcome == Outcome::kOk) r.secondsRead = r.duration;
    return ended && !r.recording.empty() && !r.key.empty();
}

std::vector<RecordingResult> LoadResults(const std::string& outdir, std::vector<std::string>* problems) {
    std::vector<RecordingResult> all;
    const fs::path dir = host::FsPath(outdir) / "results";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return all;
    auto it = fs::recursive_directory_iterator(dir, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e;
        if (!it->is_regular_file(e) || it->path().extension() != ".tsv") continue;
        std::string text;
        RecordingResult r;
        if (!ReadWholeFile(host::PathText(it->path()), text) || !ParseResult(text, r)) {
            if (problems) problems->push_back("damaged or unreadable result " + host::PathText(it->path()));
            continue;
        }
        all.push_back(std::move(r));
    }
    if (ec && problems) problems->push_back("cannot read " + host::PathText(dir) + ": " + ec.message());
    std::sort(all.begin(), all.end(), [](const RecordingResult& a, const RecordingResult& b) {
        return a.recording != b.recording ? a.recording < b.recording : a.key < b.key;
    });
    return all;
}

}  // namespace qv::scan
