#include "scan/journal/Shard.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numeric>
#include <queue>
#include <set>

#include "platform/HostIo.h"
#include "scan/core/Files.h"

namespace fs = std::filesystem;

namespace qv::scan {
namespace {

// A plain decimal number without sign or spaces that fits in 32 bits.
std::optional<uint32_t> ParseCount(std::string_view s) {
    if (s.empty() || s.size() > 10) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(v);
}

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
    std::optional<uint32_t> id, count, min, max, step;
    if (!ReadEnvNumber(env, "SLURM_ARRAY_TASK_ID", &id, error) ||
        !ReadEnvNumber(env, "SLURM_ARRAY_TASK_COUNT", &count, error) ||
        !ReadEnvNumber(env, "SLURM_ARRAY_TASK_MIN", &min, error) ||
        !ReadEnvNumber(env, "SLURM_ARRAY_TASK_MAX", &max, error) ||
        !ReadEnvNumber(env, "SLURM_ARRAY_TASK_STEP", &step, error))
        return false;
    if (!count || !min) return Fail(error, "SLURM_ARRAY_TASK_COUNT and SLURM_ARRAY_TASK_MIN are not set");
    const uint64_t st = step ? *step : 1;
    if (st == 0) return Fail(error, "SLURM_ARRAY_TASK_STEP is 0");
    if (*count < 1 || *id < *min || (*id - *min) % st != 0)
        return Fail(error, "Slurm array task " + std::to_string(*id) + " does not lie on the array's range");
    // A list of odd indices (--array=1,4,9) has no position to derive K
    // from: the task count, minimum, step and maximum must describe a range.
    if (max && static_cast<uint64_t>(*min) + (static_cast<uint64_t>(*count) - 1) * st != *max)
        return Fail(error, "the Slurm array is not a range with a regular step (give --array=A-B or A-B:S, "
                           "or --shard K/N)");
    const uint64_t k = (static_cast<uint64_t>(*id) - *min) / st + 1;
    if (k > *count)
        return Fail(error, "Slurm array task " + std::to_string(*id) + " lies beyond the array's " +
                               std::to_string(*count) + " tasks");
    shard->index = static_cast<uint32_t>(k);
    shard->count = *count;
    return true;
}

constexpr const char* kMarkerDir = "shards";
constexpr const char* kMarkerExt = ".done";

// K and N from a marker's file name, "shard-K-of-N.done".
std::optional<Shard> FromMarkerName(const std::string& name) {
    const std::string prefix = "shard-";
    const std::string ext = kMarkerExt;
    if (name.size() <= prefix.size() + ext.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
        return std::nullopt;
    const std::string_view middle(name.data() + prefix.size(), name.size() - prefix.size() - ext.size());
    const size_t of = middle.find("-of-");
    if (of == std::string_view::npos) return std::nullopt;
    const auto k = ParseCount(middle.substr(0, of));
    const auto n = ParseCount(middle.substr(of + 4));
    if (!k || !n) return std::nullopt;
    const Shard s{*k, *n};
    if (!CheckShard(s, nullptr)) return std::nullopt;
    return s;
}

}  // namespace

EnvLookup ProcessEnv() {
    return [](const char* name) -> const char* { return std::getenv(name); };
}

bool ParseShard(std::string_view text, const EnvLookup& env, Shard& shard, std::string* error) {
    const size_t slash = text.find('/');
    const std::string_view left = text.substr(0, slash);
    const std::string_view right = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);

    if (left != "auto") {
        const auto k = ParseCount(left);
        const auto n = ParseCount(right);
        if (slash == std::string_view::npos || !k || !n) {
            return Fail(error, "--shard takes K/N (shard K of N, from 1), auto or auto/N, not \"" + std::string(text) + "\"");
        }
        shard = {*k, *n};
        return CheckShard(shard, error);
    }

    std::optional<uint32_t> givenCount;
    if (slash != std::string_view::npos) {
        givenCount = ParseCount(right);
        if (!givenCount) {
            return Fail(error, "--shard auto/N takes a number of shards, not \"" + std::string(right) + "\"");
        }
    }

    const bool inSlurmArray = env("SLURM_ARRAY_TASK_ID") != nullptr;
    const char* seq = env("PARALLEL_SEQ");
    if (inSlurmArray && seq) {
        return Fail(error, "--shard auto: running both as a Slurm array task and as a GNU parallel job; give --shard K/N");
    }
    if (inSlurmArray) {
        if (!FromSlurmArray(env, &shard, error)) return false;
        if (givenCount && *givenCount != shard.count) {
            return Fail(error, "--shard auto/" + std::to_string(*givenCount) + " in a Slurm array of " +
                            std::to_string(shard.count) + " tasks");
        }
    } else if (seq) {
        if (!givenCount) {
            return Fail(error, "--shard auto under GNU parallel needs the number of shards: --shard auto/N");
        }
        const auto k = ParseCount(seq);
        if (!k) {
            return Fail(error, std::string("PARALLEL_SEQ=\"") + seq + "\" is not a job number");
        }
        shard = {*k, *givenCount};
    } else {
        return Fail(error, "--shard auto: not in a Slurm job array (SLURM_ARRAY_TASK_ID) nor a GNU parallel job "
                    "(PARALLEL_SEQ); give --shard K/N");
    }
    return CheckShard(shard, error);
}

