// One recording, run in a process of its own: the detector's fixed paths are
// pointed at a fresh work folder, its recording at the decoded stream, and
// what it writes is collected into a result and a folder of named clips.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::scan {

// The detector's recording runs this many samples past the recording's end,
// so that a call in its last moments is still written (the clip feed lags
// the recording by a 15000-sample delay and a four-frame window).
inline constexpr int64_t kTailSamples = 15000 + 4 * 8192 + 2 * 8192;
// Samples between the recording and the input of Clip & Save: its audio
// runs through a 15000-sample delay (zeros first).
inline constexpr int64_t kClipChainDelay = 15000;

struct WorkerTask {
    int parentPid = 0;         // the worker ends when this process is gone
    std::string recording;     // as given
    std::string absPath;       // to open
    std::string key;           // recording path below its INPUT, without extension
    std::string workDir;       // absolute; made by the scan, empty
    int channel = 0;
    std::string timeZone = "UTC";
    bool timestamps = true;
};

// Command-line form of a task, for the hidden worker mode of the program.
inline constexpr const char* kWorkerFlag = "--worker";
std::vector<std::string> WorkerArgs(const WorkerTask& task);
bool ParseWorkerArgs(int argc, const char* const* argv, WorkerTask& task);

// Runs the task in this process (which it changes: working directory,
// hooks); writes workDir/result.tsv and workDir/clips/. Returns the exit
// status: 0 when the recording was scanned.
int RunWorker(const WorkerTask& task);

// The first and last sample in the recording of the clip rows a..b-1 that
// Clip & Save reported.
void ClipSamples(int64_t updateCount, int64_t inFrameSize, int64_t windowSize, int64_t firstRow, int64_t endRow,
                 int64_t& first, int64_t& last);

// The clip's file name (without folder): absolute start time when known,
// else its offset in the recording.
std::string ClipName(int64_t firstSample, const int64_t* startMicros);

}  // namespace qv::scan
