// libFuzzer target for the tables users hand the scanner: review files
// (the server's and the page's export), truth tables for --evaluate (Raven
// selection tables, Audacity labels), the sites file and an evaluation.csv
// read back for the page. The input's first byte chooses the reader
// (byte % 4); the rest is the file.
//
// Run for a bounded time from the source root, with a scratch directory
// first (libFuzzer adds new inputs to the first directory it is given):
//   w=$(mktemp -d); build-fuzz/fuzz_user_tables -max_total_time=30 \
//       -max_len=4096 -artifact_prefix=$w/ $w tests/fuzz/corpus_user_tables
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "scan/evaluate/Evaluate.h"
#include "scan/review/ReviewMarks.h"
#include "scan/core/Sites.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qv::scan;
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string error;
    switch (data[0] % 4) {
        case 0: {
            std::vector<ReviewMark> marks;
            size_t skipped = 0;
            if (ParseReviewFile(text, marks, &skipped, &error)) {
                for (const ReviewMark& m : marks) {
                    if (m.clip.empty() || !IsReviewMark(m.mark)) __builtin_trap();
                }
                (void)LatestMarks({marks});
                // What the reader takes, the writer gives back on one line.
                for (const ReviewMark& m : marks) {
                    const std::string line = ReviewLine(m);
                    if (line.find_first_of("\r\n") != line.size() - 1) __builtin_trap();
                }
                (void)ResolveMarks({ReviewFileMarks{"f", marks, true}}, DetectionIndex{});
            }
            break;
        }
        case 1: {
            // The name chooses Raven's or Audacity's form.
            TruthFile truth;
            const bool raven = size > 1 && (data[1] & 1);
            if (ParseTruthFile(raven ? "x.Table.1.selections.txt" : "x.txt", text, truth, &error)) {
                for (const TruthCall& c : truth.calls) {
                    if (!(c.begin >= 0) || !(c.end >= c.begin) || !std::isfinite(c.end)) __builtin_trap();
                }
            }
            break;
        }
        case 2: {
            SiteTable sites;
            (void)ParseSitesFile(text, sites, &error);
            break;
        }
        default: {
            std::vector<EvaluationRow> rows;
            (void)ParseEvaluationCsv(text, rows, &error);
            break;
        }
    }
    return 0;
}
