#include "scan/run/Plan.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform/HostProcess.h"
#include "scan/journal/Record.h"
#include "scan/journal/ResultStore.h"

namespace qv::scan {

void AssignKeys(std::vector<Recording>& recordings, ResultStore& store) {
    std::map<std::string, std::string> keyOf;   // canonical path -> key of its result
    std::map<std::string, std::string> ownerOf;  // key -> canonical path
    for (const RecordingResult& r : store.Sorted()) {
        keyOf.emplace(r.absPath, r.key);
        ownerOf.emplace(r.key, r.absPath);
    }
    std::set<std::string> used;
    for (Recording& r : recordings) {
        auto known = keyOf.find(r.abs);
        if (known != keyOf.end() && !used.count(known->second)) {
            r.key = known->second;
            used.insert(r.key);
            continue;
        }
        std::string key = r.key;
        for (int n = 2;; ++n) {
            auto owner = ownerOf.find(key);
            if (!used.count(key) && (owner == ownerOf.end() || owner->second == r.abs)) break;
            key = r.key + "~" + std::to_string(n);
        }
        r.key = key;
        used.insert(key);
    }
}

Plan MakePlan(const std::vector<Recording>& recordings, const std::vector<bool>& mine, const ResultStore& store,
              const ScanOptions& options) {
    Plan plan;
    for (size_t i = 0; i < recordings.size(); ++i) {
        if (!mine[i]) continue;
        Planned p;
        p.rec = recordings[i];
        const SiteInfo site =
            ResolveSite(options.tables.sites, SitePathOf(p.rec.key, p.rec.abs), options.tables.siteDepth);
        p.zone = site.zone ? site.zone->text : options.timeZone;
        const ResultOptions now = OptionsFor(options, p.zone);
        std::string error;
        p.haveFile = ReadFileIdentity(p.rec.abs, p.file, &error);
        const RecordingResult* found = store.Find(p.rec.key);
        if (found && found->Usable() && !options.force) {
            const RecordingResult& old = *found;
            std::string why;
            if (!old.haveFile) {
                why = "no file identity recorded by the last scan";
            } else if (p.haveFile && !(old.file == p.file)) {
                why = IdentityChange(old.file, p.file);
            } else if (old.options != now) {
                const std::string before = old.options              ? OptionsText(*old.options)
                                           : old.unreadOptions.empty() ? std::string("unknown")
                                                                       : old.unreadOptions;
                why = "options changed (" + before + " -> " + OptionsText(now) + ")";
            }
            if (why.empty() && p.haveFile) {
                ++plan.alreadyDone;
                if (old.outcome == Outcome::kPartial) plan.partialDone.push_back(p.rec.given);
                continue;
            }
            if (!why.empty()) {
                ++plan.changed;
                p.notes.push_back("scanned again: " + why);
            }
        }
        plan.todo.push_back(std::move(p));
    }
    // The largest first: with several workers, a long recording handed out
    // last would keep one of them busy while the others have nothing left.
    std::stable_sort(plan.todo.begin(), plan.todo.end(),
                     [](const Planned& a, const Planned& b) { return a.rec.bytes > b.rec.bytes; });
    return plan;
}

WorkerTask MakeTask(const Planned& p, const ScanOptions& options, const std::string& clipDir) {
    WorkerTask task;
    task.parentPid = static_cast<int>(host::ProcessId());
    task.recording = p.rec.given;
    task.absPath = p.rec.abs;
    task.key = p.rec.key;
    task.clipDir = clipDir;
    const ResultOptions made = OptionsFor(options, p.zone);
    task.channel = made.channel;
    task.timeZone = made.timeZone;
    task.timestamps = made.timestamps;
    task.file = p.file;
    task.haveFile = p.haveFile;
    task.notes = p.notes;
    return task;
}

}  // namespace qv::scan
