#include "scan/journal/Shard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/HostIo.h"
#include "tests/support/Launch.h"
#include "tests/support/Portable.h"
#include "tests/support/Process.h"

#ifndef QV_BINARY_DIR
#define QV_BINARY_DIR ""
#endif

namespace qv::scan {
namespace {

using Env = std::map<std::string, std::string>;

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
    const Env step = {{"SLURM_ARRAY_TASK_ID", "9"},  {"SLURM_ARRAY_TASK_COUNT", "5"}, {"SLURM_ARRAY_TASK_MIN", "1"},
                      {"SLURM_ARRAY_TASK_MAX", "9"}, {"SLURM_ARRAY_TASK_STEP", "2"}};
    const Env noMaxNoStep = {{"SLURM_ARRAY_TASK_ID", "7"}, {"SLURM_ARRAY_TASK_COUNT", "8"}, {"SLURM_ARRAY_TASK_MIN", "1"}};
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
        Shard shard;
        ASSERT_TRUE(ParseShard(c.text, Lookup(c.env), shard, &error)) << c.text << ": " << error;
        EXPECT_EQ(shard.index, c.k) << c.text;
        EXPECT_EQ(shard.count, c.n) << c.text;
    }
}

TEST(Shard, RefusesWhatCannotBeAShard) {
    struct Case {
        const char* text;
        Env env;
        const char* inMessage;
    };
    const Env both = {{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_COUNT", "2"}, {"SLURM_ARRAY_TASK_MIN", "1"},
                      {"PARALLEL_SEQ", "1"}};
    const Env list = {{"SLURM_ARRAY_TASK_ID", "4"},  {"SLURM_ARRAY_TASK_COUNT", "3"}, {"SLURM_ARRAY_TASK_MIN", "1"},
                      {"SLURM_ARRAY_TASK_MAX", "9"}, {"SLURM_ARRAY_TASK_STEP", "1"}};
    const Env offStep = {{"SLURM_ARRAY_TASK_ID", "4"}, {"SLURM_ARRAY_TASK_COUNT", "5"}, {"SLURM_ARRAY_TASK_MIN", "1"},
                         {"SLURM_ARRAY_TASK_STEP", "2"}};
    const Env badNumber = {{"SLURM_ARRAY_TASK_ID", "x1"}, {"SLURM_ARRAY_TASK_COUNT", "2"}, {"SLURM_ARRAY_TASK_MIN", "1"}};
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
        Shard shard;
        EXPECT_FALSE(ParseShard(c.text, Lookup(c.env), shard, &error)) << '"' << c.text << '"';
        EXPECT_NE(error.find(c.inMessage), std::string::npos) << '"' << c.text << "\": " << error;
    }
}

std::vector<SizedPath> Recordings(const std::vector<uint64_t>& sizes) {
    std::vector<SizedPath> list;
    for (size_t i = 0; i < sizes.size(); ++i) {
        SizedPath p;
        p.path = std::to_string(i);  // names play no part in the split
        p.size = sizes[i];
        list.push_back(p);
    }
    return list;
}

TEST(Shard, EveryRecordingInExactlyOneShardAndShardsBalanced) {
    // Sizes drawn from a fixed generator: a season of very mixed lengths.
    std::vector<uint64_t> sizes;
    uint64_t x = 12345;
    for (int i = 0; i < 97; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        sizes.push_back((x >> 33) % 2000000000ULL);
    }
    sizes.push_back(0);
    sizes.push_back(0);
    const auto list = Recordings(sizes);
    const uint64_t largest = *std::max_element(sizes.begin(), sizes.end()) + 1;

    for (uint32_t n : {1u, 2u, 3u, 4u, 7u, 16u, 99u, 150u}) {
        std::vector<int> seen(list.size(), 0);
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
        EXPECT_LE(*hi - *lo, largest) << "N=" << n;
    }
}

TEST(Shard, SplitIsFixedByTheListAlone) {
    // Shards on different machines (or program versions) must agree: the
    // split of a small list is pinned.
    const auto list = Recordings({100, 700, 300, 300, 0, 500, 0, 200});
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
    EXPECT_EQ(AssignShards(huge, 2), (std::vector<uint32_t>{1, 2, 1}));
}


