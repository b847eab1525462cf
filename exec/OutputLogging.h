// Output logging: records the time, the states, the outputs and the final
// states of the model at every base step in memory, and at the end of the run
// writes what was recorded as named matrices to one matrix file.
//
// The settings are the logging fields of ModelInfo; an empty name means the
// kind is not logged. Notices and allocation failures go to the "out" stream,
// file errors to the "err" stream (stdout and stderr unless redirected).
#pragma once

#include <cstdio>

#include "block/BlockRecord.h"
#include "block/ModelOps.h"

namespace qv {

// Start, Step and Stop below, as the executive calls them.
const LoggingOps& OutputLoggingOps();

// Creates the variables named in the settings. Returns null, or
// "Memory allocation error" (after the detail lines); on failure nothing of
// the log is left allocated and logInfo stays clear.
const char* StartLogging(ModelRecord* root, const char* prefix);

// Records one step: the base-rate time, the state vector and the slices of
// the output vector.
void LogStep(ModelRecord* root);

// Writes the recorded variables to fileName and frees the log. Reports its
// own problems; with nothing logged it creates no file and prints nothing.
void StopLogging(const char* fileName, ModelRecord* root);

// Redirects the messages; null restores stdout / stderr.
void SetLoggingStreams(std::FILE* out, std::FILE* err);

}  // namespace qv
