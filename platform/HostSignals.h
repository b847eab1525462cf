// The signals that ask a run to stop (Ctrl-C, a terminal hang-up, a polite
// kill: SIGINT, SIGHUP, SIGTERM on this host). The first such signal is only
// noted, so that the run can end the way the stop file ends it; a second of
// the same kind ends the process at once.
#pragma once

namespace qv::host {

// Installs the handlers, forgetting any signal noted before; the previous
// handlers are kept for RemoveStopSignals.
void InstallStopSignals();
// Puts the previous handlers back; a noted signal stays noted.
void RemoveStopSignals();
// The first stop signal noted since InstallStopSignals, or 0.
int PendingStopSignal();
// Ends the process by sig as if it had never been caught (its default
// action), so that the parent sees it died of it. Returns only if the
// signal's default action does not end the process.
void RaiseDefault(int sig);

}  // namespace qv::host