TEST(Shard, MergeNamesShardsThatDoNotAddUp) {
    const std::filesystem::path tmp = qv::test::MakeTempDirectory("qv-markers-");
    const std::filesystem::path a = tmp / "a", b = tmp / "b";
    const std::string listA = ListFingerprint(Recordings({1, 2, 3})), listB = ListFingerprint(Recordings({1, 2, 4}));
    EXPECT_NE(listA, listB);
    EXPECT_NE(listA, ListFingerprint(Recordings({1, 2})));
    std::string error;
    ASSERT_TRUE(WriteShardMarker(a.string(), {1, 3}, listA, 1, 0, &error)) << error;
    ASSERT_TRUE(WriteShardMarker(a.string(), {3, 3}, listA, 1, 0, &error)) << error;
    std::ofstream(a / "shards" / "shard-0-of-3.done").flush();  // not ours: ignored
    std::ofstream(a / "shards" / "notes.txt").flush();
    const std::vector<std::string> both = {a.string(), b.string()};

    auto problems = ShardProblems(both);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("shard 2 of 3 has not finished"), std::string::npos) << problems[0];

    ASSERT_TRUE(WriteShardMarker(b.string(), {2, 3}, listB, 1, 0, &error)) << error;
    problems = ShardProblems(both);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("saw different lists"), std::string::npos) << problems[0];

    ASSERT_TRUE(WriteShardMarker(b.string(), {2, 3}, listA, 1, 0, &error)) << error;
    EXPECT_TRUE(ShardProblems(both).empty());
    EXPECT_TRUE(ShardProblems({b.string() + "/none"}).empty());

    // A new split of folder a clears the old one's markers there, and its own.
    ClearShardMarkers(a.string(), {1, 2});
    problems = ShardProblems(both);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("shards 1, 3 of 3 have not finished"), std::string::npos) << problems[0];
    std::filesystem::remove_all(tmp);
}

// ---- Shards of a real scan --------------------------------------------

namespace fs = std::filesystem;

fs::path BinaryDir() {
    if (const char* env = std::getenv("QV_BINARY_DIR"); env && *env) return env;
    return QV_BINARY_DIR;
}

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using Child = qv::test::Program;

// Starts a program with its standard error in a file; Wait gives the status.
Child Start(const std::vector<std::string>& args, const fs::path& errFile) {
    return qv::test::StartProgram("", args, "", errFile.string());
}

int Wait(Child r) {
    bool exited = false;
    const int status = qv::test::WaitProgram(r, &exited);
    return exited ? status : -1;
}

class ShardedScan : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef _WIN32
        const std::string exe = ".exe";
#else
        const std::string exe;
#endif
        scan_ = (BinaryDir() / ("quelvarn5-scan" + exe)).string();
        const std::string gen = (BinaryDir() / ("gen_recording" + exe)).string();
        ASSERT_TRUE(fs::exists(scan_) && fs::exists(gen)) << "build quelvarn5-scan and gen_recording first";
        dir_ = qv::test::MakeTempDirectory("qv-shard-");
        rec_ = dir_ / "rec";
        fs::create_directories(rec_ / "site-a");
        fs::create_directories(rec_ / "site-b");
        // Different lengths (so the split has sizes to balance), calls in
        // each, and an empty file that fails in whichever shard gets it.
        const struct {
            const char* name;
            const char* seconds;
            const char* calls;
        } files[] = {{"site-a/20260601_210000.wav", "9", "3,2.5,1"},
                     {"site-a/20260601_220000.wav", "4", "1,1,1.5"},
                     {"site-b/20260601_210000.wav", "6", "2,2,1"},
                     {"site-b/20260602_210000.wav", "3", "1,1,1"},
                     // Same name but for the extension: the key clash must be
                     // settled as in a whole scan, whichever shards get them.
                     {"site-b/20260601_210000.wave", "5", "2,2,1.2"}};
        for (const auto& f : files) {
            const Child g = Start({gen, "--duration", f.seconds, "--noise", "white,0.01", "--calls", f.calls,
                                 (rec_ / f.name).string()},
                                dir_ / "gen.err");
            ASSERT_EQ(Wait(g), 0) << ReadAll(dir_ / "gen.err");
        }
        std::ofstream(rec_ / "site-b" / "20260603_000000.wav").flush();
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    Child StartScan(std::vector<std::string> args, const std::string& errName) {
        args.insert(args.begin(), scan_);
        return Start(args, dir_ / errName);
    }
    int ScanWait(const std::vector<std::string>& args, const std::string& errName = "scan.err") {
        return Wait(StartScan(args, errName));
    }

    void ExpectSameTables(const fs::path& merged) {
        for (const char* t : {"detections.csv", "detections.selections.txt", "levels.csv"}) {
            const std::string want = ReadAll(dir_ / "single" / t);
            EXPECT_FALSE(want.empty()) << t;
            EXPECT_EQ(ReadAll(merged / t), want) << merged << " " << t;
        }
        std::vector<std::string> a, b;
        for (const auto& e : fs::recursive_directory_iterator(dir_ / "single" / "clips"))
            if (e.is_regular_file()) a.push_back(fs::relative(e.path(), dir_ / "single").string() + ReadAll(e.path()));
        for (const auto& e : fs::recursive_directory_iterator(merged / "clips"))
            if (e.is_regular_file()) b.push_back(fs::relative(e.path(), merged).string() + ReadAll(e.path()));
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_GE(a.size(), 5u);
        EXPECT_TRUE(a == b) << "clips of " << merged << " differ from those of a single scan";
    }

    std::string scan_;
    fs::path dir_, rec_;
};

