#include "exec/OutputLogging.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/MatrixFile.h"

namespace qv {

namespace {

constexpr int32_t kDefaultRows = 1024;
constexpr int32_t kNameCap = 32;  // 31 characters and the zero
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
const char* const kNoMemory = "Memory allocation error";

std::FILE* gOut = nullptr;
std::FILE* gErr = nullptr;

std::FILE* Out() { return gOut ? gOut : stdout; }
std::FILE* Err() { return gErr ? gErr : stderr; }

// One logged variable. The buffer holds nRows rows of nCols values, row by
// row, until it is prepared for writing, then column by column. The counts
// that only grow with the number of steps are 64-bit so that no run length
// can overflow them.
struct LogVar {
    char name[kNameCap];
    int32_t nRows;
    int64_t nDataPoints;
    int32_t rowIdx;
    int64_t wrapped;
    bool usedDefaultSize;
    double* data;
    int32_t decimation;
    int32_t nCols;
    int32_t decimCount;
    LogVar* next;
};

struct LogInfo {
    LogVar* head;  // all variables, in creation order
    LogVar* time;
    LogVar* state;
    int32_t numOutputs;
    LogVar** outputs;
    LogVar* finalState;
};

// prefix + name, cut to 31 characters.
void JoinName(char (&dst)[kNameCap], const char* prefix, const char* name) {
    size_t n = 0;
    for (const char* s : {prefix, name}) {
        for (; *s && n < kNameCap - 1; ++s) dst[n++] = *s;
    }
    dst[n] = '\0';
}

int32_t ClampToInt32(int64_t v) {
    if (v < 0) return 0;
    if (v > kInt32Max) return kInt32Max;
    return static_cast<int32_t>(v);
}

int32_t StateCount(const ModelRecord* root) {
    return ClampToInt32(static_cast<int64_t>(root->contStateCount) + root->discStateCount);
}

// Rows needed to hold every logged step up to the final time, computed in
// 64 bits and clamped so that no setting can overflow an int. Zero means no
// limit is known and the default buffer applies.
int32_t RowsFromFinalTime(const ModelInfo& mi, int32_t decimation, double ts) {
    double dt = ts;
    if (ts == -2.0) {
        dt = mi.finalTime;
    } else if (ts == -1.0 || ts == 0.0) {
        dt = mi.stepSize;
    }
    double q = mi.finalTime / dt;
    // A step that is zero, negative or not a number gives no usable count;
    // 2^31 steps are more than any buffer can hold anyway.
    if (!(q >= 0.0)) q = 0.0;
    if (q > 2147483648.0) q = 2147483648.0;
    int64_t n = static_cast<int64_t>(q) + 1;
    if (static_cast<double>(n - 1) * dt < mi.finalTime) ++n;
    int64_t rows = (n + decimation - 1) / decimation;
    return std::max<int32_t>(1, ClampToInt32(rows));
}

void FreeVar(LogVar* v) {
    std::free(v->data);
    std::free(v);
}

void FreeLog(ModelInfo* mi) {
    auto* info = static_cast<LogInfo*>(mi->logInfo);
    if (!info) return;
    for (LogVar* v = info->head; v;) {
        LogVar* next = v->next;
        FreeVar(v);
        v = next;
    }
    std::free(info->outputs);
    std::free(info);
    mi->logInfo = nullptr;
}

const char* CreateVar(ModelRecord* root, LogInfo* info, const char* prefix, const char* varName,
                      int32_t maxRows, int32_t decimation, int32_t width, double ts,
                      LogVar** where) {
    const ModelInfo& mi = *root->modelInfo;
    if (decimation < 1) decimation = 1;  // every step; a zero would divide by zero
    if (width < 0) width = 0;

    int32_t rows = 0;
    bool usedDefault = false;
    if (mi.finalTime > 0.0) {
        rows = RowsFromFinalTime(mi, decimation, ts);
        if (maxRows > 0 && maxRows < rows) rows = maxRows;
    } else {
        rows = maxRows;
        if (rows <= 0) {
            std::fprintf(Out(), "*** Using a default buffer of size %d for log variable %s\n",
                         kDefaultRows, varName);
            rows = kDefaultRows;
            usedDefault = true;
        }
    }

    auto* var = static_cast<LogVar*>(std::calloc(1, sizeof(LogVar)));
    if (!var) {
        std::fprintf(Out(), "*** Error allocating memory for log variable %s\n", varName);
        std::fprintf(Out(), "*** Details:\n       sizeof(LogVar)  = %ld\n",
                     static_cast<long>(sizeof(LogVar)));
        return kNoMemory;
    }
    JoinName(var->name, prefix, varName);
    var->nRows = rows;
    var->usedDefaultSize = usedDefault;

    // rows x width doubles; a request whose byte count does not fit a size_t
    // fails like any other allocation. A zero-width variable still gets one
    // element so that a null buffer always means failure.
    size_t elems = 0;
    bool fits = width == 0 ||
                static_cast<size_t>(rows) <= std::numeric_limits<size_t>::max() / sizeof(double) /
                                                  static_cast<size_t>(width);
    if (fits) {
        elems = static_cast<size_t>(rows) * static_cast<size_t>(width);
        var->data = static_cast<double*>(std::malloc(std::max<size_t>(elems, 1) * sizeof(double)));
    }
    if (!var->data) {
        std::fprintf(Out(), "*** Error allocating memory for the circular buffer\n");
        std::fprintf(Out(),
                     "*** Details:\n       varName         = %s\n       nRows           = %d\n"
                     "       nCols           = %d\n       sizeof(VqxReal) = %ld\n",
                     varName, rows, width, static_cast<long>(sizeof(double)));
        std::free(var);
        return kNoMemory;
    }
    var->decimation = decimation;
    var->nCols = width;
    var->decimCount = -1;
    var->next = nullptr;

    LogVar** tail = &info->head;
    while (*tail) tail = &(*tail)->next;
    *tail = var;
    *where = var;
    return nullptr;
}

void UpdateVar(LogVar* v, const double* u) {
    ++v->decimCount;
    if (v->decimCount % v->decimation != 0) return;
    v->decimCount = 0;
    if (!v->data || !u) return;
    size_t cols = static_cast<size_t>(v->nCols);
    if (cols > 0) std::memcpy(v->data + static_cast<size_t>(v->rowIdx) * cols, u, cols * sizeof(double));
    if (++v->rowIdx == v->nRows) {
        v->rowIdx = 0;
        ++v->wrapped;
    }
}

// Turns the buffer into column order with the oldest row first.
const char* PrepareVar(LogVar* v) {
    int32_t k = v->wrapped > 0 ? v->nRows : v->rowIdx;
    v->nDataPoints = v->wrapped * v->nRows + v->rowIdx;
    if (k == 0) return nullptr;
    size_t rows = static_cast<size_t>(k);
    size_t cols = static_cast<size_t>(v->nCols);

    if (cols > 1) {
        auto* colMajor = static_cast<double*>(std::malloc(rows * cols * sizeof(double)));
        if (!colMajor) return kNoMemory;
        for (size_t r = 0; r < rows; ++r) {
            for (size_t c = 0; c < cols; ++c) colMajor[c * rows + r] = v->data[r * cols + c];
        }
        std::free(v->data);
        v->data = colMajor;
    }

    if (v->wrapped > 0) {
        for (size_t c = 0; c < cols; ++c) {
            double* col = v->data + c * rows;
            std::rotate(col, col + v->rowIdx, col + rows);
        }
        v->rowIdx = 0;
        if (v->usedDefaultSize) {
            std::fprintf(Out(), "*** Log variable %s has wrapped %lld times using a buffer size of %d\n",
                         v->name, static_cast<long long>(v->wrapped), v->nRows);
            std::fprintf(Out(),
                         "*** To prevent wrapping, explicitly specify a buffer size of %lld in your "
                         "Tarvomyn model.\n",
                         static_cast<long long>(v->nDataPoints));
        }
    }
    return nullptr;
}

// Names of the output variables: comma-separated, each at most 31
// characters; a name runs to the next comma after its first character.
const char* NextOutputName(const char* p, char (&name)[kNameCap]) {
    size_t len = 0;
    if (*p) {
        const char* comma = std::strchr(p + 1, ',');
        len = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
    }
    size_t keep = std::min<size_t>(len, kNameCap - 1);
    std::memcpy(name, p, keep);
    name[keep] = '\0';
    p += len;
    if (*p == ',') ++p;
    return p;
}

bool IsSet(const char* s) { return s && *s; }

}  // namespace

void SetLoggingStreams(std::FILE* out, std::FILE* err) {
    gOut = out;
    gErr = err;
}

const char* StartLogging(ModelRecord* root, const char* prefix) {
    ModelInfo* mi = root->modelInfo;
    auto* info = static_cast<LogInfo*>(std::calloc(1, sizeof(LogInfo)));
    if (!info) return kNoMemory;
    mi->logInfo = info;

    const int32_t maxRows = mi->logMaxRows;
    const int32_t decimation = mi->logDecimation;
    const double ts = mi->stepSize;
    const char* err = nullptr;

    if (IsSet(mi->logTimeName)) {
        err = CreateVar(root, info, prefix, mi->logTimeName, maxRows, decimation, 1, ts, &info->time);
    }
    if (!err && IsSet(mi->logStateName)) {
        err = CreateVar(root, info, prefix, mi->logStateName, maxRows, decimation, StateCount(root), ts,
                        &info->state);
    }
    if (!err && IsSet(mi->logOutputNames)) {
        int64_t count = 1;
        for (const char* p = mi->logOutputNames; *p; ++p) count += *p == ',';
        info->outputs = static_cast<LogVar**>(std::calloc(static_cast<size_t>(count), sizeof(LogVar*)));
        if (!info->outputs) {
            err = kNoMemory;
        } else {
            info->numOutputs = static_cast<int32_t>(std::min<int64_t>(count, kInt32Max));
            const char* p = mi->logOutputNames;
            for (int32_t i = 0; i < info->numOutputs && !err; ++i) {
                char name[kNameCap];
                p = NextOutputName(p, name);
                // Without a width table an output logs nothing of the
                // output vector rather than guessing its layout.
                int32_t width = mi->logOutputWidths ? mi->logOutputWidths[i] : 0;
                err = CreateVar(root, info, prefix, name, maxRows, decimation, width, ts,
                                &info->outputs[i]);
            }
        }
    }
    if (!err && IsSet(mi->logFinalStateName)) {
        err = CreateVar(root, info, prefix, mi->logFinalStateName, 1, decimation, StateCount(root), ts,
                        &info->finalState);
    }
    if (err) FreeLog(mi);
    return err;
}

void LogStep(ModelRecord* root) {
    auto* info = static_cast<LogInfo*>(root->modelInfo->logInfo);
    if (!info) return;
    if (info->time) UpdateVar(info->time, root->modelInfo->rateTime);
    if (info->state) UpdateVar(info->state, root->stateBuf);
    size_t offset = 0;
    for (int32_t i = 0; i < info->numOutputs; ++i) {
        LogVar* v = info->outputs[i];
        if (!v) continue;
        UpdateVar(v, root->outputBuf ? root->outputBuf + offset : nullptr);
        offset += static_cast<size_t>(v->nCols);
    }
}

void StopLogging(const char* fileName, ModelRecord* root) {
    ModelInfo* mi = root->modelInfo;
    auto* info = static_cast<LogInfo*>(mi->logInfo);
    if (!info) return;
    if (!info->head) {
        FreeLog(mi);
        return;
    }
    if (info->finalState) UpdateVar(info->finalState, root->stateBuf);

    std::FILE* f = std::fopen(fileName, "wb");
    if (!f) {
        int e = errno;
        std::fprintf(Err(), "Error opening %s: %s\n", fileName, std::strerror(e));
        FreeLog(mi);
        return;
    }

    bool failed = false;
    int written = 0;
    for (LogVar* v = info->head; v; v = v->next) {
        if (const char* msg = PrepareVar(v)) {
            std::fprintf(Err(), "*** Error writing %s due to: %s", fileName, msg);
            failed = true;
            break;
        }
        if (v->nDataPoints == 0) continue;
        int32_t rows = v->wrapped > 0 ? v->nRows : static_cast<int32_t>(v->nDataPoints);
        if (!matrixfile::WriteVariable(f, v->name, rows, v->nCols, v->data)) {
            int e = errno;
            std::fprintf(Err(), "*** Error writing %s: %s\n", fileName, std::strerror(e));
            failed = true;
            break;
        }
        ++written;
    }
    FreeLog(mi);
    // Buffered data reaches the file only here, so a full disk often shows
    // up at the close.
    if (std::fclose(f) != 0 && !failed) {
        int e = errno;
        std::fprintf(Err(), "*** Error writing %s: %s\n", fileName, std::strerror(e));
        failed = true;
    }
    // After a failure the file keeps what was written and is not reported as
    // created.
    if (failed) return;
    if (written == 0) {
        std::remove(fileName);
    } else {
        std::fprintf(Out(), "Created %s\n", fileName);
    }
}

const LoggingOps& OutputLoggingOps() {
    static const LoggingOps ops{StartLogging, LogStep, StopLogging};
    return ops;
}

}  // namespace qv
