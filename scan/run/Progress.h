// What a scan tells the user while it runs: a progress line, and a message
// for each recording that failed or was read only in part. The scan's end
// (its summary) is not progress: it goes to the error stream as it is.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace qv::scan {

struct ProgressFigures {
    size_t done = 0;        // recordings committed
    size_t total = 0;       // recordings this run scans
    double audioDone = 0;   // seconds of audio, of recordings under way too
    double elapsed = 0;     // seconds since the workers started
    double fraction = 0;    // of the bytes to scan, done
    size_t failed = 0;
};

// Called from one thread at a time (the scan holds its tally's lock).
class Progress {
public:
    virtual ~Progress() = default;
    virtual void Show(const ProgressFigures& figures) = 0;
    // Whole lines, each ending in '\n'.
    virtual void Say(const std::string& lines) = 0;
    // Takes the progress line away before the scan prints its end.
    virtual void Clear() = 0;
};

// The progress line redrawn in place on a terminal (without control
// sequences where TERM is dumb or unset); none when quiet or err is no
// terminal. Messages always go to err.
class TerminalProgress : public Progress {
public:
    TerminalProgress(bool quiet, std::FILE* err);
    void Show(const ProgressFigures& figures) override;
    void Say(const std::string& lines) override;
    void Clear() override;

private:
    std::FILE* err_;
    bool on_ = false;
    bool plain_ = false;
    bool shown_ = false;
    size_t width_ = 0;
};

}  // namespace qv::scan
