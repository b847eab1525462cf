/*
 * Turns stored doubles into ints, flags, counts and text; each double-to-int conversion passes
 * through SaturateToInt, while index and k are used unchecked.
 */
#include "block/Params.h"

#include <cmath>
#include <limits>

namespace qv {

namespace {

int32_t SaturateToInt(double v) {
    // A NaN fails both comparisons below and would reach the cast, where converting it is
    // undefined.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

}  // namespace

// Halves go up, not away from zero: 2.5 gives 3, -2.5 gives -2.
int32_t RoundToInt(double v) { return SaturateToInt(std::floor(v + 0.5)); }

int32_t TruncToInt(double v) { return SaturateToInt(std::trunc(v)); }

int64_t ParamCount(const BlockRecord* rec, int index) {
    const ParamMatrix& p = rec->params[index];
    // Held in 64 bits so that the product of two 32-bit counts cannot overflow.
    int64_t rows = TruncToInt(p.Rows());
    int64_t cols = TruncToInt(p.Cols());
    if (rows <= 0 || cols <= 0) return 0;
    return rows * cols;
}

double ParamValue(const BlockRecord* rec, int index, int k) { return rec->params[index].Values()[k]; }

int32_t ParamInt(const BlockRecord* rec, int index) { return RoundToInt(ParamValue(rec, index)); }

bool ParamFlag(const BlockRecord* rec, int index) { return ParamValue(rec, index) != 0.0; }

bool ParamFlagNanOff(const BlockRecord* rec, int index) {
    double v = ParamValue(rec, index);
    return !std::isnan(v) && v != 0.0;
}

size_t ParamText(const BlockRecord* rec, int index, char* buf, size_t cap) {
    int64_t n = ParamCount(rec, index);
    if (n > kMaxParamText) n = kMaxParamText;
    if (static_cast<uint64_t>(n) > cap - 1) n = static_cast<int64_t>(cap - 1);
    const double* v = rec->params[index].Values();
    for (int64_t i = 0; i < n; ++i) {
        // Only the low eight bits survive: 65.0 and 321.0 both store character code 65.
        buf[i] = static_cast<char>(static_cast<unsigned char>(TruncToInt(v[i] + 0.5)));
    }
    buf[n] = '\0';
    return static_cast<size_t>(n);
}

}  // namespace qv
