// The scan's loop: hands the planned recordings to the runner, largest
// first, as its workers come free, commits each as it ends and shows the
// progress, until every one has ended or a stop is asked for.
#pragma once

#include "scan/run/Committer.h"
#include "scan/run/Plan.h"
#include "scan/run/Progress.h"
#include "scan/run/TaskRunner.h"

namespace qv::scan {

// Returns once every recording handed out is committed (or, after a stop,
// dropped to be scanned again) and the runner is finished. A recording
// that cannot be handed out fails, saying why.
void RunTasks(const Plan& plan, const ScanOptions& options, TaskRunner& runner, Progress& progress,
              const CommitPlace& place, RunTally& tally);

}  // namespace qv::scan
