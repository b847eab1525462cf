// Splitting one scan into N shards that run on different machines (or as
// different jobs on one), each over its own part of the recording list.
//
// A shard is named K/N, K counted from 1. Every shard must see the same
// sorted list of recordings and the same file sizes (a shared file system,
// or identical copies); the split then depends on nothing else, so shards
// that never talk to each other still cover every recording exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::scan {

struct Shard {
    uint32_t index = 1;  // K, 1 <= K <= count
    uint32_t count = 1;  // N
};

// The largest N accepted: far beyond any cluster, small enough that the
// per-shard bookkeeping never matters.
inline constexpr uint32_t kMaxShards = 100000;

// Reads one environment variable; null when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// The process environment.
EnvLookup ProcessEnv();

// Parses the value of --shard:
//   K/N       shard K of N, 1 <= K <= N <= kMaxShards (decimal, no sign)
//   auto      from a Slurm job array: K is the task's position in the array
//             (SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_MIN and, for arrays
//             with a step, SLURM_ARRAY_TASK_STEP), N its task count
//             (SLURM_ARRAY_TASK_COUNT); the array must be a range with a
//             regular step (0-15, 1-64:2), not a list of odd indices
//   auto/N    K from a Slurm job array as above, or from GNU parallel's job
//             sequence number (PARALLEL_SEQ, the {#} of a job, from 1);
//             N as given, and it must agree with the array's task count
// GNU parallel's slot number ({%}, PARALLEL_JOBSLOT) is not used: slots are
// reused by later jobs, so two shards could get the same one. Inside a
// Slurm array task that itself runs GNU parallel, auto refuses to guess.
// False, with a message for the user in *error, when text says no shard.
bool ParseShard(std::string_view text, const EnvLookup& env, Shard& shard, std::string* error);

// One recording in the scan's sorted list.
struct SizedPath {
    std::string path;
    uint64_t size = 0;
};

// For each recording of the sorted list, the shard (1..count) that scans
// it. Balanced by size: largest first, each onto the shard with the least
// bytes so far (ties: the earlier recording first, the lower shard). Every
// recording weighs its size plus one byte, so equal or empty files are dealt
// out in turn rather than piled onto one shard.
std::vector<uint32_t> AssignShards(const std::vector<SizedPath>& sorted, uint32_t count);

// The positions in the sorted list of the recordings that the shard scans,
// in list order.
std::vector<size_t> ShardMembers(const std::vector<SizedPath>& sorted, const Shard& shard);

// "shard-K-of-N": names the shard's lock, work folder and marker in OUTDIR.
std::string ShardTag(const Shard& shard);

// Stands for the whole sorted list, paths and sizes. Shards that saw
// different lists (recordings added, or still growing, while the shards
// started one after another) split them differently: some recordings would
// be scanned twice and others never.
std::string ListFingerprint(const std::vector<SizedPath>& sorted);

// A shard that ran to its end leaves a marker in OUTDIR/shards/, so that a
// merge can tell a finished scan from one with shards still missing. A shard
// removes its own marker when it starts (and those of a different split of
// the same folder, which no longer describe it), and writes it when it ends.
void ClearShardMarkers(const std::string& outdir, const Shard& shard);
bool WriteShardMarker(const std::string& outdir, const Shard& shard, const std::string& listFingerprint,
                      size_t recordings, size_t failed, std::string* error);
// What keeps the shards whose markers lie in the folders from adding up to
// one scan: for each split into N shards, those that have not finished, and
// shards that saw different recording lists. Empty when all is well, or when
// no folder holds a marker (a scan that was not split).
std::vector<std::string> ShardProblems(const std::vector<std::string>& dirs);

}  // namespace qv::scan
