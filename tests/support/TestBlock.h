// A single block instance bound to storage of its own, for block-type tests.
// Binds ports (level 2) or buffers (level 1) of the given widths, installs the
// type's slots, lets it declare its sizes, then allocates the state and work
// vectors it declared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "block/BlockRecord.h"
#include "block/Methods.h"

namespace qv::test {

using Param = std::vector<double>;  // rows, cols, values column by column

// The small builders put the dimensions in front of the values, and TestBlock wires a BlockRecord
// to such parameters and to vectors it owns. Its constructor does all the binding: parameters and
// signals first, then registration, then the state and work vectors whose sizes are read from the
// record afterwards. A test writes into inputs, calls the block methods, and reads outputs and
// Error().
inline Param Scalar(double v) { return {1, 1, v}; }
inline Param Row(const std::vector<double>& v) {
    Param p{1, static_cast<double>(v.size())};
    p.insert(p.end(), v.begin(), v.end());
    return p;
}
inline Param Column(const std::vector<double>& v) {
    Param p{static_cast<double>(v.size()), 1};
    p.insert(p.end(), v.begin(), v.end());
    return p;
}
// A row of character codes: "ab" gives {1, 2, 97, 98}. Going through unsigned char keeps bytes
// above 127 positive, so 0xE9 becomes 233.
inline Param Text(const std::string& s) {
    Param p{1, static_cast<double>(s.size())};
    for (unsigned char c : s) p.push_back(c);
    return p;
}

class TestBlock {
public:
    // level 2: one input port per inWidths entry, one output port per
    // outWidths entry. level 1: inWidths[0] input pointers, outWidths[0]
    // output doubles.
    TestBlock(RegisterFn reg, std::vector<Param> params, std::vector<int> inWidths,
              std::vector<int> outWidths, int level = 2)
        : paramData_(std::move(params)) {
        // The root record is its own root, and the block's record below names it as both parent
        // and root.
        root.root = &root;
        root.name = "test";
        root.path = "test";
        info.majorStep = 1;
        info.stepSize = 1.0;
        root.modelInfo = &info;

        // The views point into paramData_, which must not change afterwards. The address of the
        // view array is taken only after the loop, since push_back can move it.
        for (auto& p : paramData_) paramViews_.push_back(ParamMatrix{p.data()});
        rec.params = paramViews_.data();
        rec.paramCount = static_cast<int32_t>(paramViews_.size());

        inputs.resize(inWidths.size());
        inputPtrs_.resize(inWidths.size());
        for (size_t i = 0; i < inWidths.size(); ++i) {
            inputs[i].assign(static_cast<size_t>(inWidths[i]), 0.0);
            // The block sees its input through one pointer per element, so new input values have
            // to be written in place.
            for (auto& v : inputs[i]) inputPtrs_[i].push_back(&v);
        }
        outputs.resize(outWidths.size());
        for (size_t i = 0; i < outWidths.size(); ++i) outputs[i].assign(static_cast<size_t>(outWidths[i]), 0.0);

        rec.level = level;
        rec.name = "S-Function";
        rec.path = "test/S-Function";
        rec.parent = &root;
        rec.root = &root;
        rec.modelInfo = &info;
        rec.samplePeriods = &period_;
        rec.sampleOffsets = &offset_;
        rec.rateIndex = &rateIndex_;

        if (level == 2) {
            for (size_t i = 0; i < inputs.size(); ++i)
                inPorts_.push_back(InputPort{static_cast<int32_t>(inputs[i].size()), 0, inputPtrs_[i].data()});
            for (auto& o : outputs) outPorts_.push_back(OutputPort{static_cast<int32_t>(o.size()), o.data()});
            rec.inputCount = static_cast<int32_t>(inPorts_.size());
            rec.outputCount = static_cast<int32_t>(outPorts_.size());
            rec.inputPorts = inPorts_.data();
            rec.outputPorts = outPorts_.data();
        } else {
            // Level 1 has no ports: only the first input and the first output are bound, and
            // further widths have no effect on the record.
            rec.inputPtrs = inputPtrs_.empty() ? nullptr : inputPtrs_[0].data();
            rec.outputBuf = outputs.empty() ? nullptr : outputs[0].data();
        }

        // Registration comes after the binding above, so the record is already wired when the type
        // sees it, and before the allocations below, which use the counts it leaves.
        RegisterBlock(&rec, reg);
        // Set after registration, so the caller's widths replace whatever counts the record held
        // by then.
        if (level == 1) {
            rec.inputCount = inWidths.empty() ? 0 : inWidths[0];
            rec.outputCount = outWidths.empty() ? 0 : outWidths[0];
        }

        // A count of zero or less gives an empty vector and, further down, a null pointer in the
        // record. Without the test a negative count would turn into a huge size.
        discState.assign(static_cast<size_t>(rec.discStateCount > 0 ? rec.discStateCount : 0), 0.0);
        realWork.assign(static_cast<size_t>(rec.realWorkCount > 0 ? rec.realWorkCount : 0), 0.0);
        intWork.assign(static_cast<size_t>(rec.intWorkCount > 0 ? rec.intWorkCount : 0), 0);
        ptrWork.assign(static_cast<size_t>(rec.ptrWorkCount > 0 ? rec.ptrWorkCount : 0), nullptr);
        rec.discState = discState.empty() ? nullptr : discState.data();
        rec.realWork = realWork.empty() ? nullptr : realWork.data();
        rec.intWork = intWork.empty() ? nullptr : intWork.data();
        rec.ptrWork = ptrWork.empty() ? nullptr : ptrWork.data();
    }

    // A copy's record would still point into the storage of the original.
    TestBlock(const TestBlock&) = delete;
    TestBlock& operator=(const TestBlock&) = delete;

    void InitConditions() { CallInitConditions(&rec); }
    void Start() { CallStart(&rec); }
    void Outputs() { CallOutputs(&rec, 0); }
    void Update() { CallUpdate(&rec, 0); }
    void Terminate() { CallTerminate(&rec); }
    // Outputs then Update, as the model runs a block in one step.
    void Step() {
        Outputs();
        Update();
    }

    // Errors are read from the root record, not from rec; null means none was raised.
    const char* Error() const { return root.errorStatus; }

    ModelInfo info;
    BlockRecord root;
    BlockRecord rec;
    // Public so that tests can fill and inspect them, but the record holds raw pointers into these
    // vectors: change elements, not sizes.
    std::vector<std::vector<double>> inputs;
    std::vector<std::vector<double>> outputs;
    std::vector<double> discState;
    std::vector<double> realWork;
    std::vector<int32_t> intWork;
    std::vector<void*> ptrWork;

private:
    std::vector<Param> paramData_;
    std::vector<ParamMatrix> paramViews_;
    std::vector<std::vector<const double*>> inputPtrs_;
    std::vector<InputPort> inPorts_;
    std::vector<OutputPort> outPorts_;
    // Single values standing in for arrays of length one: the record's period, offset and rate
    // index pointers lead here.
    double period_ = 0.0;
    double offset_ = 0.0;
    int32_t rateIndex_ = 0;
};

}  // namespace qv::test
