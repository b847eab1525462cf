#include "scan/evaluate/Evaluate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <optional>
#include <set>

#include "platform/HostIo.h"
#include "scan/core/Files.h"
#include "scan/journal/ResultStore.h"
#include "scan/tables/Survey.h"

namespace fs = std::filesystem;

namespace qv::scan {

namespace {

bool EndsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A finite number written in full: no trailing text, no locale.
bool ParseNumber(std::string_view s, double& out) {
    s = Trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && std::isfinite(out);
}

std::vector<std::string_view> SplitTabs(std::string_view line) {
    std::vector<std::string_view> f;
    size_t from = 0;
    for (;;) {
        const size_t tab = line.find('\t', from);
        if (tab == std::string_view::npos) {
            f.push_back(line.substr(from));
            return f;
        }
        f.push_back(line.substr(from, tab - from));
        from = tab + 1;
    }
}

// Lines without their ends ("\n" or "\r\n"), after a byte order mark.
std::vector<std::string_view> Lines(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::vector<std::string_view> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view l = text.substr(from, nl - from);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        lines.push_back(l);
        from = nl + 1;
    }
    return lines;
}

bool LineError(std::string* error, const std::string& name, size_t line, const std::string& why) {
    return Fail(error, name + ": line " + std::to_string(line) + ": " + why);
}

bool ReadTimes(const std::string& name, size_t line, std::string_view b, std::string_view e, double& begin,
               double& end, std::string* error) {
    if (!ParseNumber(b, begin)) return LineError(error, name, line, "begin time '" + std::string(Trim(b)) + "' is not a number");
    if (!ParseNumber(e, end)) return LineError(error, name, line, "end time '" + std::string(Trim(e)) + "' is not a number");
    if (begin < 0) return LineError(error, name, line, "begin time is before the start of the recording");
    if (end < begin) return LineError(error, name, line, "end time is before the begin time");
    return true;
}

bool ParseAudacity(const std::string& name, const std::vector<std::string_view>& lines, TruthFile& out,
                   std::string* error) {
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view l = lines[i];
        // Spectral selections: "\t<low>\t<high>" below their label.
        if (Trim(l).empty() || l.front() == '\\' || l.front() == '\t') continue;
        const auto f = SplitTabs(l);
        if (f.size() < 2) {
            return LineError(error, name, i + 1,
                             i == 0 ? "neither a Raven selection table (no Begin Time (s) column) nor Audacity labels"
                                    : "expected start<TAB>end<TAB>label");
        }
        TruthCall c;
        c.line = static_cast<int>(i + 1);
        if (!ReadTimes(name, i + 1, f[0], f[1], c.begin, c.end, error)) return false;
        out.calls.push_back(c);
    }
    return true;
}

std::optional<size_t> Column(const std::vector<std::string_view>& header, std::string_view name) {
    for (size_t i = 0; i < header.size(); ++i) {
        if (Trim(header[i]) == name) return i;
    }
    return std::nullopt;
}

