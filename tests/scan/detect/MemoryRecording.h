// A recording made in memory, and the detector's stream of it, for tests
// that run the detector without files of their own.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "model/DetectorFacts.h"
#include "platform/HostHooks.h"
#include "scan/audio/Decode.h"

namespace qv::test {

// A recording in memory: white noise (RMS 0.01) with a call at each of the
// given times, as gen_recording makes them: a 4750 Hz carrier beating at
// 67.5 Hz to full depth, under 10 ms raised-cosine ramps, peak 0.5.
inline std::vector<int16_t> Recording(double seconds, const std::vector<double>& calls, double callSeconds = 0.25) {
    const double pi = 3.14159265358979323846;
    std::vector<double> x(static_cast<size_t>(seconds * facts::kSampleRate));
    uint64_t state = 3;
    for (double& v : x) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        v = 0.01 * std::sqrt(3.0) * (static_cast<double>(state >> 11) * 0x1p-52 - 1.0);
    }
    for (double start : calls) {
        const size_t first = static_cast<size_t>(start * facts::kSampleRate);
        const size_t n = static_cast<size_t>(callSeconds * facts::kSampleRate);
        for (size_t i = 0; i < n && first + i < x.size(); ++i) {
            const double t = static_cast<double>(i) / facts::kSampleRate;
            const double ramp = std::min({1.0, t / 0.01, (callSeconds - t) / 0.01});
            const double envelope = 0.5 - 0.5 * std::cos(pi * ramp);
            const double beat = 0.5 - 0.5 * std::cos(2 * pi * 67.5 * t);
            x[first + i] += 0.5 * envelope * beat * std::sin(2 * pi * 4750 * t);
        }
    }
    std::vector<int16_t> s(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        s[i] = static_cast<int16_t>(std::lround(std::clamp(x[i], -1.0, 0.99) * 32767));
    }
    return s;
}

// The recording as the detector's stream: a wave header, then the samples.
// A read that reaches failAt fails.
class MemoryStream : public host::ByteSource {
public:
    explicit MemoryStream(const std::vector<int16_t>& samples, uint64_t failAt = UINT64_MAX) : failAt_(failAt) {
        bytes_.resize(scan::kWaveHeaderSize);
        scan::MakeWaveHeader(static_cast<int64_t>(samples.size()), bytes_.data());
        for (int16_t s : samples) {
            bytes_.push_back(static_cast<unsigned char>(static_cast<uint16_t>(s)));
            bytes_.push_back(static_cast<unsigned char>(static_cast<uint16_t>(s) >> 8));
        }
    }
    uint64_t Size() const override { return bytes_.size(); }
    long long ReadAt(uint64_t pos, void* buf, size_t n) override {
        if (pos >= bytes_.size()) return 0;
        n = static_cast<size_t>(std::min<uint64_t>(n, bytes_.size() - pos));
        if (pos + n >= failAt_) return -1;
        std::memcpy(buf, bytes_.data() + pos, n);
        return static_cast<long long>(n);
    }

private:
    std::vector<unsigned char> bytes_;
    uint64_t failAt_;
};

}  // namespace qv::test
