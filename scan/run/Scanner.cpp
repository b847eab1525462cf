#include "scan/run/Scanner.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/HostIo.h"
#include "platform/HostSignals.h"
#include "scan/core/Files.h"
#include "scan/journal/ResultStore.h"
#include "scan/rebuild/Rebuild.h"
#include "scan/run/Committer.h"
#include "scan/run/Dispatch.h"
#include "scan/run/Merge.h"
#include "scan/run/Outdir.h"
#include "scan/run/Plan.h"
#include "scan/run/ProcessRunner.h"
#include "scan/run/Progress.h"
#include "scan/run/Report.h"

namespace fs = std::filesystem;

namespace qv::scan {

namespace {

// A scan or merge that cannot start: its reason, and status 1.
int Refuse(const std::string& error, std::FILE* err) {
    PrintEach(err, {error});
    return 1;
}

struct ScanSetup {
    fs::path out;
    fs::path workRoot;
    const Shard* shard = nullptr;
    std::vector<bool> mine;  // which recordings of the list this run scans
    std::string listFingerprint;
};

// The folder named made absolute; 0, else the exit status (said on err).
int AbsoluteOutdir(const std::string& given, fs::path& out, std::FILE* err) {
    if (given.empty()) {
        std::fprintf(err, "quelvarn5-scan: the output folder name is empty\n");
        return 2;
    }
    std::error_code ec;
    out = fs::absolute(host::FsPath(given), ec).lexically_normal();
    if (ec) {
        std::fprintf(err, "quelvarn5-scan: %s: %s\n", given.c_str(), ec.message().c_str());
        return 2;
    }
    return 0;
}

// A shard gives every recording the key a whole scan would (clashes are
// settled over the whole list), then scans only its own part.
void ChooseMine(ScanSetup& setup, const std::vector<Recording>& recordings) {
    setup.mine.assign(recordings.size(), setup.shard == nullptr);
    if (!setup.shard) return;
    std::vector<SizedPath> sized;
    for (const Recording& r : recordings) sized.push_back({r.given, r.bytes});
    for (size_t i : ShardMembers(sized, *setup.shard)) setup.mine[i] = true;
    setup.listFingerprint = ListFingerprint(sized);
    ClearShardMarkers(host::PathText(setup.out), *setup.shard);
}

// Other shards may still be writing: the combined tables are left to
// --merge, which the marker tells that this shard has ended.
bool WriteShardEnd(const ScanSetup& setup, const RunTally& tally, std::FILE* err) {
    const size_t members = static_cast<size_t>(std::count(setup.mine.begin(), setup.mine.end(), true));
    std::string error;
    if (WriteShardMarker(host::PathText(setup.out), *setup.shard, setup.listFingerprint, members, tally.failed.size(),
                         &error)) {
        return true;
    }
    PrintEach(err, {error});
    return false;
}

// The combined tables, or for a shard its marker. False when they could not
// be written.
bool WriteOutputs(const ScanOptions& options, const ScanSetup& setup, const FoundInputs& found, const Plan& plan,
                  const RunTally& tally, const TaskRunner& runner, ResultStore& store, std::FILE* err) {
    if (setup.shard) return runner.StopSignal() != 0 || WriteShardEnd(setup, tally, err);
    if (options.prune) PrintPruned(Prune(setup.out, store), err);
    RebuildInput extra;
    extra.unsaved = tally.unsaved;
    extra.skipped = found.skipped;
    if (plan.changed > 0) {
        extra.summary.push_back(std::to_string(plan.changed) + " changed since the last scan (scanned again)");
    }
    if (!found.skipped.empty()) {
        extra.summary.push_back(std::to_string(found.skipped.size()) + " input(s) skipped: they cannot be scanned");
    }
    // A stop while the pictures are made ends the scan within a picture.
    extra.stop = [&runner] { return runner.StopSignal() != 0; };
    extra.tables = options.tables;
    extra.zoneGuessed = !options.timeZoneGiven;
    extra.loaded = &store.Sorted();
    extra.loadProblems = store.Problems();
    RebuildReport report;
    return ReportRebuild(report, RebuildTables(host::PathText(setup.out), extra, report), err);
}

// The runner the caller gave, else worker processes.
TaskRunner& RunnerOf(const ScanOptions& options, const ScanSetup& setup, std::unique_ptr<TaskRunner>& own) {
    if (options.runner) return *options.runner;
    ProcessRunnerOptions o;
    o.jobs = options.jobs > 0 ? options.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    o.workerExe = options.workerExe;
    o.workerLauncher = options.workerLauncher;
    o.workRoot = setup.workRoot;
    own = std::make_unique<ProcessRunner>(o);
    return *own;
}

}  // namespace

int RunScan(const ScanOptions& options, std::FILE* err) {
    ScanSetup setup;
    if (const int status = AbsoluteOutdir(options.outdir, setup.out, err); status != 0) return status;
    FoundInputs found = FindRecordings(options.inputs, host::PathText(setup.out));
    if (!found.refused.empty()) {
        PrintEach(err, found.refused);
        return 2;
    }
    setup.shard = options.shard ? &*options.shard : nullptr;
    setup.workRoot = WorkRoot(setup.out, setup.shard);
    OutdirLock lock;
    std::string error;
    if (!PrepareOutdir(host::PathText(setup.out), lock, setup.shard, &error)) return Refuse(error, err);
    ChooseMine(setup, found.recordings);
    ResultStore store;
    store.Load(host::PathText(setup.out));
    AssignKeys(found.recordings, store);
    const Plan plan = MakePlan(found.recordings, setup.mine, store, options);

    const auto t0 = std::chrono::steady_clock::now();
    RunTally tally;
    std::unique_ptr<TaskRunner> ownRunner;
    TaskRunner& runner = RunnerOf(options, setup, ownRunner);
    TerminalProgress terminal(options.quiet, err);
    Progress& progress = options.progress ? *options.progress : terminal;
    RunTasks(plan, options, runner, progress, {setup.out, setup.workRoot, &store}, tally);
    RemoveTree(setup.workRoot);
    std::error_code ec;
    fs::remove(setup.out / ".work", ec);  // only when no other shard still works there
    const bool written = WriteOutputs(options, setup, found, plan, tally, runner, store, err);
    const int stopSignal = runner.StopSignal();
    PrintSummary(options, found, plan, tally,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), err);
    if (stopSignal != 0) {
        std::fprintf(err, "quelvarn5-scan: stopped; run the same command again to go on\n");
        return 128 + stopSignal;
    }
    const bool clean = tally.failed.empty() && tally.partial.empty() && plan.partialDone.empty() &&
                       found.skipped.empty() && written;
    return clean ? 0 : 1;
}

