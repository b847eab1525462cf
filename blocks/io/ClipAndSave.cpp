#include "blocks/io/ClipAndSave.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "block/Declare.h"
#include "block/Methods.h"
#include "block/Params.h"
#include "blocks/io/ClipWriters.h"
#include "platform/HostFile.h"
#include "platform/HostHooks.h"
#include "platform/HostPath.h"
#include "platform/HostSystem.h"

namespace qv {

namespace {

enum Param {
    kInFrameSize = 0,
    kWindowSize,
    kNumChannels,
    kChannelMajor,
    kClipPrefix,
    kClipDirectory,
    kClipFormat,
    kStampMode,
    kSampleRate,
    kParamCount
};

// Serials go on past 99 rather than replace a clip; a directory holding this
// many clips of one stamp is refused.
constexpr int kLastSerial = 9999;
constexpr size_t kMaxNameLength = 511;

int32_t ClampedProduct(int64_t a, int64_t b) {
    int64_t p = a * b;
    if (a < 0 || b < 0) return 0;
    return p > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                   : static_cast<int32_t>(p);
}

bool ParamsUsable(const BlockRecord* rec) {
    if (rec->paramCount < kParamCount || !rec->params) return false;
    for (int i : {kInFrameSize, kWindowSize, kNumChannels, kChannelMajor, kClipFormat, kStampMode, kSampleRate}) {
        if (ParamCount(rec, i) < 1) return false;
    }
    return true;
}

void InitSizes(BlockRecord* rec) {
    DeclareSizes(rec, {.params = kParamCount, .discStates = 1, .intWork = 1});
    // Declare two ports, but never claim ports the model did not bind.
    const int32_t bound = rec->inputPorts ? rec->inputCount : 2;
    rec->inputCount = bound < 2 ? bound : 2;
    if (rec->inputPorts && ParamsUsable(rec)) {
        const int32_t w = ParamInt(rec, kWindowSize);
        const int32_t ch = ParamInt(rec, kNumChannels);
        const int32_t widths[2] = {ClampedProduct(ch, w), w < 0 ? 0 : w};
        for (int32_t i = 0; i < rec->inputCount; ++i) {
            // Never wider than bound: Scan trusts the declared widths.
            rec->inputPorts[i].width = FitWidth(widths[i], rec->inputPorts[i].width);
            rec->inputPorts[i].directFeedthrough = 1;
        }
    }
    rec->outputCount = 0;
}

void InitConditions(BlockRecord* rec) {
    if (rec->intWork) rec->intWork[0] = 0;
}

// Tells an embedding host where the clip lies; the stand-alone program
// listens to none of it.
void ReportWritten(BlockRecord* rec, const ClipAudio& audio, const std::string& host, int32_t frameCount,
                   int32_t a, int32_t b) {
    if (!host::ClipObserved()) return;
    host::ClipWritten clip;
    clip.hostPath = host;
    clip.updateCount = frameCount;
    clip.inFrameSize = ParamInt(rec, kInFrameSize);
    clip.windowSize = audio.windowSize;
    clip.firstRow = a;
    clip.endRow = b;
    clip.sampleRate = audio.sampleRate;
    double peak = 0.0;
    for (int32_t c = 0; c < audio.channels; ++c) {
        for (int32_t r = a; r < b; ++r) {
            const int64_t e = audio.channelMajor ? r + int64_t{c} * audio.windowSize : int64_t{r} * audio.channels + c;
            if (e < 0 || e >= audio.count) continue;
            const double v = std::fabs(*audio.samples[e]);
            if (v > peak) peak = v;
        }
    }
    clip.peak = peak;
    host::ReportClip(clip);
}

// Names, stamps and the file of one clip of window rows a..b-1.
void SaveClip(BlockRecord* rec, const ClipAudio& audio, int32_t frameCount, int32_t a, int32_t b) {
    const int32_t format = ParamInt(rec, kClipFormat);
    ClipWriterFn writer = ClipWriter(format);
    if (!writer) {
        SetError(rec, kClipCreateError);
        return;
    }

    std::string stamp;
    switch (ParamInt(rec, kStampMode)) {
        case 1:
            stamp = ClockStamp(std::time(nullptr), true);
            break;
        case 2:
            stamp = ClockStamp(std::time(nullptr), false);
            break;
        case 3: {
            // In double: frameCount x inFrameSize passes 2^31 after about 27
            // hours of recording.
            double samples = static_cast<double>(frameCount) * ParamInt(rec, kInFrameSize) + a;
            stamp = ElapsedStamp(samples / audio.sampleRate);
            break;
        }
        default:
            break;
    }

    ParamTextBuf dir;
    ParamTextBuf prefix;
    std::string base = ReadParamText(rec, kClipDirectory, dir);
    base += '\\';
    base += ReadParamText(rec, kClipPrefix, prefix);
    base += stamp;
    const char* ext = ClipExtension(format);
    if (base.size() + 3 + std::char_traits<char>::length(ext) > kMaxNameLength) {
        SetError(rec, kClipCreateError);
        return;
    }

    // The directory is looked up once; the file is written whole under a
    // temporary name beside its final one and only then takes the first
    // free serial, so no clip under a final name is ever partial, and no
    // file (nor a link) that exists is ever replaced, even by another run
    // writing into the same directory.
    const size_t cut = base.find_last_of("\\/");
    const std::string hostDir = HostPath(std::string_view(base).substr(0, cut));
    const std::string leaf = base.substr(cut + 1);
    std::string temp;
    if (hostDir.empty() || !host::CreateTempFile(hostDir, "." + leaf + ".", ".tmp", temp)) {
        SetError(rec, kClipCreateError);
        return;
    }
    // A failure of this writer must be told apart from an error an earlier
    // block set in the same step.
    const char* earlier = rec->root->errorStatus;
    rec->root->errorStatus = nullptr;
    writer(rec, temp.c_str(), audio, a, b);
    if (rec->root->errorStatus == nullptr && !host::SyncLeftToHost() && !host::SyncFile(temp)) {
        SetError(rec, kClipWriteError);
    }
    if (rec->root->errorStatus != nullptr) {
        host::RemoveFile(temp);
        return;
    }
    std::string finalPath;
    host::Claim claim = host::Claim::kExists;
    for (int n = 0; n <= kLastSerial && claim == host::Claim::kExists; ++n) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "_%.2d", n);
        finalPath = hostDir + "/" + leaf + serial + ext;
        claim = host::ClaimName(temp, finalPath);
    }
    if (claim != host::Claim::kClaimed) {
        host::RemoveFile(temp);
        SetError(rec, kClipCreateError);
        return;
    }
    rec->root->errorStatus = earlier;
    ReportWritten(rec, audio, finalPath, frameCount, a, b);
}

