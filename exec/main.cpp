// quelvarn5: watches a recording for the call of one bird species and saves
// every call it finds as a clip of its own.
#include <cstdio>

#include "exec/Executive.h"
#include "exec/OutputLogging.h"
#include "model/DetectorModel.h"

int main(int argc, char** argv) {
    qv::Executive exec(qv::DetectorModelOps(), qv::OutputLoggingOps(), stdout, stderr);
    return exec.Run(argc, argv);
}
