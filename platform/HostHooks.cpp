/*
 * Keeps one process-wide set of mounts, callbacks and flags that a host program fills in and the
 * model's code consults. Setters store into the shared state, the Report functions pass their
 * argument to the matching callback if one is set, and the Observed queries let a caller skip
 * preparing a report nobody wants.
 */
#include "platform/HostHooks.h"

#include <map>
#include <utility>

namespace qv::host {

namespace {

struct Hooks {
    std::map<std::string, SourceOpener> mounts;
    ClipObserver clip;
    LogObserver log;
    HeldCallObserver held;
    FrameLevelObserver frameLevel;
    bool deferSync = false;
    bool endWhenSettled = false;
    bool stopLeftToHost = false;
};

// Built on first use, so a call from another file's static initializer already finds it ready.
Hooks& State() {
    static Hooks hooks;
    return hooks;
}

}  // namespace

void MountSource(const std::string& hostPath, SourceOpener open) {
    // An empty opener is erased, not stored, because calling it in OpenMountedSource would throw.
    if (open) {
        State().mounts[hostPath] = std::move(open);
    } else {
        State().mounts.erase(hostPath);
    }
}

std::unique_ptr<ByteSource> OpenMountedSource(const char* hostPath) {
    if (hostPath == nullptr) return nullptr;
    auto& mounts = State().mounts;
    if (mounts.empty()) return nullptr;
    auto it = mounts.find(hostPath);
    if (it == mounts.end()) return nullptr;
    // The opener runs anew for each open, so it must be able to serve the same path repeatedly.
    return it->second();
}

bool IsMounted(const char* hostPath) {
    auto& mounts = State().mounts;
    return hostPath != nullptr && !mounts.empty() && mounts.count(hostPath) != 0;
}

void SetClipObserver(ClipObserver observer) { State().clip = std::move(observer); }

void SetLogObserver(LogObserver observer) { State().log = std::move(observer); }

void ReportClip(const ClipWritten& clip) {
    if (State().clip) State().clip(clip);
}

bool ClipObserved() { return static_cast<bool>(State().clip); }

void ReportLog(const LogWritten& line) {
    if (State().log) State().log(line);
}

void SetHeldCallObserver(HeldCallObserver observer) { State().held = std::move(observer); }

bool HeldCallsObserved() { return static_cast<bool>(State().held); }

void ReportHeldCalls(int64_t count) {
    if (State().held) State().held(count);
}

void SetFrameLevelObserver(FrameLevelObserver observer) { State().frameLevel = std::move(observer); }

bool FrameLevelObserved() { return static_cast<bool>(State().frameLevel); }

void ReportFrameLevel(double frameEnergySum) {
    if (State().frameLevel) State().frameLevel(frameEnergySum);
}

void SetSyncLeftToHost(bool deferred) { State().deferSync = deferred; }
bool SyncLeftToHost() { return State().deferSync; }

void SetEndWhenSettled(bool on) { State().endWhenSettled = on; }
bool EndWhenSettled() { return State().endWhenSettled; }

void SetStopLeftToHost(bool on) { State().stopLeftToHost = on; }
bool StopLeftToHost() { return State().stopLeftToHost; }

// Assigning a fresh Hooks also destroys the stored callbacks and what they captured, so this must
// not run from inside one of them.
void ClearHooks() { State() = Hooks{}; }

}  // namespace qv::host
