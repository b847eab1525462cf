// What the scan knows of one recording once it has run: its outcome, what
// the file was, its detections and its hourly levels. The journal
// (scan/journal) keeps one per recording; every table is made from them.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::scan {

struct Detection {
    std::string clip;         // relative to OUTDIR, '/' separated
    int64_t firstSample = 0;  // of the clip in the recording, at 22050 Hz (< 0: it holds silence before it)
    int64_t lastSample = 0;   // inclusive
    double peak = 0.0;        // largest |sample|, full scale 1
    // How much the clip sounds like the call (scan/audio/Score.h); NaN: not scored.
    double score = std::numeric_limits<double>::quiet_NaN();
    double snrDb = std::numeric_limits<double>::quiet_NaN();
    double modulationHz = std::numeric_limits<double>::quiet_NaN();
    // The score's parts; NaN also for a detection an earlier version
    // scored (its score then is that version's: --force scores it anew).
    double beat = std::numeric_limits<double>::quiet_NaN();
    double band = std::numeric_limits<double>::quiet_NaN();
    double persistence = std::numeric_limits<double>::quiet_NaN();
};

struct LevelLine {
    int64_t line = 0;  // n-th line of the run: written at base step n * 9690, of the hour before it
    double db = 0.0;
    // The seconds of recording the level is the mean of, ending where line
    // n would be written: a whole hour, less for the recording's last
    // partial hour, 0 for the line at the start (no hour yet).
    double seconds = -1;  // < 0: as the line's place says (a whole hour, or 0 for line 0)
};

// What tells one state of a recording file from another: a copy made while
// the recorder still wrote, or a file appended to since, differs here.
struct FileIdentity {
    uint64_t size = 0;
    int64_t mtimeNs = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string hash;  // of the first and last 64 KiB

    bool operator==(const FileIdentity&) const = default;
};

// Reads the identity of the file at path (following links); false when it
// cannot be read.
bool ReadFileIdentity(const std::string& path, FileIdentity& out, std::string* error = nullptr);
// What differs, for the user ("size 1000 -> 2000"); empty when equal.
std::string IdentityChange(const FileIdentity& before, const FileIdentity& now);

enum class Outcome {
    kOk,       // read to its end
    kPartial,  // read in part (damaged or cut): its detections stand, the rest is named
    kFailed,   // nothing of it could be used
};

const char* OutcomeName(Outcome o);

// The scan's options that shape a result: a result made under others is out
// of date. The journal keeps them as one text (scan/journal/Record.h).
struct ResultOptions {
    std::string timeZone = "UTC";  // of times in file names without one: the site's, else --timezone
    int channel = 0;               // 0: all channels averaged; k >= 1: channel k only
    bool timestamps = true;        // start times read from the file and its name

    bool operator==(const ResultOptions&) const = default;
};

struct RecordingResult {
    std::string recording;  // the path as given on the command line (the latest scan's)
    std::string absPath;    // canonical: folders resolved, the file's own name kept
    std::string key;        // recording path below its INPUT, without extension
    Outcome outcome = Outcome::kFailed;
    std::string reason;     // why failed or partial
    double duration = 0.0;  // seconds, in the file's own rate
    double secondsRead = 0.0;  // of duration, actually decoded (less when partial)
    int64_t samples = 0;       // at 22050 Hz, as the detector saw them
    std::optional<int64_t> start;  // UTC microseconds
    std::string startSource;       // "name", "guano" or empty
    bool startZoneAssumed = false; // a name without a zone, read in --timezone
    std::optional<std::pair<double, double>> position;  // latitude, longitude the file gives (GUANO)
    std::string format;
    int rate = 0;
    int channels = 0;
    double runSeconds = 0.0;
    long peakKiB = 0;  // the worker's peak resident memory
    FileIdentity file;
    bool haveFile = false;
    // The options it was made under; absent when its file does not say (an
    // early version's) or says it in a form this version cannot read, which
    // unreadOptions then keeps as it was.
    std::optional<ResultOptions> options;
    std::string unreadOptions;
    int64_t pastEnd = 0;  // all-silent clips past the recording's end, not listed
    int64_t heldCalls = 0;  // calls the detector's rate limit kept from becoming clips
    std::vector<std::string> notes;  // for scan.log: time-zone choices, why scanned again, ...
    std::vector<Detection> detections;
    std::vector<LevelLine> levels;

    bool Usable() const { return outcome != Outcome::kFailed; }
};

}  // namespace qv::scan
