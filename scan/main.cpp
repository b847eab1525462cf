// quelvarn5-scan: runs the quelvarn5 detector over a season of recordings in
// any common format and gathers every call into one table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scan/Scanner.h"
#include "scan/StartTime.h"
#include "scan/Worker.h"

namespace {

constexpr const char* kVersion = "quelvarn5-scan 1.0";

void Usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: quelvarn5-scan [options] INPUT... -o OUTDIR\n"
                 "       quelvarn5-scan --merge OUTDIR\n"
                 "       quelvarn5-scan --merge -o OUTDIR SHARDDIR...\n"
                 "\n"
                 "Runs the call detector over every recording in INPUT (files or folders,\n"
                 "searched recursively) and writes the clips and one table of detections to\n"
                 "OUTDIR. Running the same command again goes on where a stopped scan ended.\n"
                 "\n"
                 "options:\n"
                 "  -o, --output DIR     output folder (made if missing)\n"
                 "  -j, --jobs N         recordings at once (default: the number of cores)\n"
                 "      --channel N      use channel N (1 = first) instead of the average of all\n"
                 "      --timezone TZ    zone of times in file names without one: UTC (default),\n"
                 "                       an offset such as +02:00, or a name such as Europe/Berlin\n"
                 "      --no-timestamps  do not read start times from names or metadata\n"
                 "      --force          scan again recordings that are already done\n"
                 "      --merge          rebuild the tables of OUTDIR from its results, after\n"
                 "                       copying in those of the SHARDDIRs given\n"
                 "      --shard K/N      scan only part K of N (from 1) of the recordings, split by\n"
                 "                       size, and leave the tables to --merge; auto: K and N of\n"
                 "                       a Slurm array task; auto/N: K of a Slurm array task or\n"
                 "                       a GNU parallel job ({#})\n"
                 "  -q, --quiet          no progress line and no summary\n"
                 "  -h, --help           this text\n"
                 "      --version        the version\n"
                 "\n"
                 "exit status: 0 every recording scanned, 1 some failed, 2 bad usage,\n"
                 "130/143 stopped by SIGINT/SIGTERM\n");
}

int Bad(const std::string& message) {
    std::fprintf(stderr, "quelvarn5-scan: %s\nTry 'quelvarn5-scan --help'.\n", message.c_str());
    return 2;
}

bool ParseCount(const char* s, int lo, int hi, int& out) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (end == s || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    qv::scan::WorkerTask task;
    if (argc > 1 && std::strcmp(argv[1], qv::scan::kWorkerFlag) == 0) {
        if (!qv::scan::ParseWorkerArgs(argc, argv, task)) return 2;
        return qv::scan::RunWorker(task);
    }

    qv::scan::ScanOptions options;
    bool merge = false;
    bool haveOut = false;
    std::vector<std::string> rest;
    bool noMoreOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) return nullptr;
            (void)name;
            return argv[++i];
        };
        if (noMoreOptions || a.empty() || a[0] != '-' || a == "-") {
            rest.push_back(a);
        } else if (a == "--") {
            noMoreOptions = true;
        } else if (a == "-h" || a == "--help") {
            Usage(stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("%s\n", kVersion);
            return 0;
        } else if (a == "-o" || a == "--output") {
            const char* v = value("-o");
            if (!v) return Bad("-o needs a folder");
            options.outdir = v;
            haveOut = true;
        } else if (a == "-j" || a == "--jobs") {
            const char* v = value("-j");
            if (!v || !ParseCount(v, 1, 1024, options.jobs)) return Bad("-j needs a number from 1 to 1024");
        } else if (a == "--channel") {
            const char* v = value("--channel");
            if (!v || !ParseCount(v, 1, 1024, options.channel)) return Bad("--channel needs a channel number from 1");
        } else if (a == "--timezone") {
            const char* v = value("--timezone");
            if (!v) return Bad("--timezone needs a zone");
            qv::scan::TimeZone tz;
            std::string error;
            if (!qv::scan::ParseTimeZone(v, tz, error)) return Bad(error);
            options.timeZone = v;
        } else if (a == "--no-timestamps") {
            options.timestamps = false;
        } else if (a == "--force") {
            options.force = true;
        } else if (a == "--merge") {
            merge = true;
        } else if (a == "--shard") {
            const char* v = value("--shard");
            if (!v) return Bad("--shard needs K/N, auto or auto/N");
            std::string error;
            options.shard = qv::scan::ParseShard(v, qv::scan::ProcessEnv(), &error);
            if (!options.shard) return Bad(error);
        } else if (a == "-q" || a == "--quiet") {
            options.quiet = true;
        } else if (a.rfind("-j", 0) == 0 && a.size() > 2) {
            if (!ParseCount(a.c_str() + 2, 1, 1024, options.jobs)) return Bad("-j needs a number from 1 to 1024");
        } else {
            return Bad("unknown option " + a);
        }
    }

    if (merge) {
        if (options.shard) return Bad("--shard and --merge do not go together: merge once every shard has ended");
        if (!haveOut) {
            if (rest.size() != 1) return Bad("--merge needs OUTDIR, or -o OUTDIR and shard folders");
            return qv::scan::RunMerge(rest[0], {}, options.quiet, stderr);
        }
        return qv::scan::RunMerge(options.outdir, rest, options.quiet, stderr);
    }
    if (!haveOut) return Bad("no output folder: give -o OUTDIR");
    if (rest.empty()) return Bad("no recordings: give files or folders to scan");
    options.inputs = rest;
    return qv::scan::RunScan(options, stderr);
}
