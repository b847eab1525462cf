// Frame indexing, port declaration, record checks and the circular buffer of
// past samples shared by the frame-based block types (Delay, Integrate, and
// the history ring of the FIFO).
//
// A ring of D rows keeps one row of C values per past sample; row r, channel
// c is element r*C + c whatever the signal layout. `idx` is the row of the
// oldest stored sample, 0 <= idx < D.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "block/BlockRecord.h"
#include "block/InputView.h"
#include "block/Params.h"

namespace qv::ring {

inline constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();

// Where sample i of channel c sits in a frame of n samples by `channels`
// channels: channel-contiguous (c*n + i) or interleaved (i*channels + c).
struct FrameLayout {
    int64_t sampleStride = 1;
    int64_t channelStride = 1;

    static FrameLayout Of(int32_t n, int32_t channels, bool channelMajor) {
        return channelMajor ? FrameLayout{1, n} : FrameLayout{channels, 1};
    }
    int64_t At(int64_t i, int64_t c) const { return i * sampleStride + c * channelStride; }
};

// a*b when it is a usable element count (0 to INT32_MAX), else -1.
inline int64_t CountOf(int64_t a, int64_t b) {
    if (a < 0 || b < 0) return -1;
    if (a != 0 && b > kMaxCount / a) return -1;
    return a * b;
}

// Count to declare in a record field: unusable counts declare nothing; the
// checks before every call refuse the block for them.
inline int32_t DeclaredCount(int64_t n) { return n < 0 || n > kMaxCount ? 0 : static_cast<int32_t>(n); }

// True when the record carries `count` parameters with at least one value
// each, so that reading the first value of any of them stays in the store.
inline bool HasParams(const BlockRecord* rec, int count) {
    if (rec->params == nullptr || rec->paramCount < count) return false;
    for (int i = 0; i < count; ++i) {
        if (rec->params[i].raw == nullptr || ParamCount(rec, i) < 1) return false;
    }
    return true;
}

// Declares `count` input ports of `width` doubles each. The model bound the
// ports before the declaration: a block never claims more ports or more
// elements than were bound, so a disagreement between parameters and storage
// shows up in the checks before every call, not as a read past the storage.
inline void DeclareInputs(BlockRecord* rec, int32_t count, int64_t width, int32_t feedthrough) {
    int32_t bound = rec->inputPorts != nullptr ? std::max(rec->inputCount, 0) : 0;
    rec->inputCount = std::min(bound, count);
    for (int32_t i = 0; i < rec->inputCount; ++i) {
        InputPort& p = rec->inputPorts[i];
        if (width >= 0) p.width = static_cast<int32_t>(std::min<int64_t>(p.width, width));
        p.directFeedthrough = feedthrough;
    }
}

inline void DeclareOutputs(BlockRecord* rec, int32_t count, int64_t width) {
    int32_t bound = rec->outputPorts != nullptr ? std::max(rec->outputCount, 0) : 0;
    rec->outputCount = std::min(bound, count);
    for (int32_t i = 0; i < rec->outputCount; ++i) {
        OutputPort& p = rec->outputPorts[i];
        if (width >= 0) p.width = static_cast<int32_t>(std::min<int64_t>(p.width, width));
    }
}

inline bool InputIs(const BlockRecord* rec, int32_t port, int64_t width) {
    if (rec->inputPorts == nullptr || port < 0 || port >= rec->inputCount) return false;
    const InputPort& p = rec->inputPorts[port];
    return p.width == width && p.signals != nullptr;
}

inline bool OutputIs(const BlockRecord* rec, int32_t port, int64_t width) {
    if (rec->outputPorts == nullptr || port < 0 || port >= rec->outputCount) return false;
    const OutputPort& p = rec->outputPorts[port];
    return p.width == width && p.signal != nullptr;
}

// A state or work vector of `count` elements is declared and bound.
template <class T>
inline bool Holds(const T* ptr, int32_t declared, int64_t count) {
    return declared == count && (count == 0 || ptr != nullptr);
}

inline bool ValidRow(int32_t idx, int32_t d) { return idx >= 0 && idx < d; }

// The ring position kept in intWork[0] (declared and bound: the record passed
// its checks), or null after storing `error` when it is not a row of a ring
// of d rows. An empty ring has no position to check.
inline int32_t* Position(BlockRecord* rec, int32_t d, const char* error) {
    int32_t* idx = rec->intWork;
    if (d > 0 && !ValidRow(*idx, d)) {
        SetError(rec, error);
        return nullptr;
    }
    return idx;
}

// Visits rows (idx + i) mod d for i = 0 to count-1, in order of i, as two
// straight runs instead of a modulo per row. Needs 0 <= idx < d, count <= d.
template <class Fn>
inline void ForEachRow(int32_t idx, int32_t d, int32_t count, Fn&& fn) {
    if (count <= 0) return;
    const int32_t first = std::min(count, d - idx);
    for (int32_t i = 0; i < first; ++i) fn(static_cast<int64_t>(idx) + i, i);
    for (int32_t i = first; i < count; ++i) fn(static_cast<int64_t>(i - first), i);
}

// Update of a ring of d rows after a frame of n samples (layout f) went by:
// when d <= n the ring is rewritten with the last d samples, oldest first,
// and starts at row 0; otherwise the n new samples overwrite the oldest rows.
// Returns the new idx. `u` reads input element e as u[e] (block/InputView.h).
template <class In>
inline int32_t Store(double* rows, int32_t d, int32_t channels, int32_t idx, const In& u, int32_t n,
                     FrameLayout f) {
    if (channels == 1) {
        // One channel: element i is sample i in either layout.
        if (d <= n) {
            for (int32_t r = 0; r < d; ++r) rows[r] = u[static_cast<int64_t>(n) - d + r];
            return 0;
        }
        ForEachRow(idx, d, n, [&](int64_t row, int32_t i) { rows[row] = u[i]; });
        return static_cast<int32_t>((static_cast<int64_t>(idx) + n) % d);
    }
    if (d <= n) {
        for (int32_t c = 0; c < channels; ++c) {
            for (int32_t r = 0; r < d; ++r) {
                rows[static_cast<int64_t>(r) * channels + c] = u[f.At(static_cast<int64_t>(n) - d + r, c)];
            }
        }
        return 0;
    }
    for (int32_t c = 0; c < channels; ++c) {
        ForEachRow(idx, d, n, [&](int64_t row, int32_t i) { rows[row * channels + c] = u[f.At(i, c)]; });
    }
    return static_cast<int32_t>((static_cast<int64_t>(idx) + n) % d);
}

// The same for an input port, read directly when it is contiguous.
inline int32_t Store(double* rows, int32_t d, int32_t channels, int32_t idx, const InputPort& port, int32_t n,
                     FrameLayout f) {
    return WithInput(port, [&](const auto& u) { return Store(rows, d, channels, idx, u, n, f); });
}

}  // namespace qv::ring