bool ParseRaven(const std::string& name, const std::vector<std::string_view>& lines, TruthFile& out,
                std::string* error) {
    const auto header = SplitTabs(lines[0]);
    using Col = std::optional<size_t>;
    const Col beginCol = Column(header, "Begin Time (s)"), endCol = Column(header, "End Time (s)");
    const Col pathCol = Column(header, "Begin Path"), fileCol = Column(header, "Begin File");
    const Col offsetCol = Column(header, "File Offset (s)"), selCol = Column(header, "Selection");
    if (!endCol) return LineError(error, name, 1, "no End Time (s) column");
    const bool named = pathCol || fileCol;
    size_t needed = 0;  // the last column a row must have
    for (const Col& c : {beginCol, endCol, pathCol, fileCol, offsetCol, selCol}) {
        needed = std::max(needed, c.value_or(0));
    }
    if (!named) {
        out.stem = TruthStem(name);
        if (out.stem.empty()) return Fail(error, name + ": its name names no recording");
    }
    struct Seen {
        TruthCall call;
        size_t line;
    };
    std::map<std::string, Seen> selections;
    std::optional<TruthCall> firstNamed;  // without File Offset, every row must name one recording
    for (size_t i = 1; i < lines.size(); ++i) {
        if (Trim(lines[i]).empty()) continue;
        const auto f = SplitTabs(lines[i]);
        auto cell = [&](const Col& col) { return col && *col < f.size() ? Trim(f[*col]) : std::string_view(); };
        if (needed >= f.size()) {
            return LineError(error, name, i + 1,
                             std::to_string(f.size()) + " fields, the header names " + std::to_string(header.size()));
        }
        TruthCall c;
        c.line = static_cast<int>(i + 1);
        if (!ReadTimes(name, i + 1, cell(beginCol), cell(endCol), c.begin, c.end, error)) return false;
        if (named) {
            c.path = std::string(cell(pathCol));
            c.file = std::string(cell(fileCol));
            if (c.path.empty() && c.file.empty()) return LineError(error, name, i + 1, "names no recording (Begin Path, Begin File)");
            if (offsetCol) {
                double offset = 0;
                if (!ParseNumber(cell(offsetCol), offset) || offset < 0) {
                    return LineError(error, name, i + 1, "File Offset (s) '" + std::string(cell(offsetCol)) +
                                                             "' is not a time in the recording");
                }
                const double length = c.end - c.begin;
                c.begin = offset;
                c.end = offset + length;
                if (!std::isfinite(c.end)) return LineError(error, name, i + 1, "end time out of range");
            }
        }
        if (selCol) {
            // Each view of a selection is a row of its own.
            const std::string sel(cell(selCol));
            auto [it, fresh] = selections.emplace(sel, Seen{c, i + 1});
            if (!fresh) {
                const TruthCall& o = it->second.call;
                if (o.begin != c.begin || o.end != c.end || o.path != c.path || o.file != c.file) {
                    return LineError(error, name, i + 1,
                                     "selection " + sel + " given again with another time or file than on line " +
                                         std::to_string(it->second.line));
                }
                continue;
            }
        }
        out.calls.push_back(c);
        if (named && !offsetCol) {
            if (!firstNamed) {
                firstNamed = c;
            } else if (firstNamed->path != c.path || firstNamed->file != c.file) {
                return LineError(error, name, i + 1,
                                 "names another recording than line " + std::to_string(firstNamed->line) +
                                     ", and without a File Offset (s) column its times cannot be placed in it");
            }
        }
    }
    return true;
}

std::vector<std::string> PathParts(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path + '/') {
        if (c == '/' || c == '\\') {
            if (!part.empty() && part != ".") parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    return parts;
}

const std::string& PathOf(const RecordingResult& r) { return r.absPath.empty() ? r.recording : r.absPath; }

bool OneOf(const std::vector<RecordingResult>& results, const std::vector<size_t>& matches, const std::string& name,
           std::optional<size_t>& found, std::string* error) {
    found.reset();
    if (matches.size() == 1) found = matches[0];
    if (matches.size() <= 1) return true;
    std::string which;
    for (size_t i = 0; i < matches.size(); ++i) {
        which += (i == 0 ? "" : i + 1 == matches.size() ? " and " : ", ") + results[matches[i]].recording;
    }
    return Fail(error, name + " could be any of the scanned recordings " + which);
}

std::string Rate(int64_t num, int64_t den) {
    return den > 0 ? Num(static_cast<double>(num) / static_cast<double>(den), "%.4f") : "";
}

struct Rates {
    std::string precision, recall, f1;  // empty when undefined
};

Rates RatesOf(const MatchCounts& c) {
    return {Rate(c.tp, c.tp + c.fp), Rate(c.tp, c.tp + c.fn), Rate(2 * c.tp, 2 * c.tp + c.fp + c.fn)};
}

std::string CountsCells(const MatchCounts& c) {
    const Rates r = RatesOf(c);
    return std::to_string(c.tp) + ',' + std::to_string(c.fp) + ',' + std::to_string(c.fn) + ',' + r.precision + ',' +
           r.recall + ',' + r.f1;
}

// Whether a detection is counted at a threshold; NaN: as the tables list.
bool Counted(const Detection& d, double threshold, const TableOptions& options) {
    if (std::isnan(threshold)) return Listed(d, options);
    return !(d.score < threshold);
}

struct RecordingMatch {
    MatchCounts counts;
    std::vector<std::pair<size_t, size_t>> pairs;  // (index into r.detections, index into calls)
    std::vector<size_t> counted;                   // detections counted
};

RecordingMatch MatchRecording(const EvaluatedRecording& e, double threshold, const TableOptions& options) {
    RecordingMatch m;
    std::vector<Span> spans;
    for (size_t i = 0; i < e.result->detections.size(); ++i) {
        const Detection& d = e.result->detections[i];
        if (!Counted(d, threshold, options)) continue;
        m.counted.push_back(i);
        spans.push_back(DetectionSpan(*e.result, d));
    }
    m.pairs = MatchSpans(spans, e.calls);
    for (auto& p : m.pairs) p.first = m.counted[p.first];
    m.counts.tp = static_cast<int64_t>(m.pairs.size());
    m.counts.fp = static_cast<int64_t>(m.counted.size() - m.pairs.size());
    m.counts.fn = static_cast<int64_t>(e.calls.size() - m.pairs.size());
    return m;
}

constexpr int64_t kNoNight = INT64_MAX;  // recordings without a start time

int64_t Micros(double seconds) { return static_cast<int64_t>(std::llround(seconds * 1e6)); }

}  // namespace

