/*
 * Works out which part of a scan this process takes, and splits a sized list of recordings into
 * such parts. ParseShard gets K and N from the text itself or, for auto, from the Slurm or GNU
 * parallel variables read through an EnvLookup, and passes the result through CheckShard.
 * ShardMembers then selects the indices that AssignShards gave to that shard. The split depends on
 * nothing but the list and the count, so separate processes agree on it without talking to each
 * other, provided they see the same list in the same order.
 */
#include "scan/Shard.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <queue>

namespace qv::scan {
namespace {

// A plain decimal number without sign or spaces that fits in 32 bits.
std::optional<uint32_t> ParseCount(std::string_view s) {
    // UINT32_MAX has ten digits, so this length limit keeps the 64-bit sum below from overflowing.
    // Zero passes; callers check the range.
    if (s.empty() || s.size() > 10) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// Returns false so that a bool caller can report and leave in one statement; a null error drops
// the message.
bool Fail(std::string* error, std::string message) {
    if (error) *error = std::move(message);
    return false;
}

// The count is checked first, so the message about the index names a valid range.
bool CheckShard(const Shard& s, std::string* error) {
    if (s.count < 1 || s.count > kMaxShards)
        return Fail(error, "the number of shards must be from 1 to " + std::to_string(kMaxShards));
    if (s.index < 1 || s.index > s.count)
        return Fail(error, "shard " + std::to_string(s.index) + " of " + std::to_string(s.count) +
                               ": the shard number must be from 1 to " + std::to_string(s.count));
    return true;
}

// The Slurm variables, read as numbers; a variable that is set but is not a
// number is an error rather than "not set".
bool ReadEnvNumber(const EnvLookup& env, const char* name, std::optional<uint32_t>* out, std::string* error) {
    // An empty variable counts as set and fails in ParseCount.
    const char* v = env(name);
    if (!v) {
        out->reset();
        return true;
    }
    *out = ParseCount(v);
    if (!*out) return Fail(error, std::string(name) + "=\"" + v + "\" is not a task number");
    return true;
}

// K and N of the current Slurm array task.
bool FromSlurmArray(const EnvLookup& env, Shard* shard, std::string* error) {
    // The caller has seen that SLURM_ARRAY_TASK_ID is set, so id holds a value once the reads
    // succeed.
    std::optional<uint32_t> id, count, min, max, step;
    if (!ReadEnvNumber(env, "SLURM_ARRAY_TASK_ID", &id, error) ||
        !ReadEnvNumber(env, "SLURM_ARRAY_TASK_COUNT", &count, error) ||
        !ReadEnvNumber(env, "SLURM_ARRAY_TASK_MIN", &min, error) ||
        !ReadEnvNumber(env, "SLURM_ARRAY_TASK_MAX", &max, error) ||
        !ReadEnvNumber(env, "SLURM_ARRAY_TASK_STEP", &step, error))
        return false;
    if (!count || !min) return Fail(error, "SLURM_ARRAY_TASK_COUNT and SLURM_ARRAY_TASK_MIN are not set");
    const uint64_t st = step ? *step : 1;
    // Must come before the remainder below, which would divide by zero.
    if (st == 0) return Fail(error, "SLURM_ARRAY_TASK_STEP is 0");
    // The test against min comes before the unsigned subtraction, which would wrap for a smaller
    // id.
    if (*count < 1 || *id < *min || (*id - *min) % st != 0)
        return Fail(error, "Slurm array task " + std::to_string(*id) + " does not lie on the array's range");
    // A list of odd indices (--array=1,4,9) has no position to derive K
    // from: the task count, minimum, step and maximum must describe a range.
    if (max && static_cast<uint64_t>(*min) + (static_cast<uint64_t>(*count) - 1) * st != *max)
        return Fail(error, "the Slurm array is not a range with an even step (give --array=A-B or A-B:S, "
                           "or --shard K/N)");
    // For --array=3-11:4 the tasks are 3, 7 and 11, and 3 + 2 * 4 matches the maximum; task 7
    // gives (7 - 3) / 4 + 1 = 2, shard 2 of 3.
    const uint64_t k = (static_cast<uint64_t>(*id) - *min) / st + 1;
    // Without a maximum the range test above is skipped, so this is what bounds k, and it also
    // makes the cast to 32 bits lossless.
    if (k > *count)
        return Fail(error, "Slurm array task " + std::to_string(*id) + " lies beyond the array's " +
                               std::to_string(*count) + " tasks");
    shard->index = static_cast<uint32_t>(k);
    shard->count = *count;
    return true;
}

}  // namespace

EnvLookup ProcessEnv() {
    return [](const char* name) -> const char* { return std::getenv(name); };
}

std::optional<Shard> ParseShard(std::string_view text, const EnvLookup& env, std::string* error) {
    Shard shard;
    const size_t slash = text.find('/');
    // Without a slash the position is npos and left is the whole text.
    const std::string_view left = text.substr(0, slash);
    const std::string_view right = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);

