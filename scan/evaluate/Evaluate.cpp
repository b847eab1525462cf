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

int Column(const std::vector<std::string_view>& header, std::string_view name) {
    for (size_t i = 0; i < header.size(); ++i) {
        if (Trim(header[i]) == name) return static_cast<int>(i);
    }
    return -1;
}

bool ParseRaven(const std::string& name, const std::vector<std::string_view>& lines, TruthFile& out,
                std::string* error) {
    const auto header = SplitTabs(lines[0]);
    const int beginCol = Column(header, "Begin Time (s)"), endCol = Column(header, "End Time (s)");
    const int pathCol = Column(header, "Begin Path"), fileCol = Column(header, "Begin File");
    const int offsetCol = Column(header, "File Offset (s)"), selCol = Column(header, "Selection");
    if (endCol < 0) return LineError(error, name, 1, "no End Time (s) column");
    const bool named = pathCol >= 0 || fileCol >= 0;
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
        auto cell = [&](int col) { return col >= 0 && static_cast<size_t>(col) < f.size() ? Trim(f[col]) : std::string_view(); };
        const int needed = std::max({beginCol, endCol, pathCol, fileCol, offsetCol, selCol});
        if (static_cast<size_t>(needed) >= f.size()) {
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
            if (offsetCol >= 0) {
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
        if (selCol >= 0) {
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
        if (named && offsetCol < 0) {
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

int OneOf(const std::vector<RecordingResult>& results, const std::vector<int>& found, const std::string& name,
          std::string* error) {
    if (found.size() == 1) return found[0];
    if (found.size() > 1) {
        std::string which;
        for (size_t i = 0; i < found.size(); ++i) {
            which += (i == 0 ? "" : i + 1 == found.size() ? " and " : ", ") + results[found[i]].recording;
        }
        Fail(error, name + " could be any of the scanned recordings " + which);
    }
    return -1;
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
    if (!lines.empty() && Column(SplitTabs(lines[0]), "Begin Time (s)") >= 0) {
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

int FindRecordingByPath(const std::vector<RecordingResult>& results, const std::string& path, std::string* error) {
    if (error) error->clear();
    std::vector<int> found;
    // A path written on this system: the same file, however spelt. The
    // file's own name is kept, as the results keep it.
    if (path.find('\\') == std::string::npos) {
        std::error_code ec;
        const fs::path p = fs::absolute(host::FsPath(path), ec);
        if (!ec && p.has_filename()) {
            const fs::path dir = fs::weakly_canonical(p.parent_path(), ec);
            const std::string canonical = host::PathText(dir / p.filename());
            for (size_t i = 0; !ec && i < results.size(); ++i) {
                if (results[i].absPath == canonical) found.push_back(static_cast<int>(i));
            }
            if (!found.empty()) return found[0];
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
        if (n > best) found.clear();
        best = n;
        found.push_back(static_cast<int>(i));
    }
    return OneOf(results, found, path, error);
}

int FindRecordingByFile(const std::vector<RecordingResult>& results, const std::string& fileName, std::string* error) {
    if (error) error->clear();
    std::vector<int> found;
    for (size_t i = 0; i < results.size(); ++i) {
        if (BaseName(PathOf(results[i])) == fileName) found.push_back(static_cast<int>(i));
    }
    return OneOf(results, found, fileName, error);
}

int FindRecordingByStem(const std::vector<RecordingResult>& results, const std::string& stem, std::string* error) {
    if (error) error->clear();
    std::vector<int> found;
    for (size_t i = 0; i < results.size(); ++i) {
        const std::string base = BaseName(PathOf(results[i]));
        const size_t dot = base.rfind('.');
        if (base == stem || (dot != std::string::npos && dot > 0 && base.compare(0, dot, stem) == 0 && dot == stem.size())) {
            found.push_back(static_cast<int>(i));
        }
    }
    return OneOf(results, found, stem, error);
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

bool ParseEvaluationCsv(const std::string& text, std::vector<EvaluationRow>& rows) {
    rows.clear();
    size_t pos = 0;
    int line = 1;
    std::vector<std::string> f;
    auto fail = [&rows] {
        rows.clear();
        return false;
    };
    if (!NextCsvRecord(text, pos, line, f, nullptr)) return false;
    std::string header;
    for (size_t i = 0; i < f.size(); ++i) header += (i ? "," : "") + f[i];
    if (header != kEvaluationHeader) return false;
    auto optional = [](const std::string& s, double& v) {
        if (s.empty()) {
            v = std::numeric_limits<double>::quiet_NaN();
            return true;
        }
        return ParseNumber(s, v);
    };
    auto count = [](const std::string& s, int64_t& v) {
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        return !s.empty() && ec == std::errc() && end == s.data() + s.size() && v >= 0;
    };
    while (pos < text.size()) {
        if (!NextCsvRecord(text, pos, line, f, nullptr)) return fail();
        if (f.size() == 1 && f[0].empty()) continue;
        EvaluationRow r;
        if (f.size() != 9 || f[0].empty()) return fail();
        r.level = f[0];
        r.name = f[1];
        if (!optional(f[2], r.threshold) || !count(f[3], r.tp) || !count(f[4], r.fp) || !count(f[5], r.fn) ||
            !optional(f[6], r.precision) || !optional(f[7], r.recall) || !optional(f[8], r.f1)) {
            return fail();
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

}  // namespace

int RunEvaluate(const std::string& outdirIn, const std::vector<std::string>& truthFiles, const TableOptions& options,
                std::FILE* err, std::FILE* out) {
    if (outdirIn.empty()) {
        std::fprintf(err, "quelvarn5-scan: the output folder name is empty\n");
        return 2;
    }
    if (truthFiles.empty()) {
        std::fprintf(err, "quelvarn5-scan: --evaluate needs truth files (Raven selection tables or Audacity labels)\n");
        return 2;
    }
    std::error_code ec;
    const std::string outdir = host::PathText(fs::absolute(host::FsPath(outdirIn), ec).lexically_normal());
    std::vector<std::string> problems;
    const std::vector<RecordingResult> results = LoadResults(outdir, &problems);
    if (results.empty()) {
        std::fprintf(err, "quelvarn5-scan: %s holds no scan results to evaluate\n", outdir.c_str());
        return 2;
    }
    int status = 0;
    for (const std::string& p : problems) {
        std::fprintf(err, "quelvarn5-scan: %s (left out of the evaluation)\n", p.c_str());
        status = 1;
    }

    std::vector<std::string> refused, files;
    for (const std::string& arg : truthFiles) {
        for (std::string& f : ExpandTruth(arg, refused)) files.push_back(std::move(f));
    }
    // Which file gave each recording its truth: one source per recording,
    // or the same calls would count twice.
    std::map<int, std::string> sourceOf;
    std::map<int, std::vector<Span>> truth;
    std::vector<std::string> notScanned;
    for (const std::string& name : files) {
        std::string text, error;
        TruthFile tf;
        if (!ReadWholeFile(name, text)) {
            refused.push_back(name + ": cannot be read");
            continue;
        }
        if (!ParseTruthFile(name, text, tf, &error)) {
            refused.push_back(error);
            continue;
        }
        if (tf.pointLabels > 0) {
            std::fprintf(err,
                         "quelvarn5-scan: %s: %zu call(s) marked as a point (start = end) overlap no detection and "
                         "count as missed; mark calls as regions\n",
                         name.c_str(), tf.pointLabels);
        }
        // The calls of this file by recording; the names each was given by.
        std::map<int, std::vector<Span>> mine;
        std::map<std::string, int> byName;  // a name resolved once
        auto resolve = [&](const TruthCall* c) -> int {
            const std::string key = !tf.stem.empty() ? "stem:" + tf.stem : !c->path.empty() ? "path:" + c->path : "file:" + c->file;
            auto it = byName.find(key);
            if (it != byName.end()) return it->second;
            std::string why;
            const std::string shown = !tf.stem.empty() ? tf.stem : !c->path.empty() ? c->path : c->file;
            const int i = !tf.stem.empty()  ? FindRecordingByStem(results, tf.stem, &why)
                          : !c->path.empty() ? FindRecordingByPath(results, c->path, &why)
                                             : FindRecordingByFile(results, c->file, &why);
            int use = i;
            if (!why.empty()) {
                refused.push_back(name + ": " + why + "; its calls are left out");
            } else if (i < 0) {
                notScanned.push_back(name + ": " + shown + " is not among the scanned recordings");
            } else if (!results[i].Usable()) {
                notScanned.push_back(name + ": " + results[i].recording + " could not be scanned (" + results[i].reason + ")");
                use = -1;
            } else if (!results[i].absPath.empty() && !fs::exists(host::FsPath(results[i].absPath), ec) && !ec) {
                notScanned.push_back(name + ": " + results[i].recording +
                                     " no longer exists since it was scanned (left out of the tables)");
                use = -1;
            } else if (sourceOf.count(i)) {
                refused.push_back(name + ": truth for " + results[i].recording + " was given already by " +
                                  sourceOf[i] + "; this file's calls for it are left out");
                use = -1;
            }
            byName[key] = use;
            if (use >= 0) mine[use];  // truth, even when it holds no call
            return use;
        };
        if (!tf.stem.empty()) resolve(nullptr);
        for (const TruthCall& c : tf.calls) {
            const int i = resolve(&c);
            if (i >= 0) mine[i].push_back({c.begin, c.end});
        }
        for (auto& [i, calls] : mine) {
            const double duration = results[i].duration;  // a plain copy: clang 14 cannot capture a binding
            const size_t past = static_cast<size_t>(std::count_if(
                calls.begin(), calls.end(), [duration](const Span& c) { return c.begin >= duration; }));
            if (past > 0) {
                std::fprintf(err,
                             "quelvarn5-scan: %s: %zu call(s) begin after the end of %s (%.3f s): they count as "
                             "missed; are the times offsets in that recording?\n",
                             name.c_str(), past, results[i].recording.c_str(), results[i].duration);
            }
            sourceOf[i] = name;
            truth[i] = std::move(calls);
        }
    }
    for (const std::string& r : refused) std::fprintf(err, "quelvarn5-scan: truth refused: %s\n", r.c_str());
    for (const std::string& n : notScanned) std::fprintf(err, "quelvarn5-scan: truth left out: %s\n", n.c_str());
    if (!refused.empty() || !notScanned.empty()) status = 1;

    std::vector<EvaluatedRecording> evaluated;
    size_t withoutTruth = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        const RecordingResult& r = results[i];
        if (!r.Usable() || (!r.absPath.empty() && !fs::exists(host::FsPath(r.absPath), ec) && !ec)) continue;
        auto it = truth.find(static_cast<int>(i));
        if (it == truth.end()) {
            std::fprintf(err, "quelvarn5-scan: no truth for %s: left out of the evaluation\n", r.recording.c_str());
            ++withoutTruth;
            continue;
        }
        evaluated.push_back({&r, it->second});
    }

    const EvaluationTables tables = BuildEvaluation(evaluated, options);
    const fs::path d = host::FsPath(outdir);
    for (const auto& [file, content] : {std::pair<const char*, const std::string*>{"evaluation.csv", &tables.csv},
                                        {"evaluation_nights.csv", &tables.nights}}) {
        const std::string path = host::PathText(d / file);
        std::string error;
        if (WriteFileAtomic(path, *content, &error)) continue;
        // An older evaluation left under the name would pass for this one.
        if (fs::is_regular_file(host::FsPath(path), ec)) fs::remove(host::FsPath(path), ec);
        std::fprintf(err, "quelvarn5-scan: %s\n", error.c_str());
        status = 1;
    }

    const MatchCounts& o = tables.overall;
    auto shown = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    const Rates rates = RatesOf(o);
    std::fprintf(out, "%zu recording(s) evaluated: tp %lld, fp %lld, fn %lld, precision %s, recall %s, f1 %s\n",
                 evaluated.size(), static_cast<long long>(o.tp), static_cast<long long>(o.fp),
                 static_cast<long long>(o.fn), shown(rates.precision).c_str(), shown(rates.recall).c_str(), shown(rates.f1).c_str());
    std::fprintf(out, "present on %zu nights, detected on %zu of them; detections on %zu nights without a true call\n",
                 tables.nightsPresent, tables.nightsPresentDetected, tables.nightsDetectedOnly);
    if (tables.recordingsWithoutStart > 0) {
        std::fprintf(out, "%zu recording(s) without a start time: counted in no night\n", tables.recordingsWithoutStart);
    }
    if (withoutTruth > 0) std::fprintf(out, "%zu scanned recording(s) without truth left out\n", withoutTruth);
    if (!refused.empty()) std::fprintf(out, "%zu truth file(s) or part(s) refused (see above)\n", refused.size());
    if (!notScanned.empty()) {
        std::fprintf(out, "%zu recording(s) with truth not scanned, left out:\n", notScanned.size());
        for (const std::string& n : notScanned) std::fprintf(out, "  %s\n", n.c_str());
    }
    return status;
}

}  // namespace qv::scan
