// Reading conventions shared by every block type. Parameters are read afresh
// at every call, so these are small and allocation-free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block/BlockRecord.h"

namespace qv {

// Longest text a text parameter yields (characters, without the zero).
inline constexpr int kMaxParamText = 511;

// floor(v + 0.5) as a 32-bit int. Values outside the int range saturate and a
// NaN gives 0, so no parameter can cause an undefined conversion.
int32_t RoundToInt(double v);

// Cut toward zero, with the same saturation and NaN rule.
int32_t TruncToInt(double v);

// Element count rows x cols of a parameter, each count truncated; never
// negative.
int64_t ParamCount(const BlockRecord* rec, int index);

// First value of parameter `index`, or element `k` of it.
double ParamValue(const BlockRecord* rec, int index, int k = 0);

// Integer parameter: floor(first value + 0.5).
int32_t ParamInt(const BlockRecord* rec, int index);

// Flag as value != 0.0; a NaN is set.
bool ParamFlag(const BlockRecord* rec, int index);

// Flag as value != 0.0 where a NaN counts as zero.
bool ParamFlagNanOff(const BlockRecord* rec, int index);

// Text parameter: each value + 0.5, truncated, is one character; at most
// kMaxParamText characters are taken. Writes a zero-terminated text into
// buf (capacity cap, at least 1) and returns its length.
size_t ParamText(const BlockRecord* rec, int index, char* buf, size_t cap);

// Fixed buffer large enough for any text parameter.
struct ParamTextBuf {
    char text[kMaxParamText + 1];
};

inline const char* ReadParamText(const BlockRecord* rec, int index, ParamTextBuf& buf) {
    ParamText(rec, index, buf.text, sizeof buf.text);
    return buf.text;
}

}  // namespace qv
