// quelvarn5: watches a recording for the call of one bird species and saves
// every call it finds as a clip of its own.
#include <cstdio>

#include "exec/Executive.h"
#include "exec/OutputLogging.h"
#include "model/DetectorModel.h"
#include "platform/HostSignals.h"

int main(int argc, char** argv) {
    qv::Executive exec(qv::DetectorModelOps(), qv::OutputLoggingOps(), stdout, stderr);
    const int status = exec.Run(argc, argv);
    // Stopped by Ctrl-C or a kill: end by that signal, so that a shell or
    // script sees it (status 128 + its number) and stops too.
    if (exec.StopSignal() != 0) qv::host::RaiseDefault(exec.StopSignal());
    return status;
}
