// Bringing the results and clips of a shard's folder into the merged one.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qv::scan {

class ResultStore;

// Copies every result of the folder shard (with its clips: first, under a
// temporary name, then the result that makes them count) into out, whose
// journal the store holds and is kept as the disk is. A result whose key
// belongs to another recording in out is not copied. Counts what was
// copied in merged; false when anything was left out or could not be read,
// each named in problems.
bool MergeShard(const std::string& shard, const std::filesystem::path& out, ResultStore& store, size_t& merged,
                std::vector<std::string>& problems);

}  // namespace qv::scan
