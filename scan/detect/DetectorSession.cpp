#include "scan/detect/DetectorSession.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "blocks/io/ClipWriters.h"
#include "exec/Executive.h"
#include "exec/OutputLogging.h"
#include "model/DetectorModel.h"
#include "platform/HostFile.h"
#include "platform/HostIo.h"
#include "platform/HostPath.h"
#include "platform/HostSystem.h"
#include "platform/RoundedMath.h"
#include "scan/audio/Decode.h"
#include "scan/core/Files.h"
#include "scan/detect/StreamKeep.h"

namespace fs = std::filesystem;

namespace qv::scan {

namespace {

// The detector's error stream, in the session's folder.
constexpr const char* kMessagesFile = "messages.txt";
// A 16-bit sample as From Wave File hands it on.
constexpr double kFromSample16 = 3.0517578125e-05;

// The frames of the stream's last hour that no hourly line covers: their
// mean level is the stream's last, partial level.
class PartialHour {
public:
    explicit PartialHour(int64_t samples) : frames_((samples + facts::kFrameSize - 1) / facts::kFrameSize) {}
    // Each frame's energy sum, in order, as the detector's level buffer takes it.
    void Add(double frameEnergySum) {
        const int64_t f = seen_++;
        if (f >= frames_) return;  // the silence after the stream
        if (f % facts::kHourlySteps == 0) sum_ = 0.0;
        sum_ += frameEnergySum;
    }
    // Formed as the hourly line forms its mean: a sum over the frames,
    // scaled to one sample, in decibels. None when the stream ends on a
    // whole hour or was not run to its end.
    std::optional<LevelLine> Level() const {
        const int64_t partial = frames_ % facts::kHourlySteps;
        if (partial == 0 || seen_ < frames_) return std::nullopt;
        LevelLine l;
        l.line = frames_ / facts::kHourlySteps + 1;
        const double mean = sum_ / static_cast<double>(partial * facts::kFrameSize);
        l.db = mean > 0.0 ? 10.0 * rounded::Log10(mean) : -std::numeric_limits<double>::infinity();
        l.seconds = static_cast<double>(partial * facts::kFrameSize) / facts::kSampleRate;
        return l;
    }

private:
    int64_t frames_;
    int64_t seen_ = 0;
    double sum_ = 0.0;
};

// Clips held back until the stream has been read on past them, so that
// their score hears what follows them too; told as soon as it has.
struct Waiting {
    std::deque<FoundClip> clips;
    std::function<void()> onRead;  // empty once the run is over
};

// The stream the detector reads, passed through while it is kept and the
// samples read are told to the sink now and then.
class TapSource : public host::ByteSource {
public:
    TapSource(std::unique_ptr<host::ByteSource> inner, std::shared_ptr<StreamKeep> keep,
              std::shared_ptr<DetectorSink*> sink, std::shared_ptr<Waiting> waiting)
        : inner_(std::move(inner)),
          keep_(std::move(keep)),
          stream_(keep_->Restart()),
          sink_(std::move(sink)),
          waiting_(std::move(waiting)) {}
    ~TapSource() override { Tell(true); }
    uint64_t Size() const override { return inner_->Size(); }
    long long ReadAt(uint64_t pos, void* buf, size_t n) override {
        const long long got = inner_->ReadAt(pos, buf, n);
        if (got > 0) {
            keep_->Keep(stream_, pos, static_cast<const unsigned char*>(buf), static_cast<size_t>(got));
            done_ = std::max(done_, pos + static_cast<uint64_t>(got));
            Tell(false);
            if (waiting_->onRead) waiting_->onRead();
        }
        return got;
    }

private:
    void Tell(bool last) {
        if (*sink_ == nullptr) return;  // the run is over
        const auto now = std::chrono::steady_clock::now();
        if (!last && now - told_ < std::chrono::milliseconds(200)) return;
        told_ = now;
        const uint64_t header = kWaveHeaderSize;
        (*sink_)->Progress(static_cast<int64_t>(done_ > header ? (done_ - header) / 2 : 0),
                           static_cast<int64_t>(Size() > header ? (Size() - header) / 2 : 0));
    }