TEST_F(ShardedScan, MergedShardsGiveTheTablesOfOneScan) {
    const std::string rec = rec_.string();
    EXPECT_EQ(ScanWait({"-j", "2", "-q", "-o", (dir_ / "single").string(), rec}), 1);  // the empty file

    // Three shards at once into one folder: none of them writes the tables.
    const fs::path shared = dir_ / "shared";
    std::vector<Child> runs;
    for (int k = 1; k <= 3; ++k)
        runs.push_back(StartScan({"--shard", std::to_string(k) + "/3", "-j", "1", "-q", "-o", shared.string(), rec},
                            "shared" + std::to_string(k) + ".err"));
    for (int k = 1; k <= 3; ++k) {
        const int status = Wait(runs[static_cast<size_t>(k - 1)]);
        EXPECT_TRUE(status == 0 || status == 1) << ReadAll(dir_ / ("shared" + std::to_string(k) + ".err"));
    }
    EXPECT_FALSE(fs::exists(shared / "detections.csv"));
    EXPECT_EQ(ScanWait({"--merge", "-q", shared.string()}), 0) << ReadAll(dir_ / "scan.err");
    ExpectSameTables(shared);

    // Separate folders, gathered; a shard left out is named.
    for (int k = 1; k <= 3; ++k)
        ScanWait({"--shard", std::to_string(k) + "/3", "-q", "-o", (dir_ / ("sep" + std::to_string(k))).string(), rec});
    const std::string merged = (dir_ / "merged").string();
    EXPECT_EQ(ScanWait({"--merge", "-q", "-o", merged, (dir_ / "sep1").string(), (dir_ / "sep3").string()}), 1);
    EXPECT_NE(ReadAll(dir_ / "scan.err").find("shard 2 of 3 has not finished"), std::string::npos)
        << ReadAll(dir_ / "scan.err");
    EXPECT_EQ(ScanWait({"--merge", "-q", "-o", merged, (dir_ / "sep1").string(), (dir_ / "sep2").string(),
                        (dir_ / "sep3").string()}),
              0)
        << ReadAll(dir_ / "scan.err");
    ExpectSameTables(merged);
}

TEST_F(ShardedScan, LocksKeepShardsFromWholeScansAndFromThemselves) {
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    const std::string rec = rec_.string();
    struct Case {
        const char* held;  // lock file in OUTDIR held by someone else
        bool shared;
        const char* shard;
        int status;
        const char* inMessage;
    };
    const Case cases[] = {
        {".lock", false, "1/3", 1, "another scan is writing"},  // a whole scan or a merge
        {".lock.shard-1-of-3", false, "1/3", 1, "shard 1 of 3 is already running"},
        // Ran (status 0, or 1 for the shard with the empty file).
        {".lock.shard-1-of-3", false, "2/3", -2, ""},
        {".lock", true, "3/3", -2, ""},  // another shard holds the folder
    };
    for (const Case& c : cases) {
        int status = 0;
        {
            host::FileLock theirs;
            ASSERT_EQ(theirs.Take((out / c.held).string(), c.shared, nullptr), host::FileLock::Result::kHeld);
            status = ScanWait({"--shard", c.shard, "-q", "-o", out.string(), rec});
        }
        const std::string err = ReadAll(dir_ / "scan.err");
        if (c.status == -2)
            EXPECT_TRUE(status == 0 || status == 1) << c.held << " " << c.shard << ": " << err;
        else
            EXPECT_EQ(status, c.status) << c.held << " " << c.shard << ": " << err;
        EXPECT_NE(err.find(c.inMessage), std::string::npos) << err;
    }
    // A merge while a shard runs is refused the same way.
    {
        host::FileLock shard;
        ASSERT_EQ(shard.Take((out / ".lock").string(), true, nullptr), host::FileLock::Result::kHeld);
        EXPECT_EQ(ScanWait({"--merge", "-q", out.string()}), 1);
        EXPECT_NE(ReadAll(dir_ / "scan.err").find("another scan is writing"), std::string::npos);
    }
    // Shard 1 never ran: the tables are made, and the merge says what they lack.
    EXPECT_EQ(ScanWait({"--merge", "-q", out.string()}), 1);
    EXPECT_NE(ReadAll(dir_ / "scan.err").find("shard 1 of 3 has not finished"), std::string::npos);
    EXPECT_TRUE(fs::exists(out / "detections.csv"));
    // Split again as one shard: the markers of the old split no longer count.
    EXPECT_EQ(ScanWait({"--shard", "1/1", "-q", "-o", out.string(), rec}), 1);  // the empty file
    EXPECT_EQ(ScanWait({"--merge", "-q", out.string()}), 0) << ReadAll(dir_ / "scan.err");
}

}  // namespace
}  // namespace qv::scan