namespace {

// Nothing is made before every folder named is known to hold results.
bool AllHoldResults(const std::string& outdir, const std::vector<std::string>& shards, std::FILE* err) {
    auto holdsResults = [](const fs::path& dir) {
        std::error_code e;
        return fs::is_directory(dir / "results", e) && !fs::is_empty(dir / "results", e);
    };
    if (shards.empty() && !holdsResults(outdir)) {
        std::fprintf(err, "quelvarn5-scan: %s holds no scan results to merge\n", outdir.c_str());
        return false;
    }
    for (const std::string& s : shards) {
        if (!holdsResults(s)) {
            std::fprintf(err, "quelvarn5-scan: %s holds no scan results to merge\n", s.c_str());
            return false;
        }
    }
    return true;
}

// Pictures missing from the results copied in are made here, which may
// take long: a stop ends the merge within a picture, as it ends a scan.
// Returns the stop's signal, or 0.
int RebuildMerged(const std::string& outdir, const ScanOptions& options, ResultStore& store, RebuildReport& report,
                  bool& rebuilt) {
    RebuildInput extra;
    extra.tables = options.tables;
    extra.loaded = &store.Sorted();
    extra.loadProblems = store.Problems();
    host::InstallStopSignals();
    extra.stop = [] { return host::PendingStopSignal() != 0; };
    rebuilt = RebuildTables(outdir, extra, report);
    host::RemoveStopSignals();
    return host::PendingStopSignal();
}

}  // namespace

int RunMerge(const std::string& outdirIn, const std::vector<std::string>& shards, const ScanOptions& options,
             std::FILE* err) {
    fs::path absolute;
    if (const int status = AbsoluteOutdir(outdirIn, absolute, err); status != 0) return status;
    const std::string outdir = host::PathText(absolute);
    const fs::path out = host::FsPath(outdir);
    if (!AllHoldResults(outdir, shards, err)) return 1;
    OutdirLock lock;
    std::string error;
    if (!PrepareOutdir(outdir, lock, nullptr, &error)) return Refuse(error, err);
    ResultStore store;
    store.Load(outdir);
    int status = 0;
    MergeProgress progress;
    for (const std::string& shard : shards) {
        std::error_code ec;
        if (fs::equivalent(host::FsPath(shard), out, ec)) continue;
        std::vector<std::string> problems;
        if (!MergeShard(shard, out, store, progress, problems)) status = 1;
        PrintEach(err, problems);
    }
    RemoveTree(out / ".work");
    if (options.prune) PrintPruned(Prune(out, store), err);
    RebuildReport report;
    bool rebuilt = false;
    if (const int stopSignal = RebuildMerged(outdir, options, store, report, rebuilt); stopSignal != 0) {
        ReportRebuild(report, rebuilt, err);
        std::fprintf(err, "quelvarn5-scan: stopped; run the same command again to go on\n");
        return 128 + stopSignal;
    }
    if (!ReportRebuild(report, rebuilt, err)) status = 1;
    std::vector<std::string> dirs = shards;
    dirs.push_back(outdir);
    const std::vector<std::string> shardProblems = ShardProblems(dirs);
    PrintEach(err, shardProblems);
    if (!shardProblems.empty()) status = 1;
    if (!options.quiet) {
        std::fprintf(err,
                     "quelvarn5-scan: tables of %s rebuilt: %zu recordings whole, %zu partial, %zu failed, "
                     "%zu detections (%zu results copied in)\n",
                     outdir.c_str(), report.ok, report.partial, report.failed, report.detections, progress.merged);
    }
    return status;
}

}  // namespace qv::scan