std::string TruthStem(const std::string& fileName) {
    const std::vector<std::string> parts = PathParts(fileName);
    std::string s = parts.empty() ? std::string() : parts.back();
    // Raven's "x.Table.1.selections.txt": a table number between.
    if (EndsWith(s, ".selections.txt")) {
        s.resize(s.size() - 15);
        const size_t dot = s.rfind('.');
        if (dot != std::string::npos && dot + 1 < s.size() &&
            s.find_first_not_of("0123456789", dot + 1) == std::string::npos && EndsWith(s.substr(0, dot), ".Table")) {
            s.resize(dot - 6);
        }
        return s;
    }
    if (EndsWith(s, ".labels.txt")) return s.substr(0, s.size() - 11);
    if (EndsWith(s, ".txt")) return s.substr(0, s.size() - 4);
    return s;
}

bool ParseTruthFile(const std::string& name, std::string_view text, TruthFile& out, std::string* error) {
    out = TruthFile{};
    out.name = name;
    const std::vector<std::string_view> lines = Lines(text);
    bool ok;
    if (!lines.empty() && Column(SplitTabs(lines[0]), "Begin Time (s)")) {
        ok = ParseRaven(name, lines, out, error);
    } else {
        out.stem = TruthStem(name);
        if (out.stem.empty()) return Fail(error, name + ": its name names no recording");
        ok = ParseAudacity(name, lines, out, error);
    }
    if (!ok) {
        out.calls.clear();
        return false;
    }
    for (const TruthCall& c : out.calls) out.pointLabels += c.end == c.begin;
    return true;
}

bool FindRecordingByPath(const std::vector<RecordingResult>& results, const std::string& path,
                         std::optional<size_t>& found, std::string* error) {
    std::vector<size_t> matches;
    // A path written on this system: the same file, however spelt. The
    // file's own name is kept, as the results keep it.
    if (path.find('\\') == std::string::npos) {
        std::error_code ec;
        const fs::path p = fs::absolute(host::FsPath(path), ec);
        if (!ec && p.has_filename()) {
            const fs::path dir = fs::weakly_canonical(p.parent_path(), ec);
            const std::string canonical = host::PathText(dir / p.filename());
            for (size_t i = 0; !ec && i < results.size(); ++i) {
                if (results[i].absPath == canonical) matches.push_back(i);
            }
            if (!matches.empty()) {
                found = matches[0];
                return true;
            }
        }
    }
    // Else the recording with the longest run of the same trailing names.
    const std::vector<std::string> want = PathParts(path);
    size_t best = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        const std::vector<std::string> have = PathParts(PathOf(results[i]));
        size_t n = 0;
        while (n < want.size() && n < have.size() && want[want.size() - 1 - n] == have[have.size() - 1 - n]) ++n;
        if (n == 0 || n < best) continue;
        if (n > best) matches.clear();
        best = n;
        matches.push_back(i);
    }
    return OneOf(results, matches, path, found, error);
}

bool FindRecordingByFile(const std::vector<RecordingResult>& results, const std::string& fileName,
                         std::optional<size_t>& found, std::string* error) {
    std::vector<size_t> matches;
    for (size_t i = 0; i < results.size(); ++i) {
        if (BaseName(PathOf(results[i])) == fileName) matches.push_back(i);
    }
    return OneOf(results, matches, fileName, found, error);
}

