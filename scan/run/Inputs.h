// Finding the recordings of a scan: the inputs walked in a fixed order,
// each recording known by one canonical path, every entry that cannot be
// scanned named with its reason.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "scan/tables/Tables.h"

namespace qv::scan {

struct Recording {
    std::string given;  // the path as given: INPUT joined with the path below it
    std::string abs;    // canonical folder + the file's own name (a link keeps its name)
    std::string key;    // path below INPUT without extension; unique in the scan
    unsigned long long bytes = 0;
};

// Audio by extension (wav, wave, flac, ogg, oga, opus, mp3, aif, aiff, w64,
// rf64; any case) or by the first bytes of the file.
bool LooksLikeAudio(const std::string& path);

// The path a recording is known by: its folder made absolute with every
// link and "." or ".." resolved, then its own name as it stands, so that
// "in/a.wav", "./in/a.wav" and "/abs/in/a.wav" are one recording while a
// link to a recording keeps the name (and folder) that it was given.
std::string CanonicalRecordingPath(const std::string& path);

struct FoundInputs {
    std::vector<Recording> recordings;
    std::vector<SkippedInput> skipped;  // inside folders: named, not scanned
    std::vector<std::string> refused;   // given by name and unusable: the scan does not start
};

// Every recording under the inputs, in order: inputs as given, each folder
// in sorted order (links to folders named, not walked); hidden entries and the
// output folder passed over. An input that is the output folder or lies in
// it is refused.
FoundInputs FindRecordings(const std::vector<std::string>& inputs, const std::string& outdir);

// True when p is base or lies inside it, links resolved; base must be
// canonical already.
bool PathInside(const std::filesystem::path& p, const std::filesystem::path& base);

}  // namespace qv::scan