std::vector<uint32_t> AssignShards(const std::vector<SizedPath>& sorted, uint32_t count) {
    std::vector<uint32_t> owner(sorted.size(), 0);
    if (count == 0) return owner;

    std::vector<size_t> order(sorted.size());
    std::iota(order.begin(), order.end(), size_t{0});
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
        const uint64_t weight = sorted[i].size == UINT64_MAX ? UINT64_MAX : sorted[i].size + 1;
        lightest.first = lightest.first > UINT64_MAX - weight ? UINT64_MAX : lightest.first + weight;
        loads.push(lightest);
    }
    return owner;
}

std::vector<size_t> ShardMembers(const std::vector<SizedPath>& sorted, const Shard& shard) {
    const std::vector<uint32_t> owner = AssignShards(sorted, shard.count);
    std::vector<size_t> members;
    for (size_t i = 0; i < owner.size(); ++i)
        if (owner[i] == shard.index) members.push_back(i);
    return members;
}

std::string ShardTag(const Shard& shard) {
    return "shard-" + std::to_string(shard.index) + "-of-" + std::to_string(shard.count);
}

void ClearShardMarkers(const std::string& outdir, const Shard& shard) {
    const fs::path dir = host::FsPath(outdir) / kMarkerDir;
    std::error_code ec;
    fs::remove(dir / (ShardTag(shard) + kMarkerExt), ec);
    if (!fs::is_directory(dir, ec)) return;
    std::vector<fs::path> stale;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto other = FromMarkerName(host::PathText(it->path().filename()));
        if (other && other->count != shard.count) stale.push_back(it->path());
    }
    for (const fs::path& p : stale) fs::remove(p, ec);
}

std::string ListFingerprint(const std::vector<SizedPath>& sorted) {
    // 64-bit FNV-1a over each path, its length and its size.
    uint64_t h = 14695981039346656037ULL;
    auto mix = [&h](const void* data, size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
    };
    auto mixNumber = [&mix](uint64_t v) {
        unsigned char b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
        mix(b, sizeof b);
    };
    for (const SizedPath& r : sorted) {
        mixNumber(r.path.size());
        mix(r.path.data(), r.path.size());
        mixNumber(r.size);
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return std::to_string(sorted.size()) + ":" + hex;
}

bool WriteShardMarker(const std::string& outdir, const Shard& shard, const std::string& listFingerprint,
                      size_t recordings, size_t failed, std::string* error) {
    const fs::path dir = host::FsPath(outdir) / kMarkerDir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string text = "quelvarn5-scan shard 1\nshard\t" + std::to_string(shard.index) + "\t" +
                             std::to_string(shard.count) + "\nrecordings\t" + std::to_string(recordings) +
                             "\nfailed\t" + std::to_string(failed) + "\nlist\t" + listFingerprint + "\n";
    return WriteFileAtomic((dir / (ShardTag(shard) + kMarkerExt)).string(), text, error);
}

std::vector<std::string> ShardProblems(const std::vector<std::string>& dirs) {
    std::map<uint32_t, std::set<uint32_t>> finished;          // N -> the K that ended
    std::map<uint32_t, std::map<std::string, uint32_t>> lists;  // N -> list seen -> a K that saw it
    for (const std::string& d : dirs) {
        std::error_code ec;
        const fs::path dir = host::FsPath(d) / kMarkerDir;
        if (!fs::is_directory(dir, ec)) continue;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const auto s = FromMarkerName(host::PathText(it->path().filename()));
            if (!s) continue;
            finished[s->count].insert(s->index);
            std::string text, list;
            ReadWholeFile(host::PathText(it->path()), text);
            const size_t at = text.find("\nlist\t");
            if (at != std::string::npos) list = text.substr(at + 6, text.find('\n', at + 6) - (at + 6));
            lists[s->count].emplace(list, s->index);
        }
    }
    std::vector<std::string> messages;
    for (const auto& [n, seen] : lists) {
        if (seen.size() < 2) continue;
        std::string which;
        for (const auto& [list, k] : seen) which += (which.empty() ? "" : ", ") + std::to_string(k);
        messages.push_back("shards " + which + " of " + std::to_string(n) +
                           " saw different lists of recordings (files added or changed while the shards started), "
                           "so some may be missing or scanned twice: once the recordings stay as they are, run "
                           "every shard again (finished recordings are skipped) and merge again");
    }
    for (const auto& [n, done] : finished) {
        std::string missing;
        size_t count = 0;
        for (uint32_t k = 1; k <= n; ++k) {
            if (done.count(k)) continue;
            if (++count <= 20) missing += (missing.empty() ? "" : ", ") + std::to_string(k);
        }
        if (count == 0) continue;
        if (count > 20) missing += " and " + std::to_string(count - 20) + " more";
        messages.push_back((count == 1 ? "shard " : "shards ") + missing + " of " + std::to_string(n) +
                           (count == 1 ? " has not finished: the tables lack its recordings until it is"
                                       : " have not finished: the tables lack their recordings until they are") +
                           " run to the end and merged again");
    }
    return messages;
}

}  // namespace qv::scan