void Scan(BlockRecord* rec, int32_t frameCount) {
    if (!ParamsUsable(rec) || rec->inputCount < 2 || !rec->inputPorts) return;
    const int32_t w = ParamInt(rec, kWindowSize);
    const int32_t ch = ParamInt(rec, kNumChannels);
    const InputPort& audioPort = rec->inputPorts[0];
    const InputPort& gatePort = rec->inputPorts[1];
    if (w < 1 || ch < 1 || gatePort.width < w || int64_t{ch} * w > audioPort.width) return;
    if (!audioPort.signals || !gatePort.signals) return;

    ClipAudio audio;
    audio.samples = audioPort.signals;
    audio.count = audioPort.width;
    audio.windowSize = w;
    audio.channels = ch;
    // Rounded like the other integer settings, so the block reads the window
    // in the layout the FIFO that fills it uses.
    audio.channelMajor = ParamInt(rec, kChannelMajor) != 0;
    audio.sampleRate = ParamValue(rec, kSampleRate);

    // First new row; a frame wider than the window makes every row new.
    const int64_t frame = ParamInt(rec, kInFrameSize);
    const int32_t s0 = static_cast<int32_t>(std::clamp<int64_t>(int64_t{w} - frame, 0, w));
    if (s0 == w) return;

    const double* gateRows = gatePort.contiguous;  // null: read through the element pointers
    auto set = [&](int32_t r) {
        double v = gateRows != nullptr ? gateRows[r] : *gatePort.signals[r];
        return v != 0.0 && !std::isnan(v);
    };

    // A run that ended exactly at the last row of the previous window: it
    // now ends just before the new rows. Written here, once.
    if (s0 > 0 && set(s0 - 1) && !set(s0)) {
        int32_t i = s0 - 1;
        while (i > 0 && set(i - 1)) --i;
        SaveClip(rec, audio, frameCount, i, s0);
    }

    // Gates are nearly always clear: skip clear rows four at a time.
    auto nextSet = [&](int32_t i) {
        if (gateRows != nullptr) {
            const auto on = [](double v) { return static_cast<int>((v != 0.0) & (v == v)); };
            while (i + 4 <= w && (on(gateRows[i]) | on(gateRows[i + 1]) | on(gateRows[i + 2]) | on(gateRows[i + 3])) == 0)
                i += 4;
        }
        while (i < w && !set(i)) ++i;
        return i;
    };

    int32_t i = s0;
    for (;;) {
        i = nextSet(i);
        if (i == w) break;
        if (i == s0) {
            // The run may have begun in the older rows.
            while (i > 0 && set(i - 1)) --i;
        }
        int32_t j = i > s0 ? i : s0;
        while (j < w && set(j)) ++j;
        if (j == w) break;  // still open: written when it has ended
        SaveClip(rec, audio, frameCount, i, j);
        i = j;
    }
}

