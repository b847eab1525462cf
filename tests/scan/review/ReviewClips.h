// Sound clips for the review page and spectrogram tests: a tone burst
// written as a wave file with libsndfile.
#pragma once

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

// seconds of a sine of hz (amplitude amp, 0 for silence) at rate, its
// level swinging at modHz when modHz > 0, as 16-bit PCM.
inline std::vector<double> Tone(double seconds, double hz, double amp, double rate = 22050, double modHz = 0) {
    const double twoPi = 8.0 * std::atan(1.0);
    std::vector<double> v(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < v.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double env = modHz > 0 ? 0.5 + 0.5 * std::sin(twoPi * modHz * t) : 1.0;
        v[i] = amp * env * std::sin(twoPi * hz * t);
    }
    return v;
}

// Writes interleaved samples; false when the file cannot be written.
inline bool WriteClip(const std::string& path, const std::vector<double>& samples, int rate = 22050,
                      int channels = 1) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return false;
    const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
    const bool ok = sf_writef_double(f, samples.data(), frames) == frames;
    return sf_close(f) == 0 && ok;
}

}  // namespace qv::test
