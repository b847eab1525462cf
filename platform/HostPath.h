// Maps the model's drive-letter paths onto this host: a drive prefix (or no
// prefix) means the current working directory, backslashes and slashes both
// separate components, and a component whose exact spelling does not exist is
// matched without regard to ASCII case against what does exist.
#pragma once

#include <string>
#include <string_view>

namespace qv {

std::string HostPath(std::string_view modelPath);

}  // namespace qv
