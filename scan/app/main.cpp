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

// A number written in full within [lo, hi].
bool ParseReal(const char* s, double lo, double hi, double& out) {
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    if (end == s || *end != '\0' || !(v >= lo && v <= hi)) return false;
    out = v;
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

const option kLong[] = {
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

// What the command line asks for.
struct CommandLine {
    qv::scan::ScanOptions options;
    qv::scan::ReviewServerOptions server;
    bool merge = false;
    bool review = false;
    bool evaluate = false;
    bool haveOut = false;
    // -h or --version: shown at once, nothing after them read.
    bool help = false;
    bool version = false;
    std::vector<std::string> rest;  // the words after the options
};

// --sites FILE: read whole, and every zone it names one the readers know.
bool ReadSites(const char* path, qv::scan::SiteTable& sites, std::string* error) {
    std::string text, why;
    if (!qv::scan::ReadWholeFile(path, text)) return qv::scan::Fail(error, std::string("--sites: cannot read ") + path);
    if (!qv::scan::ParseSitesFile(text, sites, &why)) {
        return qv::scan::Fail(error, std::string("--sites ") + path + ": " + why);
    }
    // Names are read in a site's zone: it must be one the readers know.
    for (const auto& row : sites.rows) {
        qv::scan::TimeZone tz;
        if (row.zone && !qv::scan::ParseTimeZone(row.zone->text, tz, &why)) {
            return qv::scan::Fail(error, std::string("--sites ") + path + ": line " + std::to_string(row.line) + ": " +
                                             why);
        }
    }
    return true;
}

// The options of the scan and its tables.
bool TakeScanOption(int c, const char* arg, qv::scan::ScanOptions& o, std::string* error) {
    using qv::scan::Fail;
    switch (c) {
        case 'j':
            if (!ParseCount(arg, 1, 1024, o.jobs)) return Fail(error, "-j needs a number from 1 to 1024");
            return true;
        case 'q': o.quiet = true; return true;
        case kChannel:
            if (!ParseCount(arg, 1, 1024, o.channel)) return Fail(error, "--channel needs a channel number from 1");
            return true;
        case kTimeZone: {
            qv::scan::TimeZone tz;
            if (!qv::scan::ParseTimeZone(arg, tz, error)) return false;
            o.timeZone = arg;
            o.timeZoneGiven = true;
            return true;
        }
        case kNoTimestamps: o.timestamps = false; return true;
        case kMinScore:
            if (!ParseReal(arg, 0.0, 1.0, o.tables.minScore)) {
                return Fail(error, "--min-score needs a score from 0 to 1");
            }
            return true;
        case kSites: return ReadSites(arg, o.tables.sites, error);
        case kSiteDepth:
            if (!ParseCount(arg, 1, 1000, o.tables.siteDepth)) return Fail(error, "--site-depth needs a number from 1");
            return true;
        case kReviewFile: o.tables.reviewFiles.push_back(arg); return true;
        case kForce: o.force = true; return true;
        case kPrune: o.prune = true; return true;
        case kShard:
            if (!qv::scan::ParseShard(arg, qv::scan::ProcessEnv(), o.shard.emplace(), error)) {
                o.shard.reset();
                return false;
            }
            return true;
    }
    return Fail(error, "unknown option");  // not reached: every option of kLong is taken
}

// One option getopt_long gave; false, with the message, for a bad one.
bool TakeOption(int c, const char* arg, CommandLine& cl, std::string* error) {
    using qv::scan::Fail;
    switch (c) {
        case 'o':
            if (*arg == '\0') return Fail(error, "-o needs a folder name, not an empty one");
            cl.options.outdir = arg;
            cl.haveOut = true;
            return true;
        case 'h': cl.help = true; return true;
        case kVersionOpt: cl.version = true; return true;
        case kReview: cl.review = true; return true;
        case kPort:
            if (!ParseCount(arg, 1, 65535, cl.server.port)) {
                return Fail(error, "--port needs a port number from 1 to 65535");
            }
            return true;
        case kReviewer:
            if (*arg == '\0') return Fail(error, "--reviewer needs a name");
            cl.server.reviewer = arg;
            return true;
        case kContext:
            if (!ParseReal(arg, 0.0, 60.0, cl.server.contextSeconds)) {
                return Fail(error, "--context needs seconds from 0 to 60");
            }
            return true;
        case kMerge: cl.merge = true; return true;
        case kEvaluate: cl.evaluate = true; return true;
    }
    return TakeScanOption(c, arg, cl.options, error);
}

// The option getopt_long names by optopt: a short one by its letter, a
// long-only one (whose value is no letter) by its long name.
std::string OptionName(int opt) {
    if (opt < 256) return std::string("-") + static_cast<char>(opt);
    for (const option* o = kLong; o->name != nullptr; ++o) {
        if (o->val == opt) return std::string("--") + o->name;
    }
    return "an option";
}

// False, with the message for Bad, when the command line is not one we take.
bool ParseCommandLine(int argc, char** argv, CommandLine& cl, std::string* error) {
    opterr = 0;
    for (;;) {
        const int prev = optind;
        const int c = getopt_long(argc, argv, ":o:j:qh", kLong, nullptr);
        if (c == -1) break;
        if (c == ':') {
            const std::string name = optopt ? OptionName(optopt) : argv[prev];
            return qv::scan::Fail(error, name + " needs a value");
        }
        if (c == '?') {
            const std::string name = optopt ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
            return qv::scan::Fail(error, "unknown option " + name);
        }
        if (!TakeOption(c, optarg, cl, error)) return false;
        if (cl.help || cl.version) return true;
    }
    cl.rest.assign(argv + optind, argv + argc);
    return true;
}

int ReviewCommand(CommandLine& cl) {
    if (cl.merge || cl.haveOut || cl.evaluate) {
        return Bad("--review takes the scan's folder alone: quelvarn5-scan --review OUTDIR");
    }
    if (cl.rest.size() != 1 || cl.rest[0].empty()) return Bad("--review needs the scan's folder");
    cl.server.outdir = cl.rest[0];
    return qv::scan::RunReviewServer(cl.server, stdout, stderr);
}

int EvaluateCommand(const CommandLine& cl) {
    if (cl.merge || cl.options.shard) return Bad("--evaluate goes alone, not with --merge or --shard");
    if (!cl.haveOut) return Bad("--evaluate needs -o OUTDIR, the folder of a scan");
    if (cl.rest.empty()) return Bad("--evaluate needs truth files: Raven selection tables or Audacity labels");
    qv::scan::EvaluationRun run;
    std::string error;
    if (!qv::scan::EvaluateScan(cl.options.outdir, cl.rest, cl.options.tables, run, &error)) {
        std::fprintf(stderr, "quelvarn5-scan: %s\n", error.c_str());
        return 2;
    }
    for (const std::string& m : run.messages) std::fprintf(stderr, "quelvarn5-scan: %s\n", m.c_str());
    for (const std::string& line : run.summary) std::printf("%s\n", line.c_str());
    // The page shows the last evaluation: rebuilt with the same table
    // options, as a merge would.
    qv::scan::ScanOptions quiet = cl.options;
    quiet.quiet = true;
    return std::max(run.whole ? 0 : 1, qv::scan::RunMerge(cl.options.outdir, {}, quiet, stderr));
}

int MergeCommand(const CommandLine& cl) {
    if (cl.options.shard) return Bad("--shard and --merge do not go together: merge once every shard has ended");
    if (!cl.haveOut) {
        if (cl.rest.size() != 1) return Bad("--merge needs OUTDIR, or -o OUTDIR and shard folders");
        if (cl.rest[0].empty()) return Bad("--merge needs a folder name, not an empty one");
        return qv::scan::RunMerge(cl.rest[0], {}, cl.options, stderr);
    }
    return qv::scan::RunMerge(cl.options.outdir, cl.rest, cl.options, stderr);
}

int ScanCommand(CommandLine& cl) {
    if (!cl.haveOut) return Bad("no output folder: give -o OUTDIR");
    if (cl.rest.empty()) return Bad("no recordings: give files or folders to scan");
    if (cl.options.prune && cl.options.shard) return Bad("--prune goes with a whole scan or --merge, not with --shard");
    cl.options.inputs = cl.rest;
    // A developer setting: the emulator that runs this build's workers.
    if (const char* launcher = std::getenv("QUELVARN5_WORKER_LAUNCHER"); launcher && *launcher) {
        cl.options.workerLauncher = launcher;
    }
    return qv::scan::RunScan(cl.options, stderr);
}

int Dispatch(CommandLine& cl) {
    if (cl.help) {
        Usage(stdout);
        return 0;
    }
    if (cl.version) {
        std::printf("%s\n", kVersion);
        return 0;
    }
    if (cl.review) return ReviewCommand(cl);
    if (cl.evaluate) return EvaluateCommand(cl);
    if (cl.merge) return MergeCommand(cl);
    return ScanCommand(cl);
}

}  // namespace

int main(int argc, char** argv) {
    // File names arrive as UTF-8 on every system.
    std::vector<std::string> args = qv::host::Utf8Arguments(argc, argv);
    std::vector<char*> utf8Argv;
    for (std::string& a : args) utf8Argv.push_back(a.data());
    utf8Argv.push_back(nullptr);
    argv = utf8Argv.data();
    if (argc > 1 && std::strcmp(argv[1], qv::scan::kWorkerFlag) == 0) return qv::scan::WorkerMain(argc, argv);
    CommandLine cl;
    std::string error;
    if (!ParseCommandLine(argc, argv, cl, &error)) return Bad(error);
    return Dispatch(cl);
}
