// Helpers for the tests of the frame-shaping and pulse block types.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "block/BlockRecord.h"
#include "block/Methods.h"
#include "tests/support/TestBlock.h"

namespace qv::test {

// Names of the slots a type installs, in slot order, for a compact check of
// the slot table. Level-1 forms are named with an "L1" suffix.
inline std::string InstalledSlots(RegisterFn reg) {
    BlockRecord r;
    reg(&r);
    const BlockMethods& m = r.methods;
    std::string s;
    auto add = [&s](bool present, const char* name) {
        if (!present) return;
        if (!s.empty()) s += ' ';
        s += name;
    };
    add(m.InitSizes != nullptr, "InitSizes");
    add(m.InitSampleTimes != nullptr, "InitSampleTimes");
    add(m.InitConditions != nullptr, "InitConditions");
    add(m.InitConditionsL1 != nullptr, "InitConditionsL1");
    add(m.Start != nullptr, "Start");
    add(m.Outputs != nullptr, "Outputs");
    add(m.OutputsL1 != nullptr, "OutputsL1");
    add(m.Update != nullptr, "Update");
    add(m.UpdateL1 != nullptr, "UpdateL1");
    add(m.Derivatives != nullptr, "Derivatives");
    add(m.DerivativesL1 != nullptr, "DerivativesL1");
    add(m.Terminate != nullptr, "Terminate");
    if (r.level == 1) s += " (level 1)";
    return s;
}

// Index of the first element where got and want differ (NaN equals NaN), or
// -1; a length difference counts as a mismatch at the shorter length.
inline long FirstMismatch(const std::vector<double>& got, const std::vector<double>& want) {
    const size_t n = got.size() < want.size() ? got.size() : want.size();
    for (size_t i = 0; i < n; ++i) {
        const bool same = got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i]));
        if (!same) return static_cast<long>(i);
    }
    return got.size() == want.size() ? -1 : static_cast<long>(n);
}

// Contents a block must leave alone: outputs are filled with it before a call
// that must write nothing.
inline constexpr double kUntouched = -7.0;

inline void FillAll(std::vector<std::vector<double>>& buffers, double v) {
    for (auto& b : buffers) b.assign(b.size(), v);
}

// Every element of every buffer is still v.
inline void ExpectAllHold(const std::vector<std::vector<double>>& buffers, double v) {
    for (size_t i = 0; i < buffers.size(); ++i)
        EXPECT_EQ(FirstMismatch(buffers[i], std::vector<double>(buffers[i].size(), v)), -1) << "buffer " << i;
}

// Runs InitConditions and returns the refusal text, or "" when the block
// accepted its record.
inline std::string StartRefusal(TestBlock& b) {
    b.InitConditions();
    return b.Error() != nullptr ? b.Error() : "";
}

// InitConditions refuses the block with a text that starts with `prefix`
// (the type's name). Use through ASSERT_NO_FATAL_FAILURE.
inline void ExpectRefusedWithPrefix(TestBlock& b, const std::string& prefix) {
    const std::string why = StartRefusal(b);
    ASSERT_FALSE(why.empty());
    EXPECT_EQ(why.rfind(prefix, 0), 0u) << why;
}

// Starts b and feeds it two one-channel signals, input port k taking signal
// k, in frames of `frame` samples; returns the first output of every frame,
// concatenated. Each frame runs Outputs, then Update when `update` is set.
// No call may raise an error.
inline std::vector<double> RunFrames(TestBlock& b, const std::vector<double>& in0, const std::vector<double>& in1,
                                     int frame, bool update) {
    b.InitConditions();
    EXPECT_EQ(b.Error(), nullptr);
    std::vector<double> y;
    for (size_t at = 0; at + frame <= in0.size(); at += frame) {
        std::copy(in0.begin() + at, in0.begin() + at + frame, b.inputs[0].begin());
        std::copy(in1.begin() + at, in1.begin() + at + frame, b.inputs[1].begin());
        b.Outputs();
        if (update) b.Update();
        y.insert(y.end(), b.outputs[0].begin(), b.outputs[0].end());
    }
    EXPECT_EQ(b.Error(), nullptr);
    return y;
}

// A record of a polyphase type (Downsample, Upsample & Hold: frame length,
// factor, phases) that the type must refuse at start.
struct PhaseRefusal {
    const char* name;
    double length, factor;
    Param phases;
    std::vector<int> inWidths, outWidths;
    const char* error;
};

// Every case is refused with its text; Outputs then writes nothing, and
// Terminate copes with what the refused start left.
inline void ExpectPhaseRefusals(RegisterFn reg, const std::vector<PhaseRefusal>& cases) {
    for (const PhaseRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        TestBlock b(reg, {Scalar(c.length), Scalar(c.factor), c.phases}, c.inWidths, c.outWidths);
        FillAll(b.outputs, kUntouched);
        ASSERT_EQ(StartRefusal(b), c.error);
        b.Outputs();
        ExpectAllHold(b.outputs, kUntouched);
        b.Terminate();
    }
}

}  // namespace qv::test
