// Child processes and the process's own facts, one form per host: the
// scanner's workers are started, heard from, waited for and ended through
// ProcessSet, and a worker ties itself to its parent, reports progress and
// measures its memory through the functions below.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv::host {

// How a child ended.
struct ExitStatus {
    bool exited = false;  // ended by itself, with code; otherwise killed
    int code = 0;         // its exit code when exited
    std::string death;    // when killed: "signal 9 (Killed)", "exception 0xC0000005"
};

// The children of one process, owned in one place. While a set exists, the
// stop requests of the host (SIGINT, SIGTERM, SIGHUP on POSIX; Ctrl-C,
// Ctrl-Break, closing the console on Windows) are only noted, and wake
// Wait. Children never see the user's Ctrl-C themselves: the parent ends
// them in order. On Windows the children are also bound to the parent's
// life by a job object, so a parent killed outright takes them with it.
class ProcessSet {
public:
    ProcessSet();
    ~ProcessSet();  // ends and reaps every child still running
    ProcessSet(const ProcessSet&) = delete;
    ProcessSet& operator=(const ProcessSet&) = delete;

    // The value the next started child finds its progress channel under
    // (a descriptor number on POSIX, an inherited handle on Windows); give
    // it to the child (in its task) before calling Start.
    int NextProgressChannel();

    // Starts exe with args (args[0] is the program name; every argument
    // reaches the child as given, spaces and quotes included), standard
    // output to nothing, standard error to errPath. Standard input is
    // nothing too, unless takesTasks: then it is a pipe from this set that
    // SendTask writes lines to, and the child tells the end of each task
    // on its progress channel (ReportTaskDone), living on for the next.
    bool Start(int id, const std::string& exe, const std::vector<std::string>& args, const std::string& errPath,
               std::string* error, bool takesTasks = false);

    // One line (without its newline) to a child that takes tasks; false when
    // the child is gone (its end comes through Wait).
    bool SendTask(int id, const std::string& line);
    // Closes every task pipe: each child ends once it has read what is left.
    void EndTasks();

    struct Ended {
        int id = 0;
        ExitStatus status;
        // Not an end of the child but of its task, with status.code as the
        // task's status; the child waits for the next.
        bool taskDone = false;

        static Ended TaskDone(int id, int code) {
            Ended e;
            e.id = id;
            e.status.exited = true;
            e.status.code = code;
            e.taskDone = true;
            return e;
        }
    };
    // Waits up to timeoutMs for a child to end, a task to end or a stop
    // request; returns what ended (possibly nothing), a child's tasks
    // always before the child.
    std::vector<Ended> Wait(int timeoutMs);

    // Samples done and in all of a running child, as it last said.
    void Progress(int id, int64_t& done, int64_t& total) const;
    size_t Running() const;

    // The first stop request received, as a signal number (SIGINT for
    // Ctrl-C), or 0.
    int StopSignal() const;
    // Ends every running child at once: each finishes nothing.
    void StopAll();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// This process's id.
int64_t ProcessId();

// A path that starts this program again ("/proc/self/exe" on Linux).
std::string OwnExecutable();

// Binds this process's life to its parent's (parentId): false when that
// parent is gone already. On POSIX the kernel kills this process when the
// parent dies; on Windows the parent's job object does.
bool TieToParent(int64_t parentId);

// One progress report {done, total} on the channel a ProcessSet gave;
// never blocks (a full channel loses the report).
void WriteProgress(int channel, int64_t done, int64_t total);

// Tells the parent that this child's task ended with code: unlike a
// progress report it is never lost (it waits while the channel is full).
void ReportTaskDone(int channel, int code);

// Sends this process's standard error (the stream and the descriptor or
// handle under it) to a new file at path, replacing the file.
bool RedirectErrors(const std::string& path);

// The most memory this process has held at once, in KiB.
int64_t PeakMemoryKiB();

// Whether stream is an interactive terminal (progress lines go there).
bool IsTerminal(std::FILE* stream);

// The user's login name, or empty.
std::string LoginName();

// For a program that runs until it is asked to stop (a server): call
// BlockStopRequests before any thread starts, then WaitForStopRequest,
// which returns the request's signal number. A peer closing a connection
// never ends the process.
void BlockStopRequests();
int WaitForStopRequest();

}  // namespace qv::host
