// File Exist: outputs 1.0 while the named file can be opened for reading and
// is not a directory, else 0.0. Never changes the file.
//
// Parameters: fileName, samplePeriod.
#pragma once

#include "block/BlockRecord.h"
#include "block/Params.h"

namespace qv {

void RegisterFileExist(BlockRecord* rec);

struct FileExistParams {
    const char* fileName = "";
    double samplePeriod = 1.0;
};
BlockSpec FileExistBlock(const FileExistParams& p);

}  // namespace qv
