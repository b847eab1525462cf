// The matrix-file variable layout shared by output logging and the matrix
// clips: five 32-bit ints (type, rows, columns, imaginary flag, name length
// with the zero), the name with its zero, then rows x columns doubles column
// by column. Integers and doubles are in the writing machine's byte order; the
// type word tells a reader which one that was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qv::matrixfile {

// 0 on a little-endian machine, 1000 on a big-endian one.
int32_t TypeWord();

// Writes the header of one real variable and its name with the zero. False
// when a write fails (errno tells why) or the name is absurdly long.
bool WriteHeader(std::FILE* f, int32_t rows, int32_t cols, const char* name);

// Writes n doubles as they lie in memory. False when a write fails.
bool WriteDoubles(std::FILE* f, const double* values, size_t n);

// Header, name and rows x cols doubles given column by column.
bool WriteVariable(std::FILE* f, const char* name, int32_t rows, int32_t cols,
                   const double* columnMajor);

}  // namespace qv::matrixfile
