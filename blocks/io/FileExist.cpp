/*
 * Tests once in each step whether the named file can be opened for reading and puts 1.0 or 0.0 on
 * a one-element output. The name is read and the file tried afresh in Outputs, so a file that
 * appears or goes away shows in the next step.
 */
#include "blocks/io/FileExist.h"

#include <string>

#include "block/Declare.h"
#include "block/Methods.h"
#include "block/Params.h"
#include "platform/HostHooks.h"
#include "platform/HostPath.h"
#include "platform/HostSystem.h"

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

void Outputs(BlockRecord* rec, int /*task*/) {
    // While this holds, the output is 0.0 and the file is not tried at all, even if it exists.
    if (host::StopLeftToHost()) {
        rec->outputPorts[0].signal[0] = 0.0;
        return;
    }
    ParamTextBuf name;
    const std::string path = HostPath(ReadParamText(rec, kFileName, name));
    rec->outputPorts[0].signal[0] = host::CanOpenForReading(path.c_str()) ? 1.0 : 0.0;
}

}  // namespace

BlockSpec FileExistBlock(const FileExistParams& p) {
    BlockSpec b{RegisterFileExist};
    b.params[kFileName] = TextParam(p.fileName);
    b.params[kSamplePeriod] = NumberParam(p.samplePeriod);
    return b;
}

void RegisterFileExist(BlockRecord* rec) {
    rec->level = 2;
    rec->methods.InitSizes = InitSizes;
    rec->methods.InitSampleTimes = InitSampleTimes;
    rec->methods.Outputs = Outputs;
    // Nothing is kept between steps, so there is nothing to release.
    rec->methods.Terminate = EmptyMethod;
}

}  // namespace qv
