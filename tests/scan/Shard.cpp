/*
 * Checks how a scan is divided among separate jobs. ParseShard turns an option text, or the
 * variables of a Slurm array or GNU parallel, into shard K of N, counted from 1. AssignShards
 * gives each recording a shard number from the list of sizes, and ShardMembers picks the indices
 * that belong to one shard. The jobs don't talk to each other, so the tests insist that every
 * recording lands in exactly one shard and that the split never varies.
 */
#include "scan/Shard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace qv::scan {
namespace {

using Env = std::map<std::string, std::string>;

// The returned function refers to the map, so the map has to outlive it. An unset variable gives
// null, which differs from one set to an empty string; a refused case below depends on that.
EnvLookup Lookup(const Env& env) {
    return [&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
}

const Env kSlurm0to3 = {{"SLURM_ARRAY_TASK_ID", "2"},
                        {"SLURM_ARRAY_TASK_COUNT", "4"},
                        {"SLURM_ARRAY_TASK_MIN", "0"},
                        {"SLURM_ARRAY_TASK_MAX", "3"},
                        {"SLURM_ARRAY_TASK_STEP", "1"}};

TEST(Shard, ParsesExplicitAndEnvironmentForms) {
    struct Case {
        const char* text;
        Env env;
        uint32_t k, n;
    };
    // The shard is the task's place in the array: (9 - 1) / 2 + 1 = 5.
    const Env step = {{"SLURM_ARRAY_TASK_ID", "9"},  {"SLURM_ARRAY_TASK_COUNT", "5"}, {"SLURM_ARRAY_TASK_MIN", "1"},
                      {"SLURM_ARRAY_TASK_MAX", "9"}, {"SLURM_ARRAY_TASK_STEP", "2"}};
    // A missing step counts as 1 and the maximum isn't required, so task 7 of an array from 1 is
    // shard 7.
    const Env noMaxNoStep = {{"SLURM_ARRAY_TASK_ID", "7"}, {"SLURM_ARRAY_TASK_COUNT", "8"}, {"SLURM_ARRAY_TASK_MIN", "1"}};
    // PARALLEL_SEQ gives only K, so N has to stand in the text. PARALLEL_JOBSLOT has no say in the
    // result.
    const Case cases[] = {
        {"1/1", {}, 1, 1},
        {"3/4", {}, 3, 4},
        {"4/4", kSlurm0to3, 4, 4},  // explicit wins over the environment
        {"100000/100000", {}, 100000, 100000},
        {"auto", kSlurm0to3, 3, 4},  // 0-based array: task 2 is the third shard
        {"auto/4", kSlurm0to3, 3, 4},
        {"auto", step, 5, 5},  // --array=1-9:2, task 9 is the fifth
        {"auto", noMaxNoStep, 7, 8},
        {"auto/6", {{"PARALLEL_SEQ", "6"}}, 6, 6},
        {"auto/6", {{"PARALLEL_SEQ", "2"}, {"PARALLEL_JOBSLOT", "1"}}, 2, 6},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto shard = ParseShard(c.text, Lookup(c.env), &error);
        ASSERT_TRUE(shard) << c.text << ": " << error;
        EXPECT_EQ(shard->index, c.k) << c.text;
        EXPECT_EQ(shard->count, c.n) << c.text;
    }
}

TEST(Shard, RefusesWhatCannotBeAShard) {
    struct Case {
        const char* text;
        Env env;
        // Part of the expected message, so that a case can't pass by being refused for another
        // reason.
        const char* inMessage;
    };
    // With both systems' variables set, K could come from either, so the user has to state it.
    const Env both = {{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_COUNT", "2"}, {"SLURM_ARRAY_TASK_MIN", "1"},
                      {"PARALLEL_SEQ", "1"}};
    // Tasks 1 to 9 in steps of 1 would be nine, but the count says three: the ids have gaps and a
    // place can't be worked out from them.
    const Env list = {{"SLURM_ARRAY_TASK_ID", "4"},  {"SLURM_ARRAY_TASK_COUNT", "3"}, {"SLURM_ARRAY_TASK_MIN", "1"},
                      {"SLURM_ARRAY_TASK_MAX", "9"}, {"SLURM_ARRAY_TASK_STEP", "1"}};
    // 4 - 1 = 3 isn't a multiple of the step 2.
    const Env offStep = {{"SLURM_ARRAY_TASK_ID", "4"}, {"SLURM_ARRAY_TASK_COUNT", "5"}, {"SLURM_ARRAY_TASK_MIN", "1"},
                         {"SLURM_ARRAY_TASK_STEP", "2"}};
    const Env badNumber = {{"SLURM_ARRAY_TASK_ID", "x1"}, {"SLURM_ARRAY_TASK_COUNT", "2"}, {"SLURM_ARRAY_TASK_MIN", "1"}};
    // Task 5 of an array from 1 would be shard 5 of 2.
    const Env beyond = {{"SLURM_ARRAY_TASK_ID", "5"}, {"SLURM_ARRAY_TASK_COUNT", "2"}, {"SLURM_ARRAY_TASK_MIN", "1"}};
    const Case cases[] = {
        {"", {}, "K/N"},
        {"3", {}, "K/N"},
        {"0/4", {}, "from 1 to 4"},
        {"5/4", {}, "from 1 to 4"},
        {"1/0", {}, "number of shards"},
        {"1/100001", {}, "number of shards"},
        {"+1/4", {}, "K/N"},
        {"-1/4", {}, "K/N"},
        {" 1/4", {}, "K/N"},
        {"1/4/2", {}, "K/N"},
        {"1/99999999999", {}, "K/N"},  // would wrap 32 bits
        {"Auto", kSlurm0to3, "K/N"},
        {"auto", {}, "not in a Slurm job array"},
        {"auto/x", kSlurm0to3, "number of shards"},
        {"auto/5", kSlurm0to3, "array of 4 tasks"},
        {"auto", {{"PARALLEL_SEQ", "1"}}, "auto/N"},
        {"auto/4", {{"PARALLEL_SEQ", "5"}}, "from 1 to 4"},
        {"auto/4", {{"PARALLEL_SEQ", ""}}, "PARALLEL_SEQ"},
        {"auto", both, "give --shard K/N"},
        {"auto", list, "not a range"},
        {"auto", offStep, "does not lie"},
        {"auto", badNumber, "SLURM_ARRAY_TASK_ID"},
        {"auto", beyond, "beyond"},
        {"auto", {{"SLURM_ARRAY_TASK_ID", "1"}}, "SLURM_ARRAY_TASK_COUNT"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseShard(c.text, Lookup(c.env), &error)) << '"' << c.text << '"';
        EXPECT_NE(error.find(c.inMessage), std::string::npos) << '"' << c.text << "\": " << error;
    }
}

std::vector<SizedPath> Recordings(const std::vector<uint64_t>& sizes) {
    std::vector<SizedPath> list;
    for (size_t i = 0; i < sizes.size(); ++i) list.push_back({"r" + std::to_string(i) + ".wav", sizes[i]});
    return list;
}

TEST(Shard, EveryRecordingInExactlyOneShardAndShardsBalanced) {
    // Sizes drawn from a fixed generator: a season of very mixed lengths.
    std::vector<uint64_t> sizes;
    uint64_t x = 12345;
    for (int i = 0; i < 97; ++i) {
        // Unsigned arithmetic wraps by definition, so the sequence is the same on every platform.
        // The shift leaves 31 bits, and the remainder keeps sizes under 2000000000.
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        sizes.push_back((x >> 33) % 2000000000ULL);
    }
    // The two empty files bring the list to 99, so the shard counts 99 and 150 below cover one
    // recording per shard and shards left over.
    sizes.push_back(0);
    sizes.push_back(0);
    const auto list = Recordings(sizes);
    // Every recording weighs its size plus one here, so that empty files count too.
    const uint64_t largest = *std::max_element(sizes.begin(), sizes.end()) + 1;

    for (uint32_t n : {1u, 2u, 3u, 4u, 7u, 16u, 99u, 150u}) {
        std::vector<int> seen(list.size(), 0);
        // Shards count from 1; entry 0 stays unused and is skipped when the extremes are taken.
        std::vector<uint64_t> load(n + 1, 0);
        for (uint32_t k = 1; k <= n; ++k) {
            const auto members = ShardMembers(list, {k, n});
            EXPECT_TRUE(std::is_sorted(members.begin(), members.end())) << k << "/" << n;
            for (size_t i : members) {
                ++seen[i];
                load[k] += sizes[i] + 1;
            }
        }
        for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << "recording " << i << ", N=" << n;
        // Largest-first onto the lightest: no shard exceeds another by more
        // than one recording.
        const auto [lo, hi] = std::minmax_element(load.begin() + 1, load.end());
        // The last recording put on the heaviest shard went there while that shard was the
        // lightest, and loads only grow, so the gap can't exceed that one recording.
        EXPECT_LE(*hi - *lo, largest) << "N=" << n;
    }
}

TEST(Shard, SplitIsFixedByTheListAlone) {
    // Shards on different machines (or program versions) must agree: the
    // split of a small list is pinned.
    const auto list = Recordings({100, 700, 300, 300, 0, 500, 0, 200});
    // Largest first: 700 to shard 1, 500 to 2, both 300s to 3, 200 to 2, 100 to 3. With one added
    // per file the loads are then 701, 702 and 703, so the first empty file goes to 1, and the
    // second also, since a tie at 702 goes to the lower number.
    EXPECT_EQ(AssignShards(list, 3), (std::vector<uint32_t>{3, 1, 3, 3, 1, 2, 1, 2}));
    // Equal sizes (and empty files) are dealt out in turn, in list order.
    EXPECT_EQ(AssignShards(Recordings({5, 5, 5, 5, 5}), 2), (std::vector<uint32_t>{1, 2, 1, 2, 1}));
    EXPECT_EQ(AssignShards(Recordings({0, 0, 0, 0}), 3), (std::vector<uint32_t>{1, 2, 3, 1}));
    // More shards than recordings: the extra shards are empty.
    EXPECT_EQ(AssignShards(Recordings({1, 2}), 4), (std::vector<uint32_t>{2, 1}));
    EXPECT_TRUE(ShardMembers(Recordings({1, 2}), {3, 4}).empty());
    EXPECT_TRUE(AssignShards({}, 4).empty());
    // Sizes near the top of the range do not wrap the running totals.
    const auto huge = Recordings({UINT64_MAX, UINT64_MAX - 1, 3});
    // Matches totals that stop at UINT64_MAX: both large files reach it, and the tie sends the
    // third to shard 1. A first total wrapped to 0 would have drawn the second file to shard 1 as
    // well.
    EXPECT_EQ(AssignShards(huge, 2), (std::vector<uint32_t>{1, 2, 1}));
}

}  // namespace
}  // namespace qv::scan
