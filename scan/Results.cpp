/*
 * Reads the stored scan results and builds the tables, the log and the review page from them.
 * RebuildTables drives the work: LoadResults finds and parses the result files, the table builders
 * turn the sorted list into strings in memory, and WriteFileAtomic puts each of the four strings
 * in place. Sample numbers become seconds, and seconds become clock times, through the same few
 * helpers, so the tables and the page agree. The order of the loaded list matters, since it sets
 * the order of rows and the running time in the selection table. SerializeResult and ParseResult
 * form a pair and must change together.
 */
#include "scan/Results.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "scan/Decode.h"
#include "platform/RoundedMath.h"
#include "scan/ReviewPage.h"
#include "scan/StartTime.h"

namespace fs = std::filesystem;

namespace qv::scan {

namespace {

constexpr const char* kMagic = "quelvarn5-scan result 1";
// Base steps between two level lines. With 8192 samples a step that is 79380480 samples, or about
// 3600.02 seconds at 22050 Hz, slightly more than an hour.
constexpr int64_t kHourlySteps = 9690;
constexpr int64_t kFrame = 8192;

// Tabs, line ends and backslashes escaped, so a field is one token.
std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            // The backslash must be escaped too. Otherwise a backslash followed by the letter t in
            // a path could not be told from an escaped tab.
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// The reverse of Escape. An unknown escape yields the character after the backslash, and a lone
// backslash at the very end is kept as it is.
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            // Steps over the escaped character, so an escaped backslash followed by the letter n
            // becomes a backslash and an n, not a line end.
            const char c = s[++i];
            out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Keeps empty fields, so "level", a tab, "3" and a closing tab give three fields, the last one
// empty. Field counts can therefore be checked exactly.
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

std::string Num(double v, const char* fmt = "%.17g") {
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (std::isnan(v)) return "nan";
    char b[64];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

// Fails on empty text and on trailing characters, so a damaged number is not taken for its leading
// part: "3.5abc" is refused, not read as 3.5.
bool ToDouble(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return end && *end == '\0';
}

bool ToInt(const std::string& s, int64_t& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    // Cleared first because strtoll sets errno on overflow but leaves it alone on success.
    errno = 0;
    v = std::strtoll(s.c_str(), &end, 10);
    return end && *end == '\0' && errno == 0;
}

// RFC 4180: quoted when it holds a comma, quote or line end.
std::string CsvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        // A quote inside a quoted field is doubled: 5" mic becomes "5"" mic".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Selection tables cannot quote: tabs and line ends become spaces.
std::string TsvField(std::string s) {
    for (char& c : s) {
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    return s;
}

// Decibels relative to full scale: a peak of 1 gives 0.00 and a peak of 0.5 gives -6.02.
std::string PeakDb(double peak) { return Num(20.0 * rounded::Log10(peak), "%.2f"); }

// The start is in microseconds, so 1.5 seconds adds 1500000. Rounding to the nearest microsecond
// keeps a value just below a whole one from losing a unit. Without a start the time is empty, and
// the tables show an empty cell.
std::string TimeAt(const RecordingResult& r, double seconds) {
    if (!r.start) return "";
    return IsoTime(*r.start + static_cast<int64_t>(std::llround(seconds * 1e6)));
}

// Splits at '/' alone. A path without one is returned whole, and one that ends in one gives an
// empty string.
std::string Base(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Sample 11025 is at 0.5 seconds at 22050 Hz. A negative sample gives a negative time, for a clip
// that begins before the recording does.
double SampleSeconds(int64_t sample) { return static_cast<double>(sample) / kDetectorRate; }

double LevelOffsetSeconds(int64_t line) {
    return static_cast<double>(line * kHourlySteps * kFrame) / kDetectorRate;
}

// One line for each value, with the key first and tabs between the fields. Free text goes through
// Escape, since a raw tab or line end would break the line structure that ParseResult depends on.
std::string SerializeResult(const RecordingResult& r) {
    std::ostringstream o;
    o << kMagic << '\n';
    o << "recording\t" << Escape(r.recording) << '\n';
    o << "path\t" << Escape(r.absPath) << '\n';
    o << "key\t" << Escape(r.key) << '\n';
    o << "status\t" << (r.ok ? "ok" : "failed") << '\n';
    o << "reason\t" << Escape(r.reason) << '\n';
    o << "duration\t" << Num(r.duration) << '\n';
    o << "samples\t" << r.samples << '\n';
    o << "start\t" << (r.start ? std::to_string(*r.start) : "") << '\n';
    o << "start_source\t" << Escape(r.startSource) << '\n';
    o << "format\t" << Escape(r.format) << '\n';
    o << "rate\t" << r.rate << '\n';
    o << "channels\t" << r.channels << '\n';
    o << "run_seconds\t" << Num(r.runSeconds) << '\n';
    o << "peak_rss_kib\t" << r.peakKiB << '\n';
    for (const Detection& d : r.detections) {
        o << "detection\t" << Escape(d.clip) << '\t' << d.firstSample << '\t' << d.lastSample << '\t' << Num(d.peak)
          << '\n';
    }
    for (const LevelLine& l : r.levels) o << "level\t" << l.line << '\t' << Num(l.db) << '\n';
    // Marks the text as complete, so nothing may be written after it.
    o << "end\n";
    return o.str();
}

// Starts from an empty result, so nothing from an earlier use of r remains. Unknown keys are
// skipped, but a bad number or a wrong field count rejects the whole text, and r may then be
// partly filled.
bool ParseResult(const std::string& text, RecordingResult& r) {
    r = RecordingResult{};
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kMagic) return false;
    bool ended = false;
    while (std::getline(in, line)) {
        if (line == "end") {
            ended = true;
            break;
        }
        std::vector<std::string> f = SplitTabs(line);
        const std::string& k = f[0];
        const std::string v = f.size() > 1 ? Unescape(f[1]) : "";
        int64_t n = 0;
        if (k == "recording") {
            r.recording = v;
        } else if (k == "path") {
            r.absPath = v;
        } else if (k == "key") {
            r.key = v;
        } else if (k == "status") {
            r.ok = v == "ok";
        } else if (k == "reason") {
            r.reason = v;
        } else if (k == "duration") {
            if (!ToDouble(v, r.duration)) return false;
        } else if (k == "samples") {
            if (!ToInt(v, r.samples)) return false;
        } else if (k == "start") {
            // An empty value means the start is unknown and leaves the optional unset. Text that
            // is there but is no number is an error.
            if (!v.empty()) {
                if (!ToInt(v, n)) return false;
                r.start = n;
            }
        } else if (k == "start_source") {
            r.startSource = v;
        } else if (k == "format") {
            r.format = v;
        } else if (k == "rate") {
            if (!ToInt(v, n)) return false;
            r.rate = static_cast<int>(n);
        } else if (k == "channels") {
            if (!ToInt(v, n)) return false;
            r.channels = static_cast<int>(n);
        } else if (k == "run_seconds") {
            if (!ToDouble(v, r.runSeconds)) return false;
        } else if (k == "peak_rss_kib") {
            if (!ToInt(v, n)) return false;
            r.peakKiB = static_cast<long>(n);
        } else if (k == "detection") {
            // The key and four values: clip, first sample, last sample and peak.
            if (f.size() != 5) return false;
            Detection d;
            d.clip = v;
            if (!ToInt(f[2], d.firstSample) || !ToInt(f[3], d.lastSample) || !ToDouble(f[4], d.peak)) return false;
            r.detections.push_back(d);
        } else if (k == "level") {
            if (f.size() != 3) return false;
            LevelLine l;
            if (!ToInt(f[1], l.line) || !ToDouble(f[2], l.db)) return false;
            r.levels.push_back(l);
        }
    }
    // Text without its end line was cut off, and a result without recording or key cannot be named
    // or sorted, so both are refused.
    return ended && !r.recording.empty() && !r.key.empty();
}

// The order of the columns must match kDetectionsHeader. RebuildTables also hands this row to the
// review page, so a change here shows in both. startSource goes out without quoting and must stay
// free of commas, quotes and line ends.
std::string DetectionCsvRow(const RecordingResult& r, const Detection& d) {
    const double b = SampleSeconds(d.firstSample);
    const double e = SampleSeconds(d.lastSample);
    return CsvField(r.recording) + ',' + CsvField(d.clip) + ',' + Num(b, "%.6f") + ',' + Num(e, "%.6f") + ',' +
           TimeAt(r, b) + ',' + TimeAt(r, e) + ',' + Num(kLowHz, "%.0f") + ',' + Num(kHighHz, "%.0f") + ',' +
           PeakDb(d.peak) + ',' + r.startSource;
}

std::string DetectionsCsv(const std::vector<RecordingResult>& results) {
    // CRLF line ends, as RFC 4180 has them. Without detections the table is just its header.
    std::string out = std::string(kDetectionsHeader) + "\r\n";
    for (const RecordingResult& r : results) {
        for (const Detection& d : r.detections) out += DetectionCsvRow(r, d) + "\r\n";
    }
    return out;
}

std::string SelectionTable(const std::vector<RecordingResult>& results) {
    std::string out = std::string(kSelectionHeader) + "\n";
    // Start of the current recording when all usable ones are laid end to end. If the first lasts
    // 600 seconds, a detection 12.5 seconds into the second begins at 612.5, while its offset
    // within the file stays 12.5.
    double fileStart = 0.0;
    int64_t n = 0;
    for (const RecordingResult& r : results) {
        // A failed recording adds neither rows nor duration, so the ones after it move up.
        if (!r.ok) continue;
        for (const Detection& d : r.detections) {
            const double b = SampleSeconds(d.firstSample);
            const double e = SampleSeconds(d.lastSample);
            // Selections are numbered from 1 across all recordings; the count does not restart
            // with a new file.
            out += std::to_string(++n) + "\tSpectrogram 1\t1\t" + Num(fileStart + b, "%.6f") + '\t' +
                   Num(fileStart + e, "%.6f") + '\t' + Num(kLowHz, "%.1f") + '\t' + Num(kHighHz, "%.1f") + '\t' +
                   TsvField(r.absPath) + '\t' + Num(b, "%.6f") + '\t' + TsvField(Base(r.absPath)) + '\t' +
                   TimeAt(r, b) + '\t' + PeakDb(d.peak) + '\t' + TsvField(d.clip) + '\n';
        }
        // Added after the rows, which need the start of this recording, and also when it has no
        // detections, or later times would be too early.
        fileStart += r.duration;
    }
    return out;
}

std::string LevelsCsv(const std::vector<RecordingResult>& results) {
    std::string out = "recording,offset_s,time,level_db\r\n";
    for (const RecordingResult& r : results) {
        for (const LevelLine& l : r.levels) {
            // The offset follows from the line number; the journal stores no time for a level.
            const double off = LevelOffsetSeconds(l.line);
            out += CsvField(r.recording) + ',' + Num(off, "%.6f") + ',' + TimeAt(r, off) + ',' + Num(l.db, "%.6f") +
                   "\r\n";
        }
    }
    return out;
}

// Failed recordings are listed too, with their reason, unlike in the selection table.
std::string ScanLog(const std::vector<RecordingResult>& results) {
    std::string out = "status\trecording\tduration_s\tdetections\trun_s\tstart\treason\n";
    for (const RecordingResult& r : results) {
        out += std::string(r.ok ? "ok" : "failed") + '\t' + TsvField(r.recording) + '\t' + Num(r.duration, "%.3f") +
               '\t' + std::to_string(r.detections.size()) + '\t' + Num(r.runSeconds, "%.3f") + '\t' +
               (r.start ? IsoTime(*r.start) + " (" + r.startSource + ")" : "") + '\t' + TsvField(r.reason) + '\n';
    }
    return out;
}

std::string AudacityLabels(const RecordingResult& r) {
    std::string out;
    for (const Detection& d : r.detections) {
        const double b = SampleSeconds(d.firstSample);
        // The label text is the clock time if the start is known, and otherwise the clip's file
        // name.
        out += Num(b, "%.6f") + '\t' + Num(SampleSeconds(d.lastSample), "%.6f") + '\t' +
               TsvField(r.start ? TimeAt(r, b) : Base(d.clip)) + '\n';
        // In Audacity's label format a line that begins with a backslash gives the frequency range
        // of the label above it, so the two lines must stay together.
        out += "\\\t" + Num(kLowHz, "%.6f") + '\t' + Num(kHighHz, "%.6f") + '\n';
    }
    return out;
}

// Writes a temporary file beside the target and renames it over the target at the end. Readers see
// the old content or the new, not a half-written table, and a failure before the rename leaves the
// old file in place.
bool WriteFileAtomic(const std::string& path, const std::string& content, std::string& error) {
    // In the same folder, because rename does not work across file systems. The process id keeps
    // two processes from writing to the same temporary file.
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from done. Empty content skips
    // it and gives an empty file.
    while (done < content.size()) {
        const ssize_t w = ::write(fd, content.data() + done, content.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            // The message is built before close and unlink, which could change errno.
            error = "cannot write " + tmp + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(w);
    }
    // The data is flushed before the rename, so that after a crash the final name does not stand
    // for content that never reached the disk. close is checked as well, since some file systems
    // report a write error only there.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        error = "cannot write " + tmp + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + tmp + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// An empty file reads as an empty string and counts as success; ParseResult then refuses it for
// want of a first line. If the file cannot be opened, out is not changed.
bool ReadWholeFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return !in.bad();
}

std::vector<RecordingResult> LoadResults(const std::string& outdir, std::vector<std::string>* problems) {
    std::vector<RecordingResult> all;
    const fs::path dir = fs::path(outdir) / "results";
    std::error_code ec;
    // No results folder means nothing was stored, which is not reported as a problem.
    if (!fs::is_directory(dir, ec)) return all;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->path().extension() != ".tsv") continue;
        std::string text;
        RecordingResult r;
        // One bad file costs its own result and not the whole load. problems may be null, and the
        // file is then passed over silently.
        if (!ReadWholeFile(it->path().string(), text) || !ParseResult(text, r)) {
            if (problems) problems->push_back("unreadable result " + it->path().string());
            continue;
        }
        all.push_back(std::move(r));
    }
    // The tables follow this order, so it must not depend on how the file system lists the folder.
    std::sort(all.begin(), all.end(), [](const RecordingResult& a, const RecordingResult& b) {
        return a.recording != b.recording ? a.recording < b.recording : a.key < b.key;
    });
    return all;
}

// Results that cannot be read are left out without notice, as no problem list is passed. False
// means a table could not be written; a missing review page still returns true.
bool RebuildTables(const std::string& outdir, std::string& error, std::string* warning) {
    const std::vector<RecordingResult> results = LoadResults(outdir, nullptr);
    const fs::path d(outdir);
    // Stops at the first table that fails. Those before it are already replaced and those after it
    // still have their old content, so the set can be mixed until a later call succeeds.
    if (!(WriteFileAtomic((d / "detections.csv").string(), DetectionsCsv(results), error) &&
          WriteFileAtomic((d / "detections.selections.txt").string(), SelectionTable(results), error) &&
          WriteFileAtomic((d / "levels.csv").string(), LevelsCsv(results), error) &&
          WriteFileAtomic((d / "scan.log").string(), ScanLog(results), error))) {
        return false;
    }
    // The review page is a convenience on top of the tables: a failure is
    // only a warning.
    std::vector<ReviewDetection> detections;
    std::vector<ReviewLevel> levels;
    for (const RecordingResult& r : results) {
        for (const Detection& det : r.detections) {
            ReviewDetection v;
            v.recording = r.recording;
            v.clip = det.clip;
            v.begin_s = SampleSeconds(det.firstSample);
            v.end_s = SampleSeconds(det.lastSample);
            v.begin_time = TimeAt(r, v.begin_s);
            v.end_time = TimeAt(r, v.end_s);
            v.low_hz = kLowHz;
            v.high_hz = kHighHz;
            // The same text as the row in detections.csv, to go with the header set in the options
            // below.
            v.csvRow = DetectionCsvRow(r, det);
            detections.push_back(std::move(v));
        }
        for (const LevelLine& l : r.levels) {
            ReviewLevel v;
            v.recording = r.recording;
            v.offset_s = LevelOffsetSeconds(l.line);
            v.time = TimeAt(r, v.offset_s);
            v.level_db = l.db;
            levels.push_back(std::move(v));
        }
    }
    ReviewPageOptions options;
    options.csvHeader = kDetectionsHeader;
    std::string reviewError;
    // The page is written first and warning tested after, so a null warning suppresses the message
    // and not the page.
    if (!WriteReviewPage(outdir, detections, levels, &reviewError, options) && warning) {
        *warning = "no review page: " + reviewError;
    }
    return true;
}

}  // namespace qv::scan
