// Reads a matrix file back into its variables, for tests. Checks the layout
// strictly: a file that does not parse exactly yields ok == false.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qv::test {

// ReadFileBytes loads a whole file and ParseMatrixFile walks it from front to back, turning each
// record (five 4-byte integers, a name, then the doubles) into one MatVar.
struct MatVar {
    int32_t type = -1;
    int32_t rows = 0;
    int32_t cols = 0;
    int32_t imag = -1;
    std::string name;
    std::vector<double> values;  // column by column

    // Both indices count from 0 and must be in range. With 3 rows, At(1, 2) reads values[2 * 3 +
    // 1], the eighth value.
    double At(int32_t r, int32_t c) const {
        return values[static_cast<size_t>(c) * static_cast<size_t>(rows) + static_cast<size_t>(r)];
    }
};

inline std::vector<char> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool ParseMatrixFile(const std::vector<char>& bytes, std::vector<MatVar>& vars) {
    size_t pos = 0;
    auto take = [&](void* dst, size_t n) {
        // pos never passes the end, so the subtraction cannot wrap; a failed take leaves pos where
        // it was.
        if (bytes.size() - pos < n) return false;
        std::memcpy(dst, bytes.data() + pos, n);
        pos += n;
        return true;
    };
    while (pos < bytes.size()) {
        MatVar v;
        int32_t nameLen = 0;
        if (!take(&v.type, 4) || !take(&v.rows, 4) || !take(&v.cols, 4) || !take(&v.imag, 4) ||
            !take(&nameLen, 4))
            return false;
        // nameLen counts the terminating null, so an empty name has length 1. Negative sizes must
        // go before the casts below make them huge.
        if (nameLen < 1 || v.rows < 0 || v.cols < 0) return false;
        std::string name(static_cast<size_t>(nameLen), '\0');
        if (!take(name.data(), name.size()) || name.back() != '\0') return false;
        name.pop_back();
        if (name.find('\0') != std::string::npos) return false;
        v.name = name;
        v.values.resize(static_cast<size_t>(v.rows) * static_cast<size_t>(v.cols));
        if (!take(v.values.data(), v.values.size() * sizeof(double))) return false;
        // Variables parsed before a bad record stay in vars even though the result is then false.
        vars.push_back(std::move(v));
    }
    return true;
}

}  // namespace qv::test