    if (left != "auto") {
        const auto k = ParseCount(left);
        const auto n = ParseCount(right);
        // "3/" fails on its empty right side, and "1/2/3" because its right side "2/3" is no plain
        // number.
        if (slash == std::string_view::npos || !k || !n) {
            Fail(error, "--shard takes K/N (shard K of N, from 1), auto or auto/N, not \"" + std::string(text) + "\"");
            return std::nullopt;
        }
        shard = {*k, *n};
        if (!CheckShard(shard, error)) return std::nullopt;
        return shard;
    }

    std::optional<uint32_t> givenCount;
    if (slash != std::string_view::npos) {
        // "auto/" has a slash but no number, so it is an error and not the same as "auto".
        givenCount = ParseCount(right);
        if (!givenCount) {
            Fail(error, "--shard auto/N takes a number of shards, not \"" + std::string(right) + "\"");
            return std::nullopt;
        }
    }

    const bool inSlurmArray = env("SLURM_ARRAY_TASK_ID") != nullptr;
    const char* seq = env("PARALLEL_SEQ");
    // Each system would give its own K, and nothing here could tell which one is meant.
    if (inSlurmArray && seq) {
        Fail(error, "--shard auto: running both as a Slurm array task and as a GNU parallel job; give --shard K/N");
        return std::nullopt;
    }
    if (inSlurmArray) {
        if (!FromSlurmArray(env, &shard, error)) return std::nullopt;
        // With auto/8 in an array of 4 tasks, shards 5 to 8 would have no task to scan them.
        if (givenCount && *givenCount != shard.count) {
            Fail(error, "--shard auto/" + std::to_string(*givenCount) + " in a Slurm array of " +
                            std::to_string(shard.count) + " tasks");
            return std::nullopt;
        }
    } else if (seq) {
        // PARALLEL_SEQ tells the job's own number but not how many jobs there are.
        if (!givenCount) {
            Fail(error, "--shard auto under GNU parallel needs the number of shards: --shard auto/N");
            return std::nullopt;
        }
        const auto k = ParseCount(seq);
        if (!k) {
            Fail(error, std::string("PARALLEL_SEQ=\"") + seq + "\" is not a job number");
            return std::nullopt;
        }
        shard = {*k, *givenCount};
    } else {
        Fail(error, "--shard auto: not in a Slurm job array (SLURM_ARRAY_TASK_ID) nor a GNU parallel job "
                    "(PARALLEL_SEQ); give --shard K/N");
        return std::nullopt;
    }
    // Catches a job number above N, such as job 9 under auto/8, and an array larger than
    // kMaxShards.
    if (!CheckShard(shard, error)) return std::nullopt;
    return shard;
}

// Gives each path, largest first, to the shard with the least so far; owner[i] is the shard
// number, from 1, of sorted[i]. Sizes 50, 30, 20, 10 on two shards go to 1, 2, 2, 1. A count of 0
// leaves the owners at 0, which is no shard's number.
std::vector<uint32_t> AssignShards(const std::vector<SizedPath>& sorted, uint32_t count) {
    std::vector<uint32_t> owner(sorted.size(), 0);
    if (count == 0) return owner;

    std::vector<size_t> order(sorted.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Stable, so that equal sizes keep their list order and processes cannot differ in how they
    // break ties.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return sorted[a].size > sorted[b].size; });

    // (bytes so far, shard): the lightest shard on top, the lower number
    // first among equals.
    using Load = std::pair<uint64_t, uint32_t>;
    std::priority_queue<Load, std::vector<Load>, std::greater<Load>> loads;
    for (uint32_t s = 1; s <= count; ++s) loads.push({0, s});

    for (size_t i : order) {
        Load lightest = loads.top();
        loads.pop();
        owner[i] = lightest.second;
        // The extra 1 spreads empty files too; with weight 0 they would pile up on one shard. Sums
        // stop at the maximum, since a wrapped sum would make the fullest shard look lightest.
        const uint64_t weight = sorted[i].size == UINT64_MAX ? UINT64_MAX : sorted[i].size + 1;
        lightest.first = lightest.first > UINT64_MAX - weight ? UINT64_MAX : lightest.first + weight;
        loads.push(lightest);
    }
    return owner;
}

// Returns positions in sorted, in ascending order. Over the shards 1 to count, each position turns
// up exactly once.
std::vector<size_t> ShardMembers(const std::vector<SizedPath>& sorted, const Shard& shard) {
    const std::vector<uint32_t> owner = AssignShards(sorted, shard.count);
    std::vector<size_t> members;
    for (size_t i = 0; i < owner.size(); ++i)
        if (owner[i] == shard.index) members.push_back(i);
    return members;
}

}  // namespace qv::scan
