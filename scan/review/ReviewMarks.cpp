#include "scan/review/ReviewMarks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <string_view>

#include "platform/HostIo.h"
#include "model/DetectorFacts.h"
#include "scan/core/Files.h"

namespace qv::scan {

bool IsReviewMark(const std::string& mark) {
    return mark.empty() || mark == "call" || mark == "not_call" || mark == "unsure";
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// YYYY-MM-DDTHH:MM:SS[.fraction]Z: a time cut short anywhere is not one.
bool IsUtcTime(const std::string& t) {
    static const char kForm[] = "dddd-dd-ddTdd:dd:dd";
    const size_t n = sizeof kForm - 1;
    if (t.size() < n + 1 || t.back() != 'Z') return false;
    for (size_t i = 0; i < n; ++i) {
        if (kForm[i] == 'd' ? !IsDigit(t[i]) : t[i] != kForm[i]) return false;
    }
    if (t.size() == n + 1) return true;
    if (t[n] != '.' || t.size() == n + 2) return false;
    for (size_t i = n + 1; i + 1 < t.size(); ++i) {
        if (!IsDigit(t[i])) return false;
    }
    return true;
}

std::optional<int64_t> SampleOf(const std::string& s) {
    int64_t v = 0;
    if (s.empty() || s.size() > 20) return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// An export's begin_s; absent when the cell is not a plain number.
std::optional<double> BeginOf(const std::string& s) {
    double v = 0.0;
    if (s.empty() || s.size() > 32) return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// "-", or the size and the 16 hex digits of the content hash.
bool IsFileText(const std::string& s) {
    if (s == "-") return true;
    const size_t colon = s.find(':');
    if (colon == 0 || colon == std::string::npos || s.size() != colon + 17) return false;
    for (size_t i = 0; i < colon; ++i) {
        if (!IsDigit(s[i])) return false;
    }
    for (size_t i = colon + 1; i < s.size(); ++i) {
        if (!IsHex(s[i])) return false;
    }
    return true;
}

// Only what the reader takes back: a mark written with a key it refuses
// would be lost.
std::string FileText(const RecordingResult& r) {
    const std::string text = r.haveFile ? std::to_string(r.file.size) + ':' + r.file.hash : "-";
    return IsFileText(text) ? text : "-";
}

// '%', CR and LF percent-encoded: a name of any bytes on one line.
std::string OneLine(const std::string& s) {
    std::string out;
    for (const char c : s) {
        if (c == '%') out += "%25";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out;
}

bool OnlySpaces(const std::string& s) { return s.find_first_not_of(" \t") == std::string::npos; }

enum class Parsed { kOk, kBad, kOpen };  // kOpen: a quote still open at the line's end

// One CSV record from pos, strictly: a quote may only open a field (after
// spaces) and close it, so a line cut inside a quoted field is not read as
// the start of a longer one. A record must end with its line end. With
// multiLine a quoted field may hold line ends; without, pos is left after
// the line end where the quote was still open.
Parsed ParseRecord(std::string_view text, size_t& pos, bool multiLine, std::vector<std::string>& f) {
    f.assign(1, std::string());
    bool quoted = false, wasQuoted = false, afterQuote = false;
    while (pos < text.size()) {
        const char c = text[pos++];
        if (quoted) {
            if (c == '"' && pos < text.size() && text[pos] == '"') {
                f.back() += '"';
                ++pos;
            } else if (c == '"') {
                quoted = false;
                afterQuote = true;
            } else if (c == '\n' && !multiLine) {
                return Parsed::kOpen;
            } else {
                f.back() += c;
            }
            continue;
        }
        if (c == '\n' || (c == '\r' && pos < text.size() && text[pos] == '\n')) {
            if (c == '\r') ++pos;
            return Parsed::kOk;
        }
        if (c == ',') {
            f.emplace_back();
            wasQuoted = afterQuote = false;
        } else if (c == '"') {
            if (wasQuoted || !OnlySpaces(f.back())) return Parsed::kBad;
            f.back().clear();
            quoted = wasQuoted = true;
        } else if (afterQuote) {
            if (c != ' ' && c != '\t') return Parsed::kBad;
        } else if (c == '\r') {
            return Parsed::kBad;
        } else {
            f.back() += c;
        }
    }
    return quoted ? Parsed::kOpen : Parsed::kBad;  // no line end: cut by a crash
}

size_t NextLine(std::string_view text, size_t from) {
    const size_t nl = text.find('\n', from);
    return nl == std::string_view::npos ? text.size() : nl + 1;
}

// How a file's lines are read: the server's (fields by place) or an
// export's (fields by the header's names).
struct Form {
    bool server = false;
    size_t columns = 0;
    int clip = -1, mark = -1, reviewer = -1, time = -1;
    int recording = -1, begin = -1;  // an export's, to find a renamed clip
};

enum class LineKind { kMark, kNone, kBad };  // kNone: a line that marks nothing

LineKind ServerLine(const std::vector<std::string>& f, ReviewMark& m) {
    if (f.size() != 4 && f.size() != 7) return LineKind::kBad;
    m = ReviewMark{f[0], f[1], f[2], f[3], "", std::nullopt, ""};
    if (f.size() == 7) {
        if (!PercentDecode(f[0], m.clip)) return LineKind::kBad;
        if (!(f[4].empty() && f[5].empty() && f[6].empty())) {
            m.sample = SampleOf(f[5]);
            // The recording's path may be unknown (a result without one).
            if (!m.sample || !PercentDecode(f[4], m.recording) || !IsFileText(f[6])) {
                return LineKind::kBad;
            }
            m.file = f[6];
        }
    }
    // A time may be missing (a hand-made file), never cut short.
    if (m.clip.empty() || !IsReviewMark(m.mark) || (!m.time.empty() && !IsUtcTime(m.time))) return LineKind::kBad;
    return LineKind::kMark;
}

LineKind ExportLine(const Form& form, const std::vector<std::string>& f, ReviewMark& m) {
    if (f.size() != form.columns) return LineKind::kBad;
    auto cell = [&](int k) { return k >= 0 ? f[static_cast<size_t>(k)] : std::string(); };
    m = ReviewMark{cell(form.clip), cell(form.mark), cell(form.reviewer), cell(form.time), "", std::nullopt, ""};
    if (m.clip.empty() || !IsReviewMark(m.mark) || (!m.time.empty() && !IsUtcTime(m.time))) return LineKind::kBad;
    m.rowRecording = cell(form.recording);
    m.rowBegin = BeginOf(cell(form.begin));
    // An export lists every detection; one this reviewer left alone is no
    // word on it, never a mark taken back.
    return m.mark.empty() ? LineKind::kNone : LineKind::kMark;
}

// The header's form; cut is set when the header is a proper beginning of
// the server's own, as a power cut leaves one before the first mark is on
// the disk (the next mark then starts a line of its own).
bool ReadHeader(const std::string& text, size_t& pos, Form& form, bool& cut, std::string* error) {
    std::vector<std::string> f;
    const size_t start = pos;
    const Parsed p = ParseRecord(text, pos, false, f);
    std::string line(text, start, NextLine(text, start) - start);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const std::string keyed(kReviewHeader);
    cut = !line.empty() && line.size() < keyed.size() && keyed.compare(0, line.size(), line) == 0 &&
          line != kReviewHeaderUnkeyed;
    if (p != Parsed::kOk) {
        if (!cut) return Fail(error, "line 1: not a CSV header");
        pos = NextLine(text, start);
        form.server = true;
        return true;
    }
    form.columns = f.size();
    for (size_t i = 0; i < f.size(); ++i) {
        const int k = static_cast<int>(i);
        if (f[i] == "clip" && form.clip < 0) form.clip = k;
        if (f[i] == "mark" || (f[i] == "review" && form.mark < 0)) form.mark = k;
        if (f[i] == "reviewer" && form.reviewer < 0) form.reviewer = k;
        if (f[i] == "time" && form.time < 0) form.time = k;
        if (f[i] == "recording" && form.recording < 0) form.recording = k;
        if (f[i] == "begin_s" && form.begin < 0) form.begin = k;
    }
    form.server = f.size() >= 4 && f[0] == "clip" && f[1] == "mark" && f[2] == "reviewer" && f[3] == "time";
    if (!form.server && (form.clip < 0 || form.mark < 0)) {
        if (cut) {
            form.server = true;
            return true;
        }
        return Fail(error, "not a review file: the first line names no clip and mark (or review) columns");
    }
    return true;
}

// The lines after the header, each standing alone.
void ReadLines(const std::string& text, size_t pos, const Form& form, std::vector<ReviewMark>& marks, size_t& bad) {
    std::vector<std::string> f;
    // The mark of the one line at start; end is past its line end.
    auto lineAt = [&](size_t start, size_t& end, ReviewMark& m) {
        end = start;
        if (ParseRecord(text, end, false, f) != Parsed::kOk) return LineKind::kBad;
        if (f.size() == 1 && f[0].empty()) return LineKind::kNone;
        return form.server ? ServerLine(f, m) : ExportLine(form, f, m);
    };
    // Only an export may hold a name with a line end (detections.csv quotes
    // them as they are), and only when no line it would take in reads as a
    // record of its own.
    auto spanning = [&](size_t start, size_t& end, ReviewMark& m) {
        end = start;
        if (ParseRecord(text, end, true, f) != Parsed::kOk) return LineKind::kBad;
        const LineKind kind = ExportLine(form, f, m);
        if (kind == LineKind::kBad) return kind;
        for (size_t at = NextLine(text, start); at < end; at = NextLine(text, at)) {
            size_t e = 0;
            ReviewMark other;
            if (lineAt(at, e, other) != LineKind::kBad) return LineKind::kBad;
        }
        return kind;
    };
    while (pos < text.size()) {
        size_t end = pos;
        ReviewMark m;
        LineKind kind = lineAt(pos, end, m);
        if (kind == LineKind::kBad && !form.server) kind = spanning(pos, end, m);
        if (kind == LineKind::kBad) {
            ++bad;
            pos = NextLine(text, pos);
            continue;
        }
        if (kind == LineKind::kMark) marks.push_back(std::move(m));
        pos = end;
    }
}

}  // namespace

bool PercentDecode(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return false;
        out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
        i += 2;
    }
    return true;
}

bool ParseReviewFile(const std::string& text, std::vector<ReviewMark>& marks, size_t* skipped, std::string* error) {
    size_t pos = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;  // a spreadsheet's byte order mark
    Form form;
    bool cut = false;
    if (!ReadHeader(text, pos, form, cut, error)) return false;
    std::vector<ReviewMark> got;
    size_t bad = 0;
    ReadLines(text, pos, form, got, bad);
    if (cut && !form.server) {
        // "clip,mark" may be a reviewer's own header or the server's cut
        // short: the reading that finds more marks is the file's.
        Form server;
        server.server = true;
        std::vector<ReviewMark> other;
        size_t otherBad = 0;
        ReadLines(text, pos, server, other, otherBad);
        if (other.size() > got.size()) {
            got = std::move(other);
            bad = otherBad;
        }
    }
    marks.insert(marks.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    if (skipped != nullptr) *skipped += bad;
    return true;
}

std::string ReviewLine(const ReviewMark& m) {
    std::string reviewer = m.reviewer;
    for (char& c : reviewer) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    std::string line = CsvField(OneLine(m.clip)) + ',' + CsvField(m.mark) + ',' + CsvField(reviewer) + ',' +
                       CsvField(m.time) + ',';
    if (m.Keyed()) {
        line += CsvField(OneLine(m.recording)) + ',' + std::to_string(*m.sample) + ',' +
                (IsFileText(m.file) ? m.file : "-");
    } else {
        line += ",,";
    }
    return line + '\n';
}

DetectionIndex::DetectionIndex(const std::vector<RecordingResult>& results) {
    for (const RecordingResult& r : results) {
        if (!r.Usable()) continue;
        const std::string file = FileText(r);
        for (const Detection& d : r.detections) {
            const size_t i = all_.size();
            all_.push_back(KnownDetection{d.clip, r.absPath, d.firstSample, file});
            byClip_.emplace(d.clip, i);
            if (!r.absPath.empty()) byPath_.emplace(std::make_pair(r.absPath, d.firstSample), i);
            // begin_s is clamped at the recording's start.
            byShown_.emplace(std::make_pair(r.recording, std::max<int64_t>(d.firstSample, 0)), i);
            if (file != "-") {
                const auto [it, fresh] = byFile_.emplace(std::make_pair(file, d.firstSample), i);
                if (!fresh) it->second = SIZE_MAX;  // the same recording twice: not by content
            }
        }
    }
}

const KnownDetection* DetectionIndex::ByClip(const std::string& clip) const {
    const auto it = byClip_.find(clip);
    return it == byClip_.end() ? nullptr : &all_[it->second];
}

const KnownDetection* DetectionIndex::ByRow(const ReviewMark& m) const {
    if (m.rowRecording.empty() || !m.rowBegin) return nullptr;
    // begin_s has six decimals: within a sample of the clip's first.
    const double at = *m.rowBegin * facts::kSampleRate;
    if (!(at >= 0.0 && at < 9.0e18)) return nullptr;
    const auto it = byShown_.find({m.rowRecording, std::llround(at)});
    return it == byShown_.end() ? nullptr : &all_[it->second];
}

const KnownDetection* DetectionIndex::Find(const ReviewMark& m) const {
    if (const KnownDetection* d = ByRow(m)) return d;
    if (!m.Keyed()) return ByClip(m.clip);
    if (const auto it = byPath_.find({m.recording, *m.sample}); it != byPath_.end()) return &all_[it->second];
    if (const auto it = byFile_.find({m.file, *m.sample}); m.file != "-" && it != byFile_.end() && it->second != SIZE_MAX) {
        return &all_[it->second];
    }
    // Moved and changed since, but still under its clip's name.
    const KnownDetection* d = ByClip(m.clip);
    return d != nullptr && d->sample == *m.sample ? d : nullptr;
}

ReviewMark KeyedMark(ReviewMark m, const KnownDetection& d) {
    m.clip = d.clip;
    m.recording = d.recording;
    m.sample = d.sample;
    m.file = d.file;
    return m;
}

namespace {

// Whether b, read after a, stands instead of it.
bool Beats(const ReviewMark& b, const ReviewMark& a) {
    if (a.time.empty() != b.time.empty()) return !b.time.empty();
    return !(b.time < a.time);  // ISO 8601 UTC times of one form order as text
}

struct Standing {
    ReviewMark mark;
    size_t file = 0;
    std::map<size_t, ReviewMark> perFile;  // each file's own standing mark
};

// Marks gathered by what targetOf says they are for (nothing: left out).
std::map<std::string, Standing> Gather(
    const std::vector<const std::vector<ReviewMark>*>& files,
    const std::function<std::optional<std::string>(size_t, const ReviewMark&)>& targetOf) {
    std::map<std::string, Standing> out;
    for (size_t fi = 0; fi < files.size(); ++fi) {
        for (const ReviewMark& m : *files[fi]) {
            const std::optional<std::string> target = targetOf(fi, m);
            if (!target) continue;
            const auto [it, fresh] = out.try_emplace(*target);
            Standing& s = it->second;
            if (fresh || Beats(m, s.mark)) {
                s.mark = m;
                s.file = fi;
            }
            const auto [own, first] = s.perFile.try_emplace(fi, m);
            if (!first && Beats(m, own->second)) own->second = m;
        }
    }
    return out;
}

std::string Told(const ReviewMark& m, const std::string& file) {
    return (m.mark.empty() ? std::string("taken back") : m.mark) + " by " + (m.reviewer.empty() ? "?" : m.reviewer) +
           (m.time.empty() ? "" : " at " + m.time) + " (" + file + ")";
}

}  // namespace

StandingMarks ResolveMarks(const std::vector<ReviewFileMarks>& files, const DetectionIndex& index) {
    StandingMarks out;
    // An older line whose keyed copy is in the same file already.
    std::vector<std::set<std::string>> carried(files.size());
    auto sign = [](const ReviewMark& m) { return m.clip + '\n' + m.mark + '\n' + m.reviewer + '\n' + m.time; };
    for (size_t fi = 0; fi < files.size(); ++fi) {
        for (const ReviewMark& m : files[fi].marks) {
            if (m.Keyed()) carried[fi].insert(sign(m));
        }
    }
    std::vector<const std::vector<ReviewMark>*> lists;
    for (const ReviewFileMarks& f : files) lists.push_back(&f.marks);
    std::map<std::string, const KnownDetection*> found;
    auto targetOf = [&](size_t fi, const ReviewMark& m) -> std::optional<std::string> {
        if (!m.Keyed() && files[fi].own && carried[fi].count(sign(m))) return std::nullopt;
        const KnownDetection* d = index.Find(m);
        if (d == nullptr) {
            return "gone\n" + (m.Keyed() ? m.recording + '\n' + std::to_string(*m.sample) : m.clip);
        }
        if (!m.Keyed() && files[fi].own) out.carry.push_back(KeyedMark(m, *d));
        found.emplace("at\n" + d->clip, d);
        return "at\n" + d->clip;
    };
    for (auto& [target, s] : Gather(lists, targetOf)) {
        const std::string& name = files[s.file].name;
        const auto d = found.find(target);
        if (d == found.end()) {
            if (!s.mark.mark.empty()) out.orphaned.push_back(s.mark.clip + ": " + Told(s.mark, name));
            continue;
        }
        const std::string& clip = d->second->clip;
        if (!s.mark.mark.empty()) out.byClip[clip] = KeyedMark(s.mark, *d->second);
        std::string others;
        bool settled = !s.mark.time.empty();
        for (const auto& [fi, m] : s.perFile) {
            if (m.mark == s.mark.mark) continue;
            others += (others.empty() ? "" : ", ") + Told(m, files[fi].name);
            settled = settled && (m.time.empty() || m.time < s.mark.time);
        }
        if (others.empty()) continue;
        (settled ? out.settled : out.unsettled).push_back(clip + ": " + Told(s.mark, name) + " stands over " + others);
    }
    return out;
}

std::map<std::string, ReviewMark> LatestMarks(const std::vector<std::vector<ReviewMark>>& files) {
    std::vector<const std::vector<ReviewMark>*> lists;
    for (const auto& f : files) lists.push_back(&f);
    std::map<std::string, ReviewMark> latest;
    for (auto& [clip, s] : Gather(lists, [](size_t, const ReviewMark& m) { return std::optional<std::string>(m.clip); })) {
        if (!s.mark.mark.empty()) latest[clip] = s.mark;
    }
    return latest;
}

bool AppendReviewMark(const std::string& path, const ReviewMark& mark, std::string* error) {
    return AppendReviewMarks(path, {mark}, error);
}

bool AppendReviewMarks(const std::string& path, const std::vector<ReviewMark>& marks, std::string* error) {
    std::string text;
    for (const ReviewMark& m : marks) text += ReviewLine(m);
    return host::AppendSynced(path, std::string(kReviewHeader) + '\n', text, error);
}

}  // namespace qv::scan