void Update(BlockRecord* rec, int) {
    if (!rec->intWork) return;
    int32_t& frameCount = rec->intWork[0];
    Scan(rec, frameCount);
    if (frameCount < std::numeric_limits<int32_t>::max()) ++frameCount;
}

}  // namespace

BlockSpec ClipAndSaveBlock(const ClipAndSaveParams& p) {
    BlockSpec b{RegisterClipAndSave};
    b.params[kInFrameSize] = NumberParam(p.inFrameSize);
    b.params[kWindowSize] = NumberParam(p.windowSize);
    b.params[kNumChannels] = NumberParam(p.numChannels);
    b.params[kChannelMajor] = FlagParam(p.channelMajor);
    b.params[kClipPrefix] = TextParam(p.clipPrefix);
    b.params[kClipDirectory] = TextParam(p.clipDirectory);
    b.params[kClipFormat] = NumberParam(p.clipFormat);
    b.params[kStampMode] = NumberParam(p.stampMode);
    b.params[kSampleRate] = NumberParam(p.sampleRate);
    return b;
}

std::string ElapsedStamp(double seconds) {
    const double h = std::floor(seconds * 0.0002777777777777778);
    const double r = seconds - 3600.0 * h;
    const double m = std::floor(r * 0.016666666666666666);
    const double s = std::floor(r - 60.0 * m);
    char text[64];
    std::snprintf(text, sizeof text, "_%.3d.%.2d.%.2d", static_cast<int>(TruncToInt(h)),
                  static_cast<int>(TruncToInt(m)), static_cast<int>(TruncToInt(s)));
    return text;
}

std::string ClockStamp(std::time_t now, bool utc) {
    std::tm parts{};
    if (!host::BreakTime(now, utc, parts)) return {};
    char text[128];
    std::snprintf(text, sizeof text, "_%.4d-%.2d-%.2d_%.2d.%.2d.%.2d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

void RegisterClipAndSave(BlockRecord* rec) {
    rec->level = 2;
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = DeclareInheritedSampleTime;
    rec->methods.InitConditions = InitConditions;
    rec->methods.Outputs = EmptyTaskMethod;
    rec->methods.Update = Update;
    rec->methods.Terminate = EmptyMethod;
}

}  // namespace qv
