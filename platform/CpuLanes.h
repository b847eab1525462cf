// Which vector lanes the processor offers. Hot loops are built twice, for the
// portable instruction set and for AVX2, and pick one at run time; both do
// the same IEEE operations on every element (AVX2 brings no fused
// multiply-add), so the results are the same bits either way.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QV_HAVE_WIDE_LANES 1
#define QV_WIDE_TARGET __attribute__((target("avx2")))
#else
#define QV_WIDE_TARGET
#endif

namespace qv::host {

// True when the four-lane loops run: the processor has AVX2 and nobody
// turned them off.
bool WideLanes();

// Whether the processor has AVX2 at all (checked once).
bool WideLanesAvailable();

// Turns the four-lane loops on (only where the processor has them) or off;
// returns whether they are on now. For tests and benchmarks comparing paths.
bool SetWideLanes(bool on);

}  // namespace qv::host

// Defines name(params) to run name##Body(args), an always-inline function,
// built once for the portable lanes and once for AVX2.
#if defined(QV_HAVE_WIDE_LANES)
#define QV_TWO_LANE_SETS(name, params, args)                  \
    namespace {                                                \
    void name##Portable params { name##Body args; }            \
    QV_WIDE_TARGET void name##Wide params { name##Body args; } \
    }                                                          \
    void name params {                                         \
        if (::qv::host::WideLanes())                           \
            name##Wide args;                                   \
        else                                                   \
            name##Portable args;                               \
    }
#else
#define QV_TWO_LANE_SETS(name, params, args) \
    void name params { name##Body args; }
#endif

#define QV_LANE_BODY __attribute__((always_inline)) inline
