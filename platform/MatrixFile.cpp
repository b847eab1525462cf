/*
 * Writes variables to a stream as a header, a name and raw doubles, stopping at the first failed
 * write, so a false result can leave part of a variable behind.
 */
#include "platform/MatrixFile.h"

#include <bit>
#include <cstring>
#include <limits>

namespace qv::matrixfile {

int32_t TypeWord() { return std::endian::native == std::endian::big ? 1000 : 0; }

bool WriteHeader(std::FILE* f, int32_t rows, int32_t cols, const char* name) {
    size_t len = std::strlen(name) + 1;
    if (len > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
    const int32_t header[5] = {TypeWord(), rows, cols, 0, static_cast<int32_t>(len)};
    if (std::fwrite(header, sizeof header, 1, f) != 1) return false;
    return std::fwrite(name, 1, len, f) == len;
}

bool WriteDoubles(std::FILE* f, const double* values, size_t n) {
    if (n == 0) return true;
    return std::fwrite(values, sizeof(double), n, f) == n;
}

bool WriteVariable(std::FILE* f, const char* name, int32_t rows, int32_t cols,
                   const double* columnMajor) {
    if (!WriteHeader(f, rows, cols, name)) return false;
    // An empty variable is complete after its name. A negative count must not reach the casts
    // below, where it would become a huge size.
    if (rows <= 0 || cols <= 0) return true;
    return WriteDoubles(f, columnMajor, static_cast<size_t>(rows) * static_cast<size_t>(cols));
}

}  // namespace qv::matrixfile
