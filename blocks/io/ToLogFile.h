// To Log File: appends one line per call to a text log: the date and time,
// then every input value with "%.15e ". The file is opened and closed within
// the call, and the line goes in whole or not at all (a full disk leaves the
// log as it was).
//
// Parameters: inputWidth, timeBase (1: UTC, else local time), fileName.
#pragma once

#include <ctime>

#include "block/BlockRecord.h"
#include "block/Params.h"

namespace qv {

void RegisterToLogFile(BlockRecord* rec);

struct ToLogFileParams {
    int32_t inputWidth = 1;
    bool utc = true;  // time base 1: UTC, 0: local time
    const char* fileName = "";
};
BlockSpec ToLogFileBlock(const ToLogFileParams& p);

// "Www Mmm DD hh:mm:ss YYYY" for t, in UTC or local time, with English names
// whatever the locale and the day with a leading zero. When t cannot be
// broken down the text is "??? ??? ?? ??:??:?? ????" and false is returned.
struct LogTimeText {
    char text[64];
};
bool FormatLogTime(std::time_t t, bool utc, LogTimeText& out);

}  // namespace qv