    std::unique_ptr<host::ByteSource> inner_;
    std::shared_ptr<StreamKeep> keep_;
    uint64_t stream_;
    std::shared_ptr<DetectorSink*> sink_;
    std::shared_ptr<Waiting> waiting_;
    uint64_t done_ = 0;
    std::chrono::steady_clock::time_point told_{};
};

// The samples of a clip of n samples from its file (a 16-bit mono wave file).
bool ReadClipSamples(const std::string& path, int64_t n, std::vector<int16_t>& out) {
    SF_INFO info{};
    SoundFile file = SoundFile::Open(path, info);
    SNDFILE* f = file.get();
    if (f == nullptr || info.channels != 1) return false;
    out.resize(static_cast<size_t>(std::clamp<sf_count_t>(info.frames, 0, std::max<int64_t>(n, 0))));
    const sf_count_t got = sf_read_short(f, out.data(), static_cast<sf_count_t>(out.size()));
    out.resize(static_cast<size_t>(std::max<sf_count_t>(got, 0)));
    return true;
}

// The text of a file the run wrote, without its last line ends.
std::string ReadBack(std::FILE* f) {
    std::string text;
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

void ClipSamples(int64_t updateCount, int64_t inFrameSize, int64_t windowSize, int64_t firstRow, int64_t endRow,
                 int64_t& first, int64_t& last) {
    const int64_t row0 = updateCount * inFrameSize - (windowSize - inFrameSize);
    first = row0 + firstRow - facts::kClipDelay;
    last = row0 + endRow - 1 - facts::kClipDelay;
}

// One run's listeners on the model's hooks.
struct DetectorSession::Running {
    Running(DetectorSink& s, int64_t n, size_t keptBytes, DetectorEnd& e)
        : sink(std::make_shared<DetectorSink*>(&s)),
          samples(n),
          keep(std::make_shared<StreamKeep>(keptBytes, kWaveHeaderSize)),
          waiting(std::make_shared<Waiting>()),
          lastHour(n),
          end(e) {}
    // Whatever the run leaves behind (a stream the model did not close)
    // tells no one.
    ~Running() {
        waiting->onRead = nullptr;
        *sink = nullptr;
        host::ClearHooks();
    }

    void Hook(const host::SourceOpener& open) {
        host::MountSource(HostPath(facts::kRecordingPath), [open, keep = keep, sink = sink, waiting = waiting]()
                                                                -> std::unique_ptr<host::ByteSource> {
            std::unique_ptr<host::ByteSource> s = open();
            if (!s) return s;
            return std::make_unique<TapSource>(std::move(s), keep, sink, waiting);
        });
        waiting->onRead = [this] { Tell(false); };
        // What the run writes is the sink's to keep and make durable; it
        // stops the run by a signal, and wants nothing of the silence after
        // the stream once nothing more can come of it.
        host::SetSyncLeftToHost(true);
        host::SetEndWhenSettled(true);
        host::SetStopLeftToHost(true);
        host::SetClipObserver([this](const host::ClipWritten& c) { Clip(c); });
        host::SetHeldCallObserver([this](int64_t n) { (*sink)->HeldCalls(n); });
        host::SetFrameLevelObserver([this](double frameEnergySum) { lastHour.Add(frameEnergySum); });
        host::SetLogObserver([this](const host::LogWritten& line) {
            LevelLine l;
            l.line = logLines++;
            l.db = line.count > 0 ? line.values[0] : std::nan("");
            (*sink)->Level(l);
        });
    }

    void Clip(const host::ClipWritten& c) {
        FoundClip clip;
        ClipSamples(c.updateCount, c.inFrameSize, c.windowSize, c.firstRow, c.endRow, clip.firstSample,
                    clip.lastSample);
        if (clip.firstSample >= samples) {
            // All of it lies past the end: the detector's own silence.
            ++end.pastEnd;
            host::RemoveFile(c.hostPath);
            return;
        }
        clip.path = c.hostPath;
        clip.peak = c.peak;
        clip.samplesKnown = FromStream(clip) ||
                            ReadClipSamples(c.hostPath, clip.lastSample - clip.firstSample + 1, clip.samples);
        waiting->clips.push_back(std::move(clip));
        Tell(false);
    }

    // The clips whose stream has been read kAroundSamples on past them (or
    // to its end), or all of them: each with what is kept around it.
    void Tell(bool all) {
        std::deque<FoundClip>& q = waiting->clips;
        while (!q.empty()) {
            FoundClip& clip = q.front();
            const int64_t until = std::min(clip.lastSample + kAroundSamples, samples - 1);
            int16_t s = 0;
            if (!all && clip.samplesKnown && until >= 0 && !keep->Sample(until, s)) {
                // Not read so far yet; a stream read afresh from its start
                // (the detector opening it again) has let go of the clip.
                if (keep->Sample(std::max<int64_t>(clip.firstSample, 0), s)) break;
            }
            if (clip.samplesKnown) Around(clip);
            FoundClip told = std::move(clip);
            q.pop_front();
            (*sink)->Clip(told);
        }
    }

    // The clip's samples as Clip & Save wrote them: the stream's, delayed
    // and cut (zeros before the stream and after it), each turned to 16 bits
    // again by the clip writer's own rounding.
    bool FromStream(FoundClip& clip) const {
        std::vector<int16_t>& out = clip.samples;
        out.clear();
        out.reserve(static_cast<size_t>(std::max<int64_t>(clip.lastSample - clip.firstSample + 1, 0)));
        for (int64_t i = clip.firstSample; i <= clip.lastSample; ++i) {
            int16_t s = 0;
            if (!AsClipped(i, s)) return false;
            out.push_back(s);
        }
        return true;
    }

    // Sample i of the stream as the clip writer gives it; zero outside the
    // stream. False when it is not kept.
    bool AsClipped(int64_t i, int16_t& out) const {
        int16_t s = 0;
        if (i >= 0 && i < samples && !keep->Sample(i, s)) return false;
        out = ClipSample16(s * kFromSample16);
        return true;
    }

    // The stream either side of the clip, as far back as is kept and as far
    // on as has been read; zeros before the stream and after it, as in the
    // clip itself.
    void Around(FoundClip& clip) const {
        auto have = [&](int64_t i) {
            int16_t s = 0;
            return AsClipped(i, s);
        };
        int64_t a = clip.firstSample, b = clip.lastSample;
        if (!have(a) || !have(b)) return;
        while (a > clip.firstSample - kAroundSamples && have(a - 1)) --a;
        while (b < clip.lastSample + kAroundSamples && have(b + 1)) ++b;
        clip.around.reserve(static_cast<size_t>(b - a + 1));
        for (int64_t i = a; i <= b; ++i) {
            int16_t s = 0;
            AsClipped(i, s);
            clip.around.push_back(s);
        }
        clip.aroundClipAt = static_cast<size_t>(clip.firstSample - a);
    }

    std::shared_ptr<DetectorSink*> sink;
    int64_t samples;
    std::shared_ptr<StreamKeep> keep;
    std::shared_ptr<Waiting> waiting;
    PartialHour lastHour;
    int64_t logLines = 0;
    DetectorEnd& end;
};

DetectorSession::DetectorSession(std::string folder) : folder_(std::move(folder)) {}

DetectorSession::~DetectorSession() = default;

bool DetectorSession::Enter(std::string* error) {
    std::error_code ec;
    fs::create_directories(host::FsPath(folder_), ec);
    if (!ec && host::ChangeDirectory(folder_)) {
        // Clip & Save writes into a folder that is there; the log's folder
        // is the same one under another spelling.
        fs::create_directories(host::FsPath(HostPath(facts::kClipDirectory)), ec);
        if (!ec) return true;
    }
    return Fail(error, "cannot prepare work folder " + folder_);
}

bool DetectorSession::Run(const host::SourceOpener& open, int64_t samples, DetectorSink& sink, DetectorEnd* end,
                          std::string* error) {
    *end = DetectorEnd{};
    Running run(sink, samples, keptBytes_, *end);
    run.Hook(open);
    // The detector's messages, kept to give the reason of a failure.
    std::FILE* err = host::OpenStream(kMessagesFile, "w+b");
    if (err == nullptr) return Fail(error, "cannot write in work folder " + folder_);

    char finalTime[64];
    std::snprintf(finalTime, sizeof finalTime, "%.17g",
                  static_cast<double>(samples + kTailSamples) / facts::kSampleRate);
    const char* argv[] = {kModelName, finalTime, nullptr};
    const auto t0 = std::chrono::steady_clock::now();
    {
        Executive exec(DetectorModelOps(), OutputLoggingOps(), stdout, err);
        end->status = exec.Run(2, argv);
        end->stopSignal = exec.StopSignal();
    }
    // Clips near the stream's end, or of a run stopped part way, were told
    // no read past them.
    run.Tell(true);
    end->runSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (end->stopSignal == 0) {
        end->messages = ReadBack(err);
        if (end->status == 0) end->lastLevel = run.lastHour.Level();
    }
    std::fclose(err);
    return true;
}

}  // namespace qv::scan
