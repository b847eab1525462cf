#include "blocks/io/FileExist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "block/Declare.h"
#include "block/Methods.h"
#include "block/Params.h"
#include "platform/HostPath.h"

namespace qv {

namespace {

enum ParamIndex { kFileName, kSamplePeriod };

void InitSizes(BlockRecord* rec) {
    DeclareSizes(rec, {.params = 2});
    rec->inputCount = 0;
    rec->outputCount = 1;
    if (rec->outputPorts != nullptr) rec->outputPorts[0].width = 1;
}

void InitSampleTimes(BlockRecord* rec) { DeclareSampleTime(rec, ParamValue(rec, kSamplePeriod), 0.0); }

// Opened for reading as a text file would be, but without blocking (a pipe
// without a writer would otherwise hang the run) and without counting a
// directory, which the open itself accepts here.
bool CanRead(const char* path) {
    if (path[0] == '\0') return false;
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    const bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    ::close(fd);
    return ok;
}

void Outputs(BlockRecord* rec, int /*task*/) {
    ParamTextBuf name;
    const std::string path = HostPath(ReadParamText(rec, kFileName, name));
    rec->outputPorts[0].signal[0] = CanRead(path.c_str()) ? 1.0 : 0.0;
}

}  // namespace

void RegisterFileExist(BlockRecord* rec) {
    rec->level = 2;
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = InitSampleTimes;
    rec->methods.Outputs = Outputs;
    rec->methods.Terminate = EmptyMethod;
}

}  // namespace qv
