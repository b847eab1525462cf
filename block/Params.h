// Parameters of a block record: how a model writes them (a named
// constructor per type turns the type's parameter struct into a BlockSpec)
// and the reading conventions shared by every block type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "block/BlockRecord.h"
#include "block/Methods.h"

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

// ---------------------------------------------------------------------------
// Writing: one parameter as a model puts it into the parameter store, a
// matrix of rows x cols doubles. A number is 1 x 1, a text 1 x length (one
// value per character), a row 1 x n, a column n x 1.

struct ParamDef {
    enum Kind : uint8_t { kNone, kNumber, kText, kRow, kColumn };
    Kind kind = kNone;
    double value = 0.0;
    const char* text = nullptr;
    const double* list = nullptr;  // null: the values below
    int count = 0;
    double own[2] = {};  // a short column held here
};

inline constexpr int kMaxParams = 12;
// A record's parameters in the type's order; the first kNone ends the list.
using ParamList = std::array<ParamDef, kMaxParams>;

constexpr ParamDef NumberParam(double v) { return {ParamDef::kNumber, v, nullptr, nullptr, 1}; }
// A switch is stored as 1.0 or 0.0.
constexpr ParamDef FlagParam(bool on) { return NumberParam(on ? 1.0 : 0.0); }
constexpr ParamDef TextParam(const char* t) { return {ParamDef::kText, 0.0, t, nullptr, 0}; }
constexpr ParamDef RowParam(std::span<const double> v) {
    return {ParamDef::kRow, 0.0, nullptr, v.data(), static_cast<int>(v.size())};
}
constexpr ParamDef ColumnParam(std::span<const double> v) {
    return {ParamDef::kColumn, 0.0, nullptr, v.data(), static_cast<int>(v.size())};
}
constexpr ParamDef ColumnParam(double a, double b) { return {ParamDef::kColumn, 0.0, nullptr, nullptr, 2, {a, b}}; }

// One block instance as a model's table names it: the type's registration,
// its calling form and its parameters. Each type has a named constructor
// (DelayBlock, FifoBlock, ...) taking its parameter struct.
struct BlockSpec {
    RegisterFn reg = nullptr;
    int level = 2;
    ParamList params{};
};

// ---------------------------------------------------------------------------
// Keeping: a type reads and checks its parameters (with the record's ports
// and storage) once, in InitConditions, and keeps the result in the record
// for the calls after. Nothing is kept when the check refused the record, so
// Outputs and Update then do nothing.

template <class T>
void KeepSettings(BlockRecord* rec, const T& s) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof rec->settings.bytes);
    std::memcpy(rec->settings.bytes, &s, sizeof s);
    rec->settings.kept = true;
}

inline void DropSettings(BlockRecord* rec) { rec->settings.kept = false; }

// True, with the settings in s, when the record passed its check at start.
template <class T>
bool KeptSettings(const BlockRecord* rec, T& s) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof rec->settings.bytes);
    if (!rec->settings.kept) return false;
    std::memcpy(&s, rec->settings.bytes, sizeof s);
    return true;
}

}  // namespace qv
