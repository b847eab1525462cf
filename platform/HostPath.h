// Maps the model's drive-letter paths onto this host: a drive prefix (or no
// prefix) means the current working directory, backslashes and slashes both
// separate components, and a component whose exact spelling does not exist is
// matched without regard to ASCII case against what does exist.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Host path for a model path, relative to the current working directory:
//   "c:\My Recordings\Soundfile.wav" -> "My Recordings/Soundfile.wav"
//   "c:\Temp\Calls\LogZera.txt"      -> "temp/Calls/LogZera.txt" when only
//                                       "temp" exists
// Rules:
// - "X:" (any ASCII letter, either case) at the start is dropped; a leading
//   separator is dropped too, so nothing reaches outside the working
//   directory. An empty result is ".".
// - Empty components and "." are dropped. ".." removes the component before
//   it and is dropped at the top, so a path never climbs above the working
//   directory ("c:\..\x" is "x"). This is done on the text, before anything
//   is looked up.
// - Each remaining component, from the top down, is used as spelled when an
//   entry of that exact name exists; otherwise the entry equal to it without
//   regard to ASCII case is used (the smallest name in byte order when there
//   are several); otherwise it keeps its spelling, and so do all components
//   after it.
// Never throws; if memory runs out the result is empty, which no file
// function accepts.
std::string HostPath(std::string_view modelPath) noexcept;

}  // namespace qv
