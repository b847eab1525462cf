// Recordings, run one after another in a worker process: the detector runs over the
// decoded stream in a session (scan/detect) laid out in the worker's own work folder,
// and what it finds is collected into a result and a folder of named clips.
//
// The protocol between the scan and a worker lives here: a worker lives on
// from recording to recording in a work folder of its own, the scan sends
// it each task as one line on its standard input, and it tells each end on
// its progress channel. The result comes back as the work folder's
// result.tsv and stderr.txt and the recording's own clip folder, and
// ReadOutcome is the one place that turns those and the exit status into a
// result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/HostProcess.h"
#include "scan/journal/ResultFile.h"

namespace qv::scan {

struct WorkerTask {
    int parentPid = 0;         // the worker ends when this process is gone
    std::string recording;     // as given
    std::string absPath;       // to open
    std::string key;           // recording path below its INPUT, without extension
    std::string workDir;       // absolute; the worker's own, kept from recording to recording
    std::string clipDir;       // absolute; the recording's clips, made by the worker, not there before
    // The options the result is made under (ResultOptions): these three.
    int channel = 0;
    std::string timeZone = "UTC";
    bool timestamps = true;
    FileIdentity file;         // as the scan saw the file before starting
    bool haveFile = false;
    std::vector<std::string> notes;  // carried into the result
    int progressFd = -1;       // the worker writes {samples done, samples in all} here
};

inline constexpr const char* kWorkerFlag = "--worker";
inline constexpr const char* kTasksFlag = "--tasks";
inline constexpr int kWorkerParentGone = 3;

// The task as a record (scan/journal/Record.h), and back: false, saying
// why, when it is cut short or damaged.
std::string SerializeTask(const WorkerTask& task);
bool ParseTask(std::string_view text, WorkerTask& task, std::string* error = nullptr);

// What one worker left behind, read after it ended with the given wait
// status. stopped: it was ended by the scan's stop and its recording is to
// be done again next time (no result is kept).
struct WorkerOutcome {
    RecordingResult result;
    bool stopped = false;
};
WorkerOutcome ReadOutcome(const WorkerTask& task, const host::ExitStatus& status, bool scanStopping);

// Runs the task in this process (which it changes: working directory,
// hooks); writes workDir/result.tsv and the clip folder. Returns the exit
// status: 0 when the recording was scanned (whole or partly), 1 when not.
int RunWorker(const WorkerTask& task);
// The line that hands a worker its task, and back.
std::string TaskLine(const WorkerTask& task);
bool ParseTaskLine(std::string_view line, WorkerTask& task, std::string* error = nullptr);

// The hidden worker mode: quelvarn5-scan --worker --tasks CHANNEL runs the
// task of each line its standard input brings, until it ends, and tells
// each end on CHANNEL.
int WorkerMain(int argc, const char* const* argv);

// The clip's file name (without folder): absolute start time when known,
// else its offset in the recording.
std::string ClipName(int64_t firstSample, const int64_t* startMicros);

}  // namespace qv::scan
