// The detector run in this process over a stream of samples, and what it
// finds told as it finds it: the clips it writes (with their samples), its
// hourly levels, the calls its rate limit holds back, and how far it has
// read. Whoever runs it (the scan's worker, a station listening live) needs
// to know nothing of the model's hooks, its executive or its paths.
//
// The session owns what the model shares with its host: the host hooks
// (platform/HostHooks.h), the executive, and the model's fixed paths
// (model/DetectorFacts.h), which it lays out in a folder of its own and
// makes the process's working directory. The hooks and the working
// directory belong to the process: one session runs at a time, on one
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/DetectorFacts.h"
#include "platform/HostHooks.h"
#include "scan/core/Result.h"

namespace qv::scan {

// The detector's recording runs this many samples past the stream's end,
// so that a call in its last moments is still written (the clip feed lags
// the recording by its delay and its window; two more frames for the write).
inline constexpr int64_t kTailSamples = facts::kClipDelay + (facts::kClipWindowFrames + 2) * facts::kFrameSize;

// The first and last sample in the recording of the clip rows a..b-1 that
// Clip & Save reported.
void ClipSamples(int64_t updateCount, int64_t inFrameSize, int64_t windowSize, int64_t firstRow, int64_t endRow,
                 int64_t& first, int64_t& last);

// A clip the detector has written whole, with at least its first sample in
// the stream (one wholly in the silence after it is removed and counted in
// DetectorEnd::pastEnd instead).
struct FoundClip {
    std::string path;         // the file, relative to the session's folder
    int64_t firstSample = 0;  // in the stream; < 0: the clip holds silence before it
    int64_t lastSample = 0;   // inclusive
    double peak = 0.0;        // largest |sample|, full scale 1
    // The file's 16-bit samples as written, at facts::kSampleRate. False
    // only when they could be had neither from the stream nor from the file.
    bool samplesKnown = false;
    std::vector<int16_t> samples;
    // The stream around the clip as far as it is still kept, up to
    // kAroundSamples either side, turned to 16 bits as the clip is;
    // around[aroundClipAt] is the clip's first sample. Empty when the clip
    // itself was not had from the stream.
    std::vector<int16_t> around;
    size_t aroundClipAt = 0;
};

// How much of the stream either side of a clip its score looks at.
inline constexpr int64_t kAroundSamples = 3 * facts::kSampleRate;

// Where a session tells what the detector finds, on the thread that runs
// it, while it runs.
class DetectorSink {
public:
    virtual ~DetectorSink() = default;
    // The file is the sink's to move away or remove: the session leaves it
    // where it is, where the next run in the folder finds it.
    virtual void Clip(const FoundClip& clip) = 0;
    // Each hourly line To Log File writes, numbered from 0 (the line at the
    // start); db is NaN for a line without a value.
    virtual void Level(const LevelLine& line) { (void)line; }
    // Calls the rate limit kept from becoming clips, as they end.
    virtual void HeldCalls(int64_t count) { (void)count; }
    // Samples of the stream read so far, of all it holds: a few times a
    // second at most, and once more when the detector lets go of it.
    virtual void Progress(int64_t samplesDone, int64_t samplesInAll) {
        (void)samplesDone;
        (void)samplesInAll;
    }
};

// How a run ended.
struct DetectorEnd {
    int status = 0;        // the detector's exit status: 0 when it ran to its end
    int stopSignal = 0;    // a stop signal ended it part way: nothing it found is whole
    std::string messages;  // what the detector said on its error stream, less the last line ends
    // The stream's last, partial hour, which no hourly line covers: when the
    // detector ended well, and the stream does not end on a whole hour.
    std::optional<LevelLine> lastLevel;
    int64_t pastEnd = 0;    // clips wholly in the silence after the stream, removed
    double runSeconds = 0;  // the detector's run, from start to end
};

class DetectorSession {
public:
    // folder: absolute, where the model finds its paths; it may hold what
    // an earlier session left there.
    explicit DetectorSession(std::string folder);
    ~DetectorSession();
    DetectorSession(const DetectorSession&) = delete;
    DetectorSession& operator=(const DetectorSession&) = delete;

    // Makes the folder and the model's clip folder in it, and makes it the
    // working directory, where Run needs it.
    bool Enter(std::string* error);

    // Runs the detector over the stream that open makes: a wave file of
    // `samples` mono 16-bit samples at facts::kSampleRate behind a 44-byte
    // header (RecordingSource, scan/audio/Decode.h). The detector may open
    // it more than once; each stream starts at its beginning. It runs to
    // kTailSamples past the stream's end, or less once nothing more can
    // come of it; a stop signal (SIGINT, SIGTERM, SIGHUP) ends it part way.
    // After Enter. False only when the run could not start, with the reason.
    bool Run(const host::SourceOpener& open, int64_t samples, DetectorSink& sink, DetectorEnd* end,
             std::string* error);

    // Bytes of the stream kept for the clips' samples. A clip reaches back
    // from the frame being read by its delay, its window and a frame or two
    // more (about 130 kB); a clip beyond what is kept is read back from its
    // file instead.
    static constexpr size_t kKeptStreamBytes = size_t{1} << 20;
    void SetKeptStreamBytes(size_t bytes) { keptBytes_ = bytes; }

private:
    struct Running;

    std::string folder_;
    size_t keptBytes_ = kKeptStreamBytes;
};

}  // namespace qv::scan
