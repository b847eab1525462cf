// Drives the detector model the way the executive does, without the
// executive: builds it, starts it, and runs base steps with the rate flags of
// the model's schedule (rate 0 every step, rate 1 every third, rate 2 every
// 9690th, all due at step 0). Also a scratch working directory holding the
// recording and the clip directory the model expects.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "block/NonFinite.h"
#include "model/DetectorModel.h"
#include "platform/RoundedMath.h"
#include "tests/support/WaveFiles.h"

namespace qv::test {

inline constexpr double kSampleRate = 22050.0;
inline constexpr double kToDouble16 = 3.0517578125e-05;  // 16-bit sample to double

class ModelDriver {
public:
    ModelDriver() {
        InitNonFinite();
        root = RegisterModel();
        InitModelSizes();
        InitModelSampleTimes();
        root->modelInfo->majorStep = 1;
        for (int k = 0; k < kRateCount; ++k) root->rateIndex[k] = k;
        SetHits(0);
    }
    ~ModelDriver() {
        if (started_) ModelTerminate();
    }
    ModelDriver(const ModelDriver&) = delete;
    ModelDriver& operator=(const ModelDriver&) = delete;

    void Start() {
        ModelStart();
        started_ = true;
    }

    // The flags of base step `step`.
    void SetHits(int64_t step) {
        int32_t* hit = root->modelInfo->sampleHit;
        hit[kFrameRate] = 1;
        hit[kStopFileRate] = step % 3 == 0 ? 1 : 0;
        hit[kHourlyRate] = step % 9690 == 0 ? 1 : 0;
    }

    void Outputs() {
        SetHits(step_);
        ModelOutputs(0);
    }
    void Update() {
        ModelUpdate(0);
        ++step_;
    }
    void Step() {
        Outputs();
        Update();
    }

    int64_t StepIndex() const { return step_; }
    const char* Error() const { return root->errorStatus; }

    ModelRecord* root = nullptr;

private:
    int64_t step_ = 0;
    bool started_ = false;
};

// 16-bit samples of a tone of the given frequency and amplitude (in units of
// full scale).
inline std::vector<int16_t> Tone(double hz, double amplitude, int64_t count) {
    std::vector<int16_t> s(static_cast<size_t>(count));
    for (int64_t n = 0; n < count; ++n) {
        s[static_cast<size_t>(n)] = static_cast<int16_t>(
            std::lround(32767.0 * amplitude * rounded::Sin(2.0 * 3.141592653589793 * hz * n / kSampleRate)));
    }
    return s;
}

// Reproducible white noise of 16-bit samples.
inline std::vector<int16_t> Noise(int64_t count, uint32_t seed, int amplitude = 20000) {
    std::vector<int16_t> s(static_cast<size_t>(count));
    uint32_t x = seed;
    for (auto& v : s) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<int16_t>(static_cast<int32_t>(x >> 16) % (2 * amplitude + 1) - amplitude);
    }
    return s;
}

// A working directory with "My Recordings/Soundfile.wav" holding `samples`
// and an empty "temp/Calls".
class ModelScratch {
public:
    explicit ModelScratch(const std::vector<int16_t>& samples) {
        WriteFile(cwd_.Dir() / "My Recordings" / "Soundfile.wav", Wave16(samples));
        std::filesystem::create_directories(cwd_.Dir() / "temp" / "Calls");
    }
    const std::filesystem::path& Dir() const { return cwd_.Dir(); }

private:
    ScratchCwd cwd_;
};

}  // namespace qv::test
