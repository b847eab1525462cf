#include "scan/journal/ResultStore.h"

#include <algorithm>
#include <filesystem>

#include "platform/HostIo.h"
#include "scan/core/Files.h"
#include "scan/journal/ResultFile.h"

namespace fs = std::filesystem;

namespace qv::scan {

void ResultStore::Load(const std::string& outdir) {
    *this = ResultStore{};
    outdir_ = outdir;
    const fs::path dir = host::FsPath(outdir) / "results";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    auto it = fs::recursive_directory_iterator(dir, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e;
        if (!it->is_regular_file(e) || it->path().extension() != ".tsv") continue;
        const std::string name = host::PathText(it->path().lexically_relative(dir));
        std::string text, why;
        RecordingResult r;
        if (!ReadWholeFile(host::PathText(it->path()), text) || !ParseResult(text, r, &why)) {
            damaged_.emplace_back(name, DamagedResult(host::PathText(it->path()), why));
            continue;
        }
        byName_[name] = std::move(r);
    }
    if (ec) folderProblem_ = "cannot read " + host::PathText(dir) + ": " + ec.message();
}

const RecordingResult* ResultStore::Find(const std::string& key) const {
    auto it = byName_.find(NameOf(key));
    return it == byName_.end() ? nullptr : &it->second;
}

const std::vector<RecordingResult>& ResultStore::Sorted() {
    if (sortedValid_) return sorted_;
    sorted_.clear();
    for (const auto& [name, r] : byName_) sorted_.push_back(r);
    std::sort(sorted_.begin(), sorted_.end(), [](const RecordingResult& a, const RecordingResult& b) {
        return a.recording != b.recording ? a.recording < b.recording : a.key < b.key;
    });
    sortedValid_ = true;
    return sorted_;
}

std::vector<std::string> ResultStore::Problems() const {
    std::vector<std::string> problems;
    for (const auto& [name, problem] : damaged_) problems.push_back(problem);
    if (!folderProblem_.empty()) problems.push_back(folderProblem_);
    return problems;
}

void ResultStore::Put(const std::string& key, const std::string& text) {
    const std::string name = NameOf(key);
    Forget(name);
    RecordingResult r;
    std::string why;
    // Kept as it reads back, not as it was before writing: the tables must
    // be what a later run that reads the file makes.
    if (ParseResult(text, r, &why)) {
        byName_[name] = std::move(r);
    } else {
        damaged_.emplace_back(name, DamagedResult(PathOf(name), why));
    }
}

void ResultStore::Remove(const std::string& key) { Forget(NameOf(key)); }

std::string ResultStore::NameOf(const std::string& key) const {
    return host::PathText(host::FsPath(key + ".tsv").lexically_normal());
}

std::string ResultStore::PathOf(const std::string& name) const {
    return host::PathText(host::FsPath(outdir_) / "results" / host::FsPath(name));
}

void ResultStore::Forget(const std::string& name) {
    byName_.erase(name);
    damaged_.erase(std::remove_if(damaged_.begin(), damaged_.end(), [&name](const auto& d) { return d.first == name; }),
                   damaged_.end());
    sortedValid_ = false;
}

std::vector<RecordingResult> LoadResults(const std::string& outdir, std::vector<std::string>* problems) {
    ResultStore store;
    store.Load(outdir);
    if (problems) {
        for (std::string& p : store.Problems()) problems->push_back(std::move(p));
    }
    return store.Sorted();
}

}  // namespace qv::scan
