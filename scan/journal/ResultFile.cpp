#include "scan/journal/ResultFile.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <limits>
#include <type_traits>

#include "platform/HostIo.h"
#include "scan/core/Files.h"
#include "scan/journal/Record.h"

namespace fs = std::filesystem;

namespace qv::scan {

namespace {

constexpr std::string_view kMagic = "quelvarn5-scan result 1";

// A result as its lines fill it; seconds_read came later, and a result
// without it was read whole when ok.
struct Parsing {
    RecordingResult r;
    bool haveRead = false;
};

using FieldReader = bool (*)(const RecordLine&, Parsing&, std::string*);

template <std::string RecordingResult::*M>
bool TextOf(const RecordLine& l, Parsing& p, std::string* error) {
    return l.Text(0, p.r.*M, error);
}

template <double RecordingResult::*M>
bool RealOf(const RecordLine& l, Parsing& p, std::string* error) {
    return l.Real(0, p.r.*M, error);
}

template <auto M, int64_t Lo = std::numeric_limits<int64_t>::min(), int64_t Hi = std::numeric_limits<int64_t>::max()>
bool IntOf(const RecordLine& l, Parsing& p, std::string* error) {
    int64_t n = 0;
    if (!l.Int(0, n, error, Lo, Hi)) return false;
    p.r.*M = static_cast<std::remove_reference_t<decltype(p.r.*M)>>(n);
    return true;
}

bool StatusOf(const RecordLine& l, Parsing& p, std::string* error) {
    std::string v;
    if (!l.Text(0, v, error)) return false;
    for (const Outcome o : {Outcome::kOk, Outcome::kPartial, Outcome::kFailed}) {
        if (v == OutcomeName(o)) {
            p.r.outcome = o;
            return true;
        }
    }
    // Damage, never taken for success.
    return l.Bad(error, "unknown status \"" + ShownField(l.fields[0]) + "\"");
}

bool StartOf(const RecordLine& l, Parsing& p, std::string* error) {
    int64_t us = 0;
    if (l.fields[0].empty()) {
        p.r.start.reset();
        return true;
    }
    if (!l.Int(0, us, error)) return false;
    p.r.start = us;
    return true;
}

bool PositionOf(const RecordLine& l, Parsing& p, std::string* error) {
    double lat = 0, lon = 0;
    if (!l.FieldCount({2}, error) || !l.Real(0, lat, error) || !l.Real(1, lon, error)) return false;
    p.r.position = std::make_pair(lat, lon);
    return true;
}

bool FileOf(const RecordLine& l, Parsing& p, std::string* error) {
    if (!l.FieldCount({5}, error) || !l.Identity(0, p.r.file, error)) return false;
    p.r.haveFile = true;
    return true;
}

bool OptionsOf(const RecordLine& l, Parsing& p, std::string* error) {
    std::string text;
    if (!l.Text(0, text, error)) return false;
    // Options this version cannot read are no damage (a later version may
    // write more): the result counts as made under other options.
    ResultOptions o;
    p.r.options.reset();
    p.r.unreadOptions.clear();
    if (!text.empty() && ParseOptions(text, o, nullptr)) {
        p.r.options = std::move(o);
    } else {
        p.r.unreadOptions = std::move(text);
    }
    return true;
}

bool DetectionOf(const RecordLine& l, Parsing& p, std::string* error) {
    Detection d;
    // Four fields before detections were scored, seven while the score had
    // no parts, ten since.
    if (!l.FieldCount({4, 7, 10}, error) || !l.Text(0, d.clip, error) || !l.Int(1, d.firstSample, error) ||
        !l.Int(2, d.lastSample, error) || !l.Real(3, d.peak, error)) {
        return false;
    }
    if (l.fields.size() >= 7 &&
        (!l.Real(4, d.score, error) || !l.Real(5, d.snrDb, error) || !l.Real(6, d.modulationHz, error))) {
        return false;
    }
    if (l.fields.size() == 10 &&
        (!l.Real(7, d.beat, error) || !l.Real(8, d.band, error) || !l.Real(9, d.persistence, error))) {
        return false;
    }
    p.r.detections.push_back(std::move(d));
    return true;
}

bool LevelOf(const RecordLine& l, Parsing& p, std::string* error) {
    LevelLine v;
    if (!l.FieldCount({2, 3}, error) || !l.Int(0, v.line, error) || !l.Real(1, v.db, error)) return false;
    if (l.fields.size() == 3 && !l.Real(2, v.seconds, error)) return false;
    p.r.levels.push_back(v);
    return true;
}

struct ResultKey {
    std::string_view key;
    FieldReader read;
};

constexpr ResultKey kResultKeys[] = {
    {"recording", TextOf<&RecordingResult::recording>},
    {"path", TextOf<&RecordingResult::absPath>},
    {"key", TextOf<&RecordingResult::key>},
    {"status", StatusOf},
    {"reason", TextOf<&RecordingResult::reason>},
    {"duration", RealOf<&RecordingResult::duration>},
    {"seconds_read",
     [](const RecordLine& l, Parsing& p, std::string* error) {
         p.haveRead = true;
         return l.Real(0, p.r.secondsRead, error);
     }},
    {"samples", IntOf<&RecordingResult::samples>},
    {"start", StartOf},
    {"start_source", TextOf<&RecordingResult::startSource>},
    {"start_zone",
     [](const RecordLine& l, Parsing& p, std::string* error) {
         std::string v;
         if (!l.Text(0, v, error)) return false;
         p.r.startZoneAssumed = v == "assumed";
         return true;
     }},
    {"position", PositionOf},
    {"format", TextOf<&RecordingResult::format>},
    {"rate", IntOf<&RecordingResult::rate, 0, 100000000>},
    {"channels", IntOf<&RecordingResult::channels, 0, 100000>},
    {"run_seconds", RealOf<&RecordingResult::runSeconds>},
    {"peak_rss_kib",
     IntOf<&RecordingResult::peakKiB, std::numeric_limits<long>::min(), std::numeric_limits<long>::max()>},
    {"file", FileOf},
    {"options", OptionsOf},
    {"past_end", IntOf<&RecordingResult::pastEnd>},
    {"calls_not_clipped", IntOf<&RecordingResult::heldCalls>},
    {"note",
     [](const RecordLine& l, Parsing& p, std::string* error) {
         return l.Text(0, p.r.notes.emplace_back(), error);
     }},
    {"detection", DetectionOf},
    {"level", LevelOf},
};

}  // namespace

std::string SerializeResult(const RecordingResult& r) {
    RecordWriter w(kMagic);
    w.Line("recording").Text(r.recording);
    w.Line("path").Text(r.absPath);
    w.Line("key").Text(r.key);
    w.Line("status").Text(OutcomeName(r.outcome));
    w.Line("reason").Text(r.reason);
    w.Line("duration").Real(r.duration);
    w.Line("seconds_read").Real(r.secondsRead);
    w.Line("samples").Int(r.samples);
    w.Line("start");
    if (r.start) {
        w.Int(*r.start);
    } else {
        w.Text("");
    }
    w.Line("start_source").Text(r.startSource);
    if (r.startZoneAssumed) w.Line("start_zone").Text("assumed");
    if (r.position) w.Line("position").Real(r.position->first).Real(r.position->second);
    w.Line("format").Text(r.format);
    w.Line("rate").Int(r.rate);
    w.Line("channels").Int(r.channels);
    w.Line("run_seconds").Real(r.runSeconds);
    w.Line("peak_rss_kib").Int(r.peakKiB);
    if (r.haveFile) w.Line("file").Identity(r.file);
    w.Line("options").Text(r.options ? OptionsText(*r.options) : r.unreadOptions);
    w.Line("past_end").Int(r.pastEnd);
    w.Line("calls_not_clipped").Int(r.heldCalls);
    for (const std::string& n : r.notes) w.Line("note").Text(n);
    for (const Detection& d : r.detections) {
        w.Line("detection").Text(d.clip).Int(d.firstSample).Int(d.lastSample).Real(d.peak);
        w.Real(d.score).Real(d.snrDb).Real(d.modulationHz);
        // A detection scored without parts (an earlier version) is written
        // back as it was read.
        if (!std::isnan(d.beat) || !std::isnan(d.band) || !std::isnan(d.persistence)) {
            w.Real(d.beat).Real(d.band).Real(d.persistence);
        }
    }
    for (const LevelLine& l : r.levels) {
        w.Line("level").Int(l.line).Real(l.db);
        if (l.seconds >= 0) w.Real(l.seconds);
    }
    return w.Finish();
}

bool ParseResult(std::string_view text, RecordingResult& out, std::string* error) {
    std::vector<RecordLine> lines;
    if (!SplitRecord(text, kMagic, lines, error)) return false;
    Parsing p;
    for (const RecordLine& l : lines) {
        // A key this version does not know is a later version's: passed over.
        const auto k = std::find_if(std::begin(kResultKeys), std::end(kResultKeys),
                                    [&](const ResultKey& rk) { return rk.key == l.key; });
        if (k != std::end(kResultKeys) && !k->read(l, p, error)) return false;
    }
    if (!p.haveRead && p.r.outcome == Outcome::kOk) p.r.secondsRead = p.r.duration;
    if (p.r.recording.empty()) return Fail(error, "no recording named");
    if (p.r.key.empty()) return Fail(error, "no key");
    out = std::move(p.r);
    return true;
}

std::string DamagedResult(const std::string& path, const std::string& why) {
    return "damaged or unreadable result " + path + (why.empty() ? "" : ": " + why);
}

}  // namespace qv::scan
