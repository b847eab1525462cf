// quelvarn5-scan: runs the quelvarn5 detector over a season of recordings in
// any common format and gathers every call into one table.
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/HostIo.h"
#include "scan/app/HelpText.h"
#include "scan/evaluate/Evaluate.h"
#include "scan/core/Files.h"
#include "scan/server/ReviewServer.h"
#include "scan/run/Scanner.h"
#include "scan/core/Sites.h"
#include "scan/core/StartTime.h"
#include "scan/worker/Worker.h"

namespace {

constexpr const char* kVersion = "quelvarn5-scan 1.1";

// The help is docs/man/quelvarn5-scan.txt, built in as bytes: the man page
// is made from the same file (cmake/ManPages.cmake).
void Usage(std::FILE* out) {
    const std::string_view text = qv::scan::help_text::kScanHelp;
    std::fwrite(text.data(), 1, text.size(), out);
}

int Bad(const std::string& message) {
    std::fprintf(stderr, "quelvarn5-scan: %s\nTry 'quelvarn5-scan --help'.\n", message.c_str());
    return 2;
}

bool ParseCount(const char* s, int lo, int hi, int& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (end == s || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

enum LongOnly {
    kChannel = 256,
    kTimeZone,
    kNoTimestamps,
    kForce,
    kPrune,
    kMerge,
    kShard,
    kVersionOpt,
    kMinScore,
    kSites,
    kSiteDepth,
    kReview,
    kPort,
    kReviewer,
    kContext,
    kReviewFile,
    kEvaluate,
};

}  // namespace

int main(int argc, char** argv) {
    // File names arrive as UTF-8 on every system.
    std::vector<std::string> args = qv::host::Utf8Arguments(argc, argv);
    std::vector<char*> utf8Argv;
    for (std::string& a : args) utf8Argv.push_back(a.data());
    utf8Argv.push_back(nullptr);
    argv = utf8Argv.data();
    if (argc > 1 && std::strcmp(argv[1], qv::scan::kWorkerFlag) == 0) return qv::scan::WorkerMain(argc, argv);

    static const option kLong[] = {
        {"output", required_argument, nullptr, 'o'},
        {"jobs", required_argument, nullptr, 'j'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"channel", required_argument, nullptr, kChannel},
        {"timezone", required_argument, nullptr, kTimeZone},
        {"no-timestamps", no_argument, nullptr, kNoTimestamps},
        {"force", no_argument, nullptr, kForce},
        {"prune", no_argument, nullptr, kPrune},
        {"merge", no_argument, nullptr, kMerge},
        {"shard", required_argument, nullptr, kShard},
        {"version", no_argument, nullptr, kVersionOpt},
        {"min-score", required_argument, nullptr, kMinScore},
        {"sites", required_argument, nullptr, kSites},
        {"site-depth", required_argument, nullptr, kSiteDepth},
        {"review", no_argument, nullptr, kReview},
        {"port", required_argument, nullptr, kPort},
        {"reviewer", required_argument, nullptr, kReviewer},
        {"context", required_argument, nullptr, kContext},
        {"review-file", required_argument, nullptr, kReviewFile},
        {"evaluate", no_argument, nullptr, kEvaluate},
        {nullptr, 0, nullptr, 0},
    };
    qv::scan::ScanOptions options;
    bool merge = false;
    bool review = false;
    qv::scan::ReviewServerOptions server;
    bool evaluate = false;
    bool haveOut = false;
    opterr = 0;
    for (;;) {
        const int prev = optind;
        const int c = getopt_long(argc, argv, ":o:j:qh", kLong, nullptr);
        if (c == -1) break;
        switch (c) {
            case 'o':
                if (*optarg == '\0') return Bad("-o needs a folder name, not an empty one");
                options.outdir = optarg;
                haveOut = true;
                break;
            case 'j':
                if (!ParseCount(optarg, 1, 1024, options.jobs)) return Bad("-j needs a number from 1 to 1024");
                break;
            case 'q': options.quiet = true; break;
            case 'h': Usage(stdout); return 0;
            case kVersionOpt: std::printf("%s\n", kVersion); return 0;
            case kChannel:
                if (!ParseCount(optarg, 1, 1024, options.channel)) return Bad("--channel needs a channel number from 1");
                break;
            case kTimeZone: {
                qv::scan::TimeZone tz;
                std::string error;
                if (!qv::scan::ParseTimeZone(optarg, tz, &error)) return Bad(error);
                options.timeZone = optarg;
                options.timeZoneGiven = true;
                break;
            }
            case kNoTimestamps: options.timestamps = false; break;
            case kMinScore: {
                char* end = nullptr;
                const double v = std::strtod(optarg, &end);
                if (end == optarg || *end != '\0' || !(v >= 0.0 && v <= 1.0)) {
                    return Bad("--min-score needs a score from 0 to 1");
                }
                options.tables.minScore = v;
                break;
            }
            case kSites: {
                std::string text, error;
                if (!qv::scan::ReadWholeFile(optarg, text)) return Bad(std::string("--sites: cannot read ") + optarg);
                if (!qv::scan::ParseSitesFile(text, options.tables.sites, &error)) {
                    return Bad(std::string("--sites ") + optarg + ": " + error);
                }
                // Names are read in a site's zone: it must be one the readers know.
                for (const auto& row : options.tables.sites.rows) {
                    qv::scan::TimeZone tz;
                    if (row.zone && !qv::scan::ParseTimeZone(row.zone->text, tz, &error)) {
                        return Bad(std::string("--sites ") + optarg + ": line " + std::to_string(row.line) + ": " +
                                   error);
                    }
                }
                break;
            }
            case kSiteDepth:
                if (!ParseCount(optarg, 1, 1000, options.tables.siteDepth)) return Bad("--site-depth needs a number from 1");
                break;
            case kReview: review = true; break;
            case kPort:
                if (!ParseCount(optarg, 1, 65535, server.port)) return Bad("--port needs a port number from 1 to 65535");
                break;
            case kReviewer:
                if (*optarg == '\0') return Bad("--reviewer needs a name");
                server.reviewer = optarg;
                break;
            case kContext: {
                char* end = nullptr;
                const double v = std::strtod(optarg, &end);
                if (end == optarg || *end != '\0' || !(v >= 0.0 && v <= 60.0)) {
                    return Bad("--context needs seconds from 0 to 60");
                }
                server.contextSeconds = v;
                break;
            }
            case kReviewFile: options.tables.reviewFiles.push_back(optarg); break;
            case kForce: options.force = true; break;
            case kPrune: options.prune = true; break;
            case kMerge: merge = true; break;
            case kEvaluate: evaluate = true; break;
            case kShard: {
                std::string error;
                options.shard = qv::scan::ParseShard(optarg, qv::scan::ProcessEnv(), &error);
                if (!options.shard) return Bad(error);
                break;
            }
            case ':': {
                const std::string name = optopt ? std::string("-") + static_cast<char>(optopt) : argv[prev];
                return Bad(name + " needs a value");
            }
            default: {
                const std::string name = optopt ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
                return Bad("unknown option " + name);
            }
        }
    }
    std::vector<std::string> rest(argv + optind, argv + argc);

    if (review) {
        if (merge || haveOut || evaluate) return Bad("--review takes the scan's folder alone: quelvarn5-scan --review OUTDIR");
        if (rest.size() != 1 || rest[0].empty()) return Bad("--review needs the scan's folder");
        server.outdir = rest[0];
        return qv::scan::RunReviewServer(server, stdout, stderr);
    }
    if (evaluate) {
        if (merge || options.shard) return Bad("--evaluate goes alone, not with --merge or --shard");
        if (!haveOut) return Bad("--evaluate needs -o OUTDIR, the folder of a scan");
        if (rest.empty()) return Bad("--evaluate needs truth files: Raven selection tables or Audacity labels");
        const int status = qv::scan::RunEvaluate(options.outdir, rest, options.tables, stderr);
        if (status == 2) return status;
        // The page shows the last evaluation: rebuilt with the same table
        // options, as a merge would.
        qv::scan::ScanOptions quiet = options;
        quiet.quiet = true;
        return std::max(status, qv::scan::RunMerge(options.outdir, {}, quiet, stderr));
    }
    if (merge) {
        if (options.shard) return Bad("--shard and --merge do not go together: merge once every shard has ended");
        if (!haveOut) {
            if (rest.size() != 1) return Bad("--merge needs OUTDIR, or -o OUTDIR and shard folders");
            if (rest[0].empty()) return Bad("--merge needs a folder name, not an empty one");
            return qv::scan::RunMerge(rest[0], {}, options, stderr);
        }
        return qv::scan::RunMerge(options.outdir, rest, options, stderr);
    }
    if (!haveOut) return Bad("no output folder: give -o OUTDIR");
    if (rest.empty()) return Bad("no recordings: give files or folders to scan");
    if (options.prune && options.shard) return Bad("--prune goes with a whole scan or --merge, not with --shard");
    options.inputs = rest;
    // A developer setting: the emulator that runs this build's workers.
    if (const char* launcher = std::getenv("QUELVARN5_WORKER_LAUNCHER"); launcher && *launcher) {
        options.workerLauncher = launcher;
    }
    return qv::scan::RunScan(options, stderr);
}
