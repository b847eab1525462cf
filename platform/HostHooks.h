// Per-process hooks through which a host program embedding the detector
// (the season scanner) feeds it a recording and learns what it wrote. The
// stand-alone program sets none of them: every hook then does nothing.
// Hooks are set before the model starts and cleared after it ends; they are
// not guarded for use from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qv::host {

// A stream of bytes that stands in for a file: the wave reader reads a
// mounted source instead of the file at its host path, so decoded audio can
// reach the model without a copy on disk.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Total length in bytes.
    virtual uint64_t Size() const = 0;
    // Reads up to n bytes at offset pos into buf; returns the count read
    // (short only at the end), or -1 on an error. The reader asks for
    // offsets in rising order; a source may refuse to go back.
    virtual long long ReadAt(uint64_t pos, void* buf, size_t n) = 0;
};

using SourceOpener = std::function<std::unique_ptr<ByteSource>()>;

// From now on, opening exactly hostPath for reading opens the source the
// opener makes. An empty opener removes the mount.
void MountSource(const std::string& hostPath, SourceOpener open);
// Null when nothing is mounted at hostPath, or the opener made nothing.
std::unique_ptr<ByteSource> OpenMountedSource(const char* hostPath);
bool IsMounted(const char* hostPath);

// A clip file that Clip & Save has written whole, under its final name.
// Rows are counted in the block's audio window of windowSize rows, after
// updateCount completed updates of inFrameSize new rows each: row r of the
// window is input row updateCount * inFrameSize + r - (windowSize -
// inFrameSize) counted from the first row the block ever saw.
struct ClipWritten {
    std::string hostPath;
    int64_t updateCount = 0;
    int64_t inFrameSize = 0;
    int64_t windowSize = 0;
    int64_t firstRow = 0;  // a
    int64_t endRow = 0;    // b, exclusive
    double sampleRate = 0.0;
    double peak = 0.0;  // largest |sample| of the clip, in [0, inf)
};

// A line that To Log File has appended whole, and the values on it (the
// first 16 at most); the host counts the lines itself.
struct LogWritten {
    std::string hostPath;
    const double* values = nullptr;
    int32_t count = 0;
};

using ClipObserver = std::function<void(const ClipWritten&)>;
using LogObserver = std::function<void(const LogWritten&)>;
// Calls that the overload valve kept from becoming clips (a pulse during
// which the clip gate never opened), as they end.
using HeldCallObserver = std::function<void(int64_t count)>;
// Each frame's band energy (the sum the hourly level is made of), as the
// level buffer takes it.
using FrameLevelObserver = std::function<void(double frameEnergySum)>;

void SetClipObserver(ClipObserver observer);
void SetLogObserver(LogObserver observer);
void ReportClip(const ClipWritten& clip);
// Whether anyone listens for clips (the report need not be made otherwise).
bool ClipObserved();
void ReportLog(const LogWritten& line);
void SetHeldCallObserver(HeldCallObserver observer);
bool HeldCallsObserved();
void ReportHeldCalls(int64_t count);
void SetFrameLevelObserver(FrameLevelObserver observer);
bool FrameLevelObserved();
void ReportFrameLevel(double frameEnergySum);

// The host makes durable itself what it keeps of the run's files, all at
// once, before it publishes it (the scanner: the clips at commit, the level
// lines in its result): Clip & Save then leaves out its sync of each clip and
// To Log File its sync of each line. The stand-alone program never sets this,
// so its clips are on the disk when they appear under their final names and
// each log line when it has been appended.
void SetSyncLeftToHost(bool deferred);
bool SyncLeftToHost();

// The host wants only what the run writes about its recording: once the
// recording has been delivered whole and nothing the model holds can still
// become a clip, a held call or a level line, the run may end before its
// final time. The stand-alone program never sets this; it runs to the end.
void SetEndWhenSettled(bool on);
bool EndWhenSettled();

// The host stops the run itself and keeps nothing in the folder the model
// runs in that the model did not write (the scanner: it signals its workers,
// and their work folders are its own): File Exist, the model's watch for a
// stop file, then reports no file without looking. A look is a listing of
// the folder, a third of a worker's system calls. The stand-alone program
// never sets this; a stop file there ends the run.
void SetStopLeftToHost(bool on);
bool StopLeftToHost();

// Removes every mount and observer (and the settings above).
void ClearHooks();

}  // namespace qv::host
