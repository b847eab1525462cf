#include "scan/review/ReviewMarks.h"

#include <cstring>

#include "platform/HostIo.h"
#include "scan/core/Files.h"

namespace qv::scan {

bool IsReviewMark(const std::string& mark) {
    return mark.empty() || mark == "call" || mark == "not_call" || mark == "unsure";
}

bool ParseReviewFile(const std::string& text, std::vector<ReviewMark>& marks, size_t* skipped, std::string* error) {
    size_t pos = 0;
    int line = 1;
    std::vector<std::string> f;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;  // a spreadsheet's byte order mark
    if (!NextCsvRecord(text, pos, line, f, error)) return false;
    const size_t columns = f.size();
    int clip = -1, mark = -1, reviewer = -1, time = -1;
    for (size_t i = 0; i < f.size(); ++i) {
        const int k = static_cast<int>(i);
        if (f[i] == "clip") clip = k;
        if (f[i] == "mark" || (f[i] == "review" && mark < 0)) mark = k;
        if (f[i] == "reviewer") reviewer = k;
        if (f[i] == "time") time = k;
    }
    if (clip < 0 || mark < 0) {
        return Fail(error, "not a review file: the first line names no clip and mark (or review) columns");
    }
    size_t bad = 0;
    auto cell = [&](int k) { return k >= 0 && static_cast<size_t>(k) < f.size() ? f[static_cast<size_t>(k)] : std::string(); };
    while (pos < text.size()) {
        std::string why;
        if (!NextCsvRecord(text, pos, line, f, &why)) {
            ++bad;
            break;  // an unclosed quote runs to the end: nothing after it is a line
        }
        // A line without its end was cut by a crash mid-write: not a mark.
        if (pos == text.size() && text.back() != '\n') {
            ++bad;
            break;
        }
        if (f.size() == 1 && f[0].empty()) continue;
        ReviewMark m{cell(clip), cell(mark), cell(reviewer), cell(time)};
        // A line cut by a full disk and followed by later ones: too few
        // fields, or a time without its end.
        const bool cut = f.size() != columns || (!m.time.empty() && m.time.back() != 'Z');
        if (cut || m.clip.empty() || !IsReviewMark(m.mark)) {
            ++bad;
            continue;
        }
        marks.push_back(std::move(m));
    }
    if (skipped != nullptr) *skipped += bad;
    return true;
}

std::string ReviewLine(const ReviewMark& m) {
    return CsvField(m.clip) + ',' + CsvField(m.mark) + ',' + CsvField(m.reviewer) + ',' + CsvField(m.time) + '\n';
}

std::map<std::string, ReviewMark> LatestMarks(const std::vector<std::vector<ReviewMark>>& files) {
    std::map<std::string, ReviewMark> latest;
    for (const auto& file : files) {
        for (const ReviewMark& m : file) {
            auto it = latest.find(m.clip);
            // ISO 8601 UTC times of one form order as text; a mark without a
            // time follows the order of the files.
            if (it == latest.end() || m.time.empty() || it->second.time.empty() || !(m.time < it->second.time)) {
                latest[m.clip] = m;
            }
        }
    }
    for (auto it = latest.begin(); it != latest.end();) {
        if (it->second.mark.empty())
            it = latest.erase(it);
        else
            ++it;
    }
    return latest;
}

bool AppendReviewMark(const std::string& path, const ReviewMark& mark, std::string* error) {
    return host::AppendSynced(path, std::string(kReviewHeader) + '\n', ReviewLine(mark), error);
}

}  // namespace qv::scan
