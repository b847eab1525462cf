// The output folder as a scan or a merge finds and leaves it: its lock, the
// leftovers of a run that was killed, and removals of our own folders that
// never leave half a folder under its final name.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/HostIo.h"
#include "scan/journal/Shard.h"

namespace qv::scan {

class ResultStore;

// Removes a folder of ours: renamed away into trashRoot first, so that its
// final name is gone at once even if the removal is cut short.
void RemoveOurs(const std::filesystem::path& dir, const std::filesystem::path& trashRoot);

// Holds OUTDIR/.lock for as long as it lives. The shards of one scan share
// the folder, each holding the lock shared plus one of its own, so that no
// shard runs twice at once; a whole scan or a merge has the folder to itself.
class OutdirLock {
public:
    bool Acquire(const std::string& outdir, std::string* error, const Shard* shard = nullptr);

private:
    host::FileLock lock_;
    host::FileLock shardLock_;
};

// "name.tmpPID": what a killed run leaves beside a table, a result or a
// picture while it writes one.
bool IsTemporaryName(const std::string& name);
// Removes those temporaries from the folder itself, results/ and clips/.
// Only a run with the folder to itself may: another shard may be writing.
void RemoveStaleTemporaries(const std::filesystem::path& out);

// Makes the folder, takes its lock and clears what a killed run left: the
// work folders (a shard only its own) and, for a run with the folder to
// itself, the temporaries. False, said on err, when the scan cannot go on.
bool PrepareOutdir(const std::string& outdir, OutdirLock& lock, const Shard* shard, std::string* error);

// The work folder of a run: OUTDIR/.work, or a shard's own below it.
std::filesystem::path WorkRoot(const std::filesystem::path& out, const Shard* shard);

// Removes the results and clips of recordings that no longer exist (the
// store says which there are, and is kept as the disk then is); each one
// is named on err. Returns how many.
std::vector<std::string> Prune(const std::filesystem::path& out, ResultStore& store);

}  // namespace qv::scan