bool FindRecordingByStem(const std::vector<RecordingResult>& results, const std::string& stem,
                         std::optional<size_t>& found, std::string* error) {
    std::vector<size_t> matches;
    for (size_t i = 0; i < results.size(); ++i) {
        const std::string base = BaseName(PathOf(results[i]));
        const size_t dot = base.rfind('.');
        if (base == stem || (dot != std::string::npos && dot > 0 && base.compare(0, dot, stem) == 0 && dot == stem.size())) {
            matches.push_back(i);
        }
    }
    return OneOf(results, matches, stem, found, error);
}

std::vector<std::pair<size_t, size_t>> MatchSpans(const std::vector<Span>& detections, const std::vector<Span>& calls) {
    // Calls by begin, with the latest end up to each: the calls a detection
    // overlaps are found without trying every pair.
    std::vector<size_t> order(calls.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return calls[a].begin < calls[b].begin; });
    std::vector<double> latestEnd(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
        latestEnd[k] = k == 0 ? calls[order[k]].end : std::max(latestEnd[k - 1], calls[order[k]].end);
    }
    struct Candidate {
        double overlap;
        size_t det, call;
    };
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < detections.size(); ++i) {
        const Span& d = detections[i];
        const size_t upto = static_cast<size_t>(
            std::partition_point(order.begin(), order.end(), [&](size_t c) { return calls[c].begin < d.end; }) -
            order.begin());
        for (size_t k = upto; k-- > 0;) {
            if (latestEnd[k] <= d.begin) break;
            const Span& c = calls[order[k]];
            const double overlap = std::min(d.end, c.end) - std::max(d.begin, c.begin);
            if (overlap > 0) candidates.push_back({overlap, i, order[k]});
        }
    }
    std::sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
        if (a.overlap != b.overlap) return a.overlap > b.overlap;
        if (calls[a.call].begin != calls[b.call].begin) return calls[a.call].begin < calls[b.call].begin;
        if (detections[a.det].begin != detections[b.det].begin) return detections[a.det].begin < detections[b.det].begin;
        return a.call != b.call ? a.call < b.call : a.det < b.det;
    });
    std::vector<bool> detTaken(detections.size()), callTaken(calls.size());
    std::vector<std::pair<size_t, size_t>> pairs;
    for (const Candidate& c : candidates) {
        if (detTaken[c.det] || callTaken[c.call]) continue;
        detTaken[c.det] = callTaken[c.call] = true;
        pairs.emplace_back(c.det, c.call);
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

EvaluationTables BuildEvaluation(const std::vector<EvaluatedRecording>& recordings, const TableOptions& options) {
    EvaluationTables t;
    std::vector<std::string> sites;
    std::vector<PlacedSite> places;
    bool scored = false;
    for (const EvaluatedRecording& e : recordings) {
        places.push_back(PlaceRecording(*e.result, options));
        for (const Detection& d : e.result->detections) scored = scored || !std::isnan(d.score);
    }
    std::vector<double> thresholds = {std::numeric_limits<double>::quiet_NaN()};
    // k / 20 is the double nearest 0.05 k, as a score written "0.15" reads.
    for (int k = 0; scored && k < 20; ++k) thresholds.push_back(k / 20.0);

    t.csv = std::string(kEvaluationHeader) + "\r\n";
    struct NightCounts {
        int64_t calls = 0, detections = 0, tp = 0;
    };
    std::map<std::pair<std::string, int64_t>, NightCounts> nights;
    for (const double threshold : thresholds) {
        const std::string thr = std::isnan(threshold) ? "" : Num(threshold, "%.2f");
        std::map<std::string, MatchCounts> bySite;
        MatchCounts all;
        for (size_t i = 0; i < recordings.size(); ++i) {
            const EvaluatedRecording& e = recordings[i];
            const RecordingMatch m = MatchRecording(e, threshold, options);
            t.csv += "recording," + CsvField(e.result->recording) + ',' + thr + ',' + CountsCells(m.counts) + "\r\n";
            bySite[places[i].info.site] += m.counts;
            all += m.counts;
            if (!std::isnan(threshold)) continue;

            const RecordingResult& r = *e.result;
            const std::string& site = places[i].info.site;
            const SiteZone& zone = places[i].zone;
            // A call marked past the end (counted as missed) is placed at the end.
            auto nightAt = [&](double seconds) {
                return r.start ? NightOf(zone, *r.start + Micros(std::clamp(seconds, 0.0, std::max(r.duration, 0.0))))
                               : kNoNight;
            };
            if (r.start) {
                // Every night the recording covers has a row, calls or not.
                const int64_t first = nightAt(0), last = nightAt(std::max(r.duration, 0.0));
                nights[{site, first}];
                for (int64_t n = first + 1; n <= last && n - first < 400; ++n) nights[{site, n}];
                nights[{site, last}];
            } else {
                nights[{site, kNoNight}];
                ++t.recordingsWithoutStart;
            }
            for (const Span& c : e.calls) ++nights[{site, nightAt(c.begin)}].calls;
            for (size_t d : m.counted) ++nights[{site, nightAt(DetectionSpan(r, r.detections[d]).begin)}].detections;
            for (const auto& p : m.pairs) ++nights[{site, nightAt(e.calls[p.second].begin)}].tp;
        }
        for (const auto& [site, counts] : bySite) {
            t.csv += "site," + CsvField(site) + ',' + thr + ',' + CountsCells(counts) + "\r\n";
        }
        t.csv += "overall,all," + thr + ',' + CountsCells(all) + "\r\n";
        if (std::isnan(threshold)) t.overall = all;
    }

    t.nights = std::string(kEvaluationNightsHeader) + "\r\n";
    for (const auto& [key, n] : nights) {
        const bool present = n.calls > 0, detected = n.detections > 0;
        t.nights += CsvField(key.first) + ',' + (key.second == kNoNight ? "" : NightName(key.second)) + ',' +
                    std::to_string(n.calls) + ',' + std::to_string(n.detections) + ',' + std::to_string(n.tp) + ',' +
                    (present ? "1" : "0") + ',' + (detected ? "1" : "0") + "\r\n";
        if (key.second == kNoNight) continue;
        t.nightsPresent += present;
        t.nightsPresentDetected += present && detected;
        t.nightsDetectedOnly += !present && detected;
    }
    return t;
}

namespace {

// A rate or threshold cell: empty (NaN) or a finite number.
bool ReadRate(const std::string& s, double& v) {
    if (s.empty()) {
        v = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    return ParseNumber(s, v);
}

bool ReadCount(const std::string& s, int64_t& v) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size() && v >= 0;
}

bool ReadEvaluationRow(const std::vector<std::string>& f, int line, EvaluationRow& r, std::string* error) {
    auto bad = [&](const std::string& why) { return Fail(error, "line " + std::to_string(line) + ": " + why); };
    if (f.size() != 9) return bad("9 fields expected, found " + std::to_string(f.size()));
    if (f[0].empty()) return bad("no level");
    r.level = f[0];
    r.name = f[1];
    if (!ReadRate(f[2], r.threshold)) return bad("threshold '" + f[2] + "' is not a number");
    const std::pair<const char*, int64_t*> counts[] = {{"tp", &r.tp}, {"fp", &r.fp}, {"fn", &r.fn}};
    for (size_t k = 0; k < 3; ++k) {
        const std::string& cell = f[3 + k];
        if (!ReadCount(cell, *counts[k].second)) return bad(counts[k].first + (" '" + cell) + "' is not a count");
    }
    const std::pair<const char*, double*> rates[] = {{"precision", &r.precision}, {"recall", &r.recall}, {"f1", &r.f1}};
    for (size_t k = 0; k < 3; ++k) {
        const std::string& cell = f[6 + k];
        if (!ReadRate(cell, *rates[k].second)) return bad(rates[k].first + (" '" + cell) + "' is not a number");
    }
    return true;
}

}  // namespace

bool ParseEvaluationCsv(const std::string& text, std::vector<EvaluationRow>& rows, std::string* error) {
    rows.clear();
    size_t pos = 0;
    int line = 1;
    std::vector<std::string> f;
    if (!NextCsvRecord(text, pos, line, f, error)) return false;
    std::string header;
    for (size_t i = 0; i < f.size(); ++i) header += (i ? "," : "") + f[i];
    if (header != kEvaluationHeader) {
        return Fail(error, std::string("line 1: not the header of evaluation.csv (") + kEvaluationHeader + ")");
    }
    while (pos < text.size()) {
        const int at = line;
        EvaluationRow r;
        if (!NextCsvRecord(text, pos, line, f, error)) {
            rows.clear();
            return false;
        }
        if (f.size() == 1 && f[0].empty()) continue;
        if (!ReadEvaluationRow(f, at, r, error)) {
            rows.clear();
            return false;
        }
        rows.push_back(std::move(r));
    }
    return true;
}

Interval Wilson(int64_t k, int64_t n) {
    if (n <= 0 || k < 0 || k > n) return {std::nan(""), std::nan("")};
    constexpr double z = 1.959963984540054;  // the normal quantile of 0.975
    const double nn = static_cast<double>(n), p = static_cast<double>(k) / nn, z2 = z * z;
    const double denominator = 1.0 + z2 / nn;
    const double centre = (p + z2 / (2.0 * nn)) / denominator;
    const double half = z / denominator * std::sqrt(p * (1.0 - p) / nn + z2 / (4.0 * nn * nn));
    return {std::max(0.0, centre - half), std::min(1.0, centre + half)};
}

std::string ReviewPrecisionCsv(const std::vector<RecordingResult>& results,
                               const std::map<std::string, ReviewMark>& latestMarks, const TableOptions& options) {
    struct Tally {
        int64_t reviewed = 0, call = 0, notCall = 0, unsure = 0;
        void Add(const Tally& o) {
            reviewed += o.reviewed;
            call += o.call;
            notCall += o.notCall;
            unsure += o.unsure;
        }
    };
    std::map<std::string, Tally> bySite;
    for (const RecordingResult& r : results) {
        if (!r.Usable()) continue;
        std::string site;
        bool placed = false;
        for (const Detection& d : r.detections) {
            if (!Listed(d, options)) continue;
            if (!placed) {
                site = PlaceRecording(r, options).info.site;
                placed = true;
            }
            Tally& t = bySite[site];
            auto it = latestMarks.find(d.clip);
            if (it == latestMarks.end()) continue;
            const std::string& m = it->second.mark;
            if (m != "call" && m != "not_call" && m != "unsure") continue;
            ++t.reviewed;
            t.call += m == "call";
            t.notCall += m == "not_call";
            t.unsure += m == "unsure";
        }
    }
    std::string out = std::string(kReviewPrecisionHeader) + "\r\n";
    auto row = [&out](const std::string& site, const Tally& t) {
        const int64_t n = t.call + t.notCall;
        const Interval w = Wilson(t.call, n);
        out += CsvField(site) + ',' + std::to_string(t.reviewed) + ',' + std::to_string(t.call) + ',' +
               std::to_string(t.notCall) + ',' + std::to_string(t.unsure) + ',' + Rate(t.call, n) + ',' +
               (n > 0 ? Num(w.low, "%.4f") : "") + ',' + (n > 0 ? Num(w.high, "%.4f") : "") + "\r\n";
    };
    Tally all;
    for (const auto& [site, t] : bySite) {
        row(site, t);
        all.Add(t);
    }
    row("all", all);
    return out;
}

namespace {

// A recording scanned but deleted or renamed since: left out of the tables.
bool Gone(const RecordingResult& r) {
    std::error_code ec;
    return !r.absPath.empty() && !fs::exists(host::FsPath(r.absPath), ec) && !ec;
}

// The truth files read so far, by the recording they give truth for.
struct TruthGathered {
    const std::vector<RecordingResult>& results;
    EvaluationRun& run;
    // Which file gave each recording its truth: one source per recording,
    // or the same calls would count twice.
    std::map<size_t, std::string> sourceOf;
    std::map<size_t, std::vector<Span>> truth;
    std::vector<std::string> refused, notScanned;
};

// The recording that a truth file's calls (the stem of the file, or the
// call's path or file) are for; none when they are left out, which is said.
std::optional<size_t> TruthRecording(TruthGathered& g, const std::string& name, const TruthFile& tf,
                                     const TruthCall* c) {
    const std::vector<RecordingResult>& results = g.results;
    std::string why;
    const std::string shown = !tf.stem.empty() ? tf.stem : !c->path.empty() ? c->path : c->file;
    std::optional<size_t> i;
    const bool unique = !tf.stem.empty()  ? FindRecordingByStem(results, tf.stem, i, &why)
                        : !c->path.empty() ? FindRecordingByPath(results, c->path, i, &why)
                                           : FindRecordingByFile(results, c->file, i, &why);
    if (!unique) {
        g.refused.push_back(name + ": " + why + "; its calls are left out");
    } else if (!i) {
        g.notScanned.push_back(name + ": " + shown + " is not among the scanned recordings");
    } else if (!results[*i].Usable()) {
        g.notScanned.push_back(name + ": " + results[*i].recording + " could not be scanned (" + results[*i].reason +
                               ")");
        i.reset();
    } else if (Gone(results[*i])) {
        g.notScanned.push_back(name + ": " + results[*i].recording +
                               " no longer exists since it was scanned (left out of the tables)");
        i.reset();
    } else if (g.sourceOf.count(*i)) {
        g.refused.push_back(name + ": truth for " + results[*i].recording + " was given already by " +
                            g.sourceOf[*i] + "; this file's calls for it are left out");
        i.reset();
    }
    return i;
}

// The calls of one parsed truth file by recording; each name is resolved once.
std::map<size_t, std::vector<Span>> CallsByRecording(TruthGathered& g, const std::string& name, const TruthFile& tf) {
    std::map<size_t, std::vector<Span>> mine;
    std::map<std::string, std::optional<size_t>> byName;
    auto resolve = [&](const TruthCall* c) {
        const std::string key =
            !tf.stem.empty() ? "stem:" + tf.stem : !c->path.empty() ? "path:" + c->path : "file:" + c->file;
        auto it = byName.find(key);
        if (it != byName.end()) return it->second;
        const std::optional<size_t> use = TruthRecording(g, name, tf, c);
        byName[key] = use;
        if (use) mine[*use];  // truth, even when it holds no call
        return use;
    };
    if (!tf.stem.empty()) resolve(nullptr);
    for (const TruthCall& c : tf.calls) {
        if (const std::optional<size_t> i = resolve(&c)) mine[*i].push_back({c.begin, c.end});
    }
    return mine;
}

void ReadTruth(TruthGathered& g, const std::string& name) {
    std::string text, error;
    TruthFile tf;
    if (!ReadWholeFile(name, text)) {
        g.refused.push_back(name + ": cannot be read");
        return;
    }
    if (!ParseTruthFile(name, text, tf, &error)) {
        g.refused.push_back(error);
        return;
    }
    if (tf.pointLabels > 0) {
        g.run.messages.push_back(name + ": " + std::to_string(tf.pointLabels) +
                                 " call(s) marked as a point (start = end) overlap no detection and count as "
                                 "missed; mark calls as regions");
    }
    for (auto& [i, calls] : CallsByRecording(g, name, tf)) {
        const RecordingResult& r = g.results[i];
        const double duration = r.duration;  // a plain copy: clang 14 cannot capture a binding
        const size_t past = static_cast<size_t>(
            std::count_if(calls.begin(), calls.end(), [duration](const Span& c) { return c.begin >= duration; }));
        if (past > 0) {
            g.run.messages.push_back(name + ": " + std::to_string(past) + " call(s) begin after the end of " +
                                     r.recording + " (" + Num(r.duration, "%.3f") +
                                     " s): they count as missed; are the times offsets in that recording?");
        }
        g.sourceOf[i] = name;
        g.truth[i] = std::move(calls);
    }
}

// The truth files an argument stands for: itself, or a folder's .txt files.
std::vector<std::string> ExpandTruth(const std::string& arg, std::vector<std::string>& refused) {
    std::error_code ec;
    if (!fs::is_directory(host::FsPath(arg), ec)) return {arg};
    std::vector<std::string> files;
    auto it = fs::recursive_directory_iterator(host::FsPath(arg), ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e;
        if (it->is_regular_file(e) && it->path().extension() == ".txt") files.push_back(host::PathText(it->path()));
    }
    if (ec) refused.push_back(arg + ": " + ec.message());
    if (files.empty() && !ec) refused.push_back(arg + ": holds no .txt truth file");
    std::sort(files.begin(), files.end());
    return files;
}

// The recordings that have truth; those without are said and counted.
std::vector<EvaluatedRecording> WithTruth(const TruthGathered& g, size_t& withoutTruth) {
    std::vector<EvaluatedRecording> evaluated;
    for (size_t i = 0; i < g.results.size(); ++i) {
        const RecordingResult& r = g.results[i];
        if (!r.Usable() || Gone(r)) continue;
        auto it = g.truth.find(i);
        if (it == g.truth.end()) {
            g.run.messages.push_back("no truth for " + r.recording + ": left out of the evaluation");
            ++withoutTruth;
            continue;
        }
        evaluated.push_back({&r, it->second});
    }
    return evaluated;
}

void WriteEvaluation(const std::string& outdir, const EvaluationTables& tables, EvaluationRun& run) {
    const fs::path d = host::FsPath(outdir);
    for (const auto& [file, content] : {std::pair<const char*, const std::string*>{"evaluation.csv", &tables.csv},
                                        {"evaluation_nights.csv", &tables.nights}}) {
        const std::string path = host::PathText(d / file);
        std::string error;
        if (WriteFileAtomic(path, *content, &error)) continue;
        // An older evaluation left under the name would pass for this one.
        std::error_code ec;
        if (fs::is_regular_file(host::FsPath(path), ec)) fs::remove(host::FsPath(path), ec);
        run.messages.push_back(error);
        run.whole = false;
    }
}

std::vector<std::string> EvaluationSummary(const EvaluationTables& tables, size_t evaluated, size_t withoutTruth,
                                           const TruthGathered& g) {
    const MatchCounts& o = tables.overall;
    auto shown = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    const Rates rates = RatesOf(o);
    std::vector<std::string> out;
    out.push_back(std::to_string(evaluated) + " recording(s) evaluated: tp " + std::to_string(o.tp) + ", fp " +
                  std::to_string(o.fp) + ", fn " + std::to_string(o.fn) + ", precision " + shown(rates.precision) +
                  ", recall " + shown(rates.recall) + ", f1 " + shown(rates.f1));
    out.push_back("present on " + std::to_string(tables.nightsPresent) + " nights, detected on " +
                  std::to_string(tables.nightsPresentDetected) + " of them; detections on " +
                  std::to_string(tables.nightsDetectedOnly) + " nights without a true call");
    if (tables.recordingsWithoutStart > 0) {
        out.push_back(std::to_string(tables.recordingsWithoutStart) +
                      " recording(s) without a start time: counted in no night");
    }
    if (withoutTruth > 0) out.push_back(std::to_string(withoutTruth) + " scanned recording(s) without truth left out");
    if (!g.refused.empty()) {
        out.push_back(std::to_string(g.refused.size()) + " truth file(s) or part(s) refused (see above)");
    }
    if (!g.notScanned.empty()) {
        out.push_back(std::to_string(g.notScanned.size()) + " recording(s) with truth not scanned, left out:");
        for (const std::string& n : g.notScanned) out.push_back("  " + n);
    }
    return out;
}

}  // namespace

bool EvaluateScan(const std::string& outdirIn, const std::vector<std::string>& truthFiles, const TableOptions& options,
                  EvaluationRun& run, std::string* error) {
    run = EvaluationRun{};
    if (outdirIn.empty()) return Fail(error, "the output folder name is empty");
    if (truthFiles.empty()) {
        return Fail(error, "--evaluate needs truth files (Raven selection tables or Audacity labels)");
    }
    std::error_code ec;
    const std::string outdir = host::PathText(fs::absolute(host::FsPath(outdirIn), ec).lexically_normal());
    std::vector<std::string> problems;
    const std::vector<RecordingResult> results = LoadResults(outdir, &problems);
    if (results.empty()) return Fail(error, outdir + " holds no scan results to evaluate");
    for (const std::string& p : problems) {
        run.messages.push_back(p + " (left out of the evaluation)");
        run.whole = false;
    }

    TruthGathered g{results, run, {}, {}, {}, {}};
    std::vector<std::string> files;
    for (const std::string& arg : truthFiles) {
        for (std::string& f : ExpandTruth(arg, g.refused)) files.push_back(std::move(f));
    }
    for (const std::string& name : files) ReadTruth(g, name);
    for (const std::string& r : g.refused) run.messages.push_back("truth refused: " + r);
    for (const std::string& n : g.notScanned) run.messages.push_back("truth left out: " + n);
    if (!g.refused.empty() || !g.notScanned.empty()) run.whole = false;

    size_t withoutTruth = 0;
    const std::vector<EvaluatedRecording> evaluated = WithTruth(g, withoutTruth);
    const EvaluationTables tables = BuildEvaluation(evaluated, options);
    WriteEvaluation(outdir, tables, run);
    run.summary = EvaluationSummary(tables, evaluated.size(), withoutTruth, g);
    return true;
}

}  // namespace qv::scan
