#include "scan/run/Report.h"

namespace qv::scan {

void PrintEach(std::FILE* err, const std::vector<std::string>& lines) {
    for (const std::string& l : lines) std::fprintf(err, "quelvarn5-scan: %s\n", l.c_str());
}

void PrintPruned(const std::vector<std::string>& pruned, std::FILE* err) {
    for (const std::string& p : pruned) std::fprintf(err, "quelvarn5-scan: pruned %s (gone)\n", p.c_str());
}

void PrintList(std::FILE* err, const char* what, const std::vector<std::string>& items) {
    if (items.empty()) return;
    std::fprintf(err, "quelvarn5-scan: %zu %s:\n", items.size(), what);
    for (const std::string& s : items) std::fprintf(err, "  %s\n", s.c_str());
}

bool ReportRebuild(const RebuildReport& report, bool ok, std::FILE* err) {
    PrintEach(err, report.problems);
    PrintEach(err, report.notes);
    if (!report.pictures.empty()) {
        std::fprintf(err, "quelvarn5-scan: %zu picture(s) of the review page could not be made (see scan.log)\n",
                     report.pictures.size());
    }
    if (report.gone > 0) {
        std::fprintf(err, "quelvarn5-scan: %zu recording(s) gone since the last scan, left out of the tables "
                          "(--prune removes their results and clips):\n", report.gone);
        for (const std::string& g : report.gonePaths) std::fprintf(err, "  %s\n", g.c_str());
    }
    return ok;
}

void PrintSummary(const ScanOptions& options, const FoundInputs& found, const Plan& plan, const RunTally& tally,
                  double elapsed, std::FILE* err) {
    if (!options.quiet) {
        std::string done = std::to_string(plan.alreadyDone) + " already done";
        if (plan.changed > 0) done += ", " + std::to_string(plan.changed) + " changed since the last scan";
        std::fprintf(err,
                     "quelvarn5-scan: %zu of %zu recordings scanned (%s), %zu partial, %zu failed, "
                     "%zu detections, %.2f h of audio in %.1f s\n",
                     tally.done - tally.failed.size() - tally.partial.size(), plan.todo.size(), done.c_str(),
                     tally.partial.size(), tally.failed.size(), tally.detections, tally.audioDone / 3600.0, elapsed);
    }
    const std::string where = options.shard ? " (see scan.log after the merge)" : "";
    PrintList(err, ("recording(s) failed" + where).c_str(), tally.failed);
    PrintList(err, ("recording(s) read only in part, their calls after the damage lost" + where).c_str(),
              tally.partial);
    PrintList(err, "recording(s) done before but only in part", plan.partialDone);
    std::vector<std::string> skipped;
    for (const SkippedInput& s : found.skipped) skipped.push_back(s.path + ": " + s.reason);
    PrintList(err, "input(s) skipped", skipped);
}

}  // namespace qv::scan
