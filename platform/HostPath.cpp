#include "platform/HostPath.h"

#include <vector>

#include "platform/HostSystem.h"

namespace qv {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

// The entry of dir equal to name without regard to ASCII case; the smallest
// in byte order when several are, so the choice does not depend on the order
// the directory lists them in.
bool FindNoCase(const std::string& dir, std::string_view name, std::string& found) {
    bool any = false;
    host::ListDirectory(dir.c_str(), [&](std::string_view entry) {
        if (EqualNoCase(entry, name) && (!any || entry < std::string_view(found))) {
            found.assign(entry);
            any = true;
        }
    });
    return any;
}

}  // namespace

std::string HostPath(std::string_view modelPath) noexcept {
    try {
        std::string_view rest = modelPath;
        if (rest.size() >= 2 && IsAsciiLetter(rest[0]) && rest[1] == ':') rest.remove_prefix(2);

        // Components, with "." and ".." resolved on the text.
        std::vector<std::string_view> parts;
        size_t i = 0;
        while (i < rest.size()) {
            while (i < rest.size() && IsSeparator(rest[i])) ++i;
            size_t start = i;
            while (i < rest.size() && !IsSeparator(rest[i])) ++i;
            std::string_view comp = rest.substr(start, i - start);
            if (comp.empty() || comp == ".") continue;
            if (comp == "..") {
                if (!parts.empty()) parts.pop_back();
                continue;
            }
            parts.push_back(comp);
        }

        std::string out;
        bool lookUp = true;  // false once a component was not found
        for (std::string_view comp : parts) {
            std::string candidate = out;
            if (!candidate.empty()) candidate += '/';
            size_t base = candidate.size();
            candidate.append(comp);
            // A dangling link counts as an entry of that name.
            if (lookUp && !host::EntryExists(candidate.c_str())) {
                std::string found;
                if (FindNoCase(out.empty() ? std::string(".") : out, comp, found)) {
                    candidate.replace(base, std::string::npos, found);
                } else {
                    lookUp = false;
                }
            }
            out = std::move(candidate);
        }
        if (out.empty()) out.push_back('.');
        return out;
    } catch (...) {
        return std::string();
    }
}

}  // namespace qv
