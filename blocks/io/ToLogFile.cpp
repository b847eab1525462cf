#include "blocks/io/ToLogFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "block/Declare.h"
#include "block/Methods.h"
#include "block/Params.h"
#include "platform/HostFile.h"
#include "platform/HostHooks.h"
#include "platform/HostPath.h"
#include "platform/HostSystem.h"

namespace qv {

namespace {

enum ParamIndex { kInputWidth, kTimeBase, kFileName };

void InitSizes(BlockRecord* rec) {
    DeclareSizes(rec, {.params = 3});
    rec->inputCount = 1;
    rec->outputCount = 0;
    if (rec->inputPorts != nullptr) {
        // Bound before InitSizes; Update reads as many values as declared.
        rec->inputPorts[0].width = FitWidth(ParamInt(rec, kInputWidth), rec->inputPorts[0].width);
        rec->inputPorts[0].directFeedthrough = 0;
    }
}

// Tells an embedding host the values of each line written; the stand-alone
// program listens to none of it.
void ReportWritten(BlockRecord* rec, const std::string& path) {
    const InputPort& in = rec->inputPorts[0];
    double values[16];
    const int32_t n = std::clamp<int32_t>(in.width, 0, 16);
    for (int32_t k = 0; k < n; ++k) values[k] = *in.signals[k];
    host::LogWritten line;
    line.hostPath = path;
    line.values = values;
    line.count = n;
    host::ReportLog(line);
}

void Update(BlockRecord* rec, int /*task*/) {
    ParamTextBuf name;
    const std::string path = HostPath(ReadParamText(rec, kFileName, name));
    LogTimeText time;
    FormatLogTime(std::time(nullptr), ParamInt(rec, kTimeBase) == 1, time);

    // The whole line is made first and appended in one piece, or not at
    // all: a full disk never leaves a torn line for the next run to continue.
    // Bytes as they are, "\n" line ends, on every system.
    std::string line = time.text;
    line += ' ';
    const InputPort& in = rec->inputPorts[0];
    for (int32_t k = 0; k < in.width; ++k) {
        char value[64];
        std::snprintf(value, sizeof value, "%.15e ", *in.signals[k]);
        line += value;
    }
    line += '\n';
    switch (host::AppendWhole(path, line.data(), line.size(), !host::SyncLeftToHost())) {
        case host::Append::kDone:
            break;
        case host::Append::kOpenFailed:
            SetError(rec, "Error opening log file");
            return;
        case host::Append::kWriteFailed:
            SetError(rec, "Error writing log file");
            return;
    }
    ReportWritten(rec, path);
}

}  // namespace

BlockSpec ToLogFileBlock(const ToLogFileParams& p) {
    BlockSpec b{RegisterToLogFile};
    b.params[kInputWidth] = NumberParam(p.inputWidth);
    b.params[kTimeBase] = FlagParam(p.utc);
    b.params[kFileName] = TextParam(p.fileName);
    return b;
}

bool FormatLogTime(std::time_t t, bool utc, LogTimeText& out) {
    static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    const bool broken = t != static_cast<std::time_t>(-1) &&
                        host::BreakTime(t, utc, tm);
    if (!broken || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11) {
        std::snprintf(out.text, sizeof out.text, "%s", "??? ??? ?? ??:??:?? ????");
        return false;
    }
    std::snprintf(out.text, sizeof out.text, "%s %s %02d %02d:%02d:%02d %04lld", kDays[tm.tm_wday],
                  kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(tm.tm_year) + 1900);
    return true;
}

void RegisterToLogFile(BlockRecord* rec) {
    rec->level = 2;
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = DeclareInheritedSampleTime;
    rec->methods.InitConditions = EmptyMethod;
    rec->methods.Outputs = EmptyTaskMethod;
    rec->methods.Update = Update;
    rec->methods.Terminate = EmptyMethod;
}

}  // namespace qv
