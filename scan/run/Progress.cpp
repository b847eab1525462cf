#include "scan/run/Progress.h"

#include <cstdlib>
#include <cstring>

#include "platform/HostProcess.h"

namespace qv::scan {

TerminalProgress::TerminalProgress(bool quiet, std::FILE* err) : err_(err) {
    const char* term = std::getenv("TERM");
    on_ = !quiet && host::IsTerminal(err);
    plain_ = term == nullptr || std::strcmp(term, "dumb") == 0;
}

void TerminalProgress::Show(const ProgressFigures& f) {
    if (!on_) return;
    const double speed = f.elapsed > 0 ? f.audioDone / f.elapsed : 0.0;
    std::string left = "--:--";
    if (f.fraction > 0.001 && f.elapsed > 1.0) {
        const double secs = f.elapsed * (1.0 - f.fraction) / f.fraction;
        char b[32];
        std::snprintf(b, sizeof b, "%d:%02d", static_cast<int>(secs / 60), static_cast<int>(secs) % 60);
        left = b;
    }
    char line[256];
    std::snprintf(line, sizeof line, "%zu/%zu recordings, %.2f h of audio, %.0fx real time, %s left, %zu failed",
                  f.done, f.total, f.audioDone / 3600.0, speed, left.c_str(), f.failed);
    if (plain_) {
        // No control sequences: pad over the longer line shown before.
        const size_t len = std::strlen(line);
        std::fprintf(err_, "\r%s%*s", line, static_cast<int>(width_ > len ? width_ - len : 0), "");
        width_ = len;
    } else {
        std::fprintf(err_, "\r\033[K%s", line);
    }
    std::fflush(err_);
    shown_ = true;
}

void TerminalProgress::Say(const std::string& lines) {
    Clear();
    std::fputs(lines.c_str(), err_);
}

void TerminalProgress::Clear() {
    if (!on_ || !shown_) return;
    if (plain_) {
        std::fprintf(err_, "\r%*s\r", static_cast<int>(width_), "");
    } else {
        std::fprintf(err_, "\r\033[K");
    }
    shown_ = false;
    width_ = 0;
}

}  // namespace qv::scan
