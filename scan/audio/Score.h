// How much a detection's clip sounds like the call: energy in the 4 to 5.5
// kHz band whose envelope beats as a train of pulses at 55 to 80 a second,
// standing out from the neighbouring bands, and not going on around it. The detector fires on anything with some energy
// beating near those rates; the score lets a user set a threshold that drops
// voices, engines and other animals.
//
// Pure and deterministic: the same clip gives the same bits on every build
// and system (no library transcendentals in the per-clip path; dB figures
// through qv::rounded::Log10).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::scan {

struct ClipScore {
    // 0 to 1: beat x band x (1 - persistence). Calls standing clear of the
    // noise score near 1; voices, engines, insects and other animals that
    // fire the detector near 0.
    double score = 0;
    // Band level during the loudest part over the band level of the clip's
    // quiet part, in dB; 0 for silence (at least 16-bit rounding noise is
    // assumed there, so a call in digital silence stays finite).
    double snrDb = 0;
    // The call's pulse rate: the fundamental (50 to 85 Hz) of the series
    // of beating rates `beat` found, when beat is at least a half; else
    // the strongest rate of the band envelope between 30 and 250 Hz; 0 when
    // the envelope does not move at all.
    double modulationHz = 0;

    // What the score is made of, each 0 to 1.
    // How far the share of the envelope's beating (30 to 250 Hz) that falls
    // on a series f0, 2 f0, 3 f0... (f0 50 to 85 Hz, the best one) rises
    // above what plain noise gives: a pulse train of any pulse width, with
    // jitter or an echo between its pulses, near 1; noise, voices near 0.
    double beat = 0;
    // How much the loudest part added in the band (4 to 5.5 kHz) stands out
    // from what it added in 2 to 3.5 kHz and 6 to 8 kHz, each band against
    // its own level in the clip's quiet part: 0 when the neighbours grew as
    // much per Hz (hiss, sibilants, broadband engines), 1 when only the band
    // did. A steady loud background in a neighbour does not count.
    double band = 0;
    // How much of the sound around the detection (ScoreContext) beats at
    // the same rate: 0 for a sound that stands alone or with one more like
    // it, 1 for two more bursts of it, a second or more of it, or half a
    // second of it going on from the detection (an insect's trill or
    // chirps, a machine). 0 when nothing around it is known.
    double persistence = 0;

    // For whoever wants to look closer; not part of the score.
    // The share behind `beat`, before what noise gives is taken off.
    double modulation = 0;
    // Depth of the beating at the series' rates: 1 for full depth (the
    // envelope falling to nothing each beat), less for shallow ripple or
    // noise filling in.
    double depth = 0;
};

// The recording around a clip: samples[clipAt] is the clip's first
// sample. A few seconds either side are enough; what is not at hand is
// simply left out (a clip alone is its own context).
struct ScoreContext {
    const int16_t* samples = nullptr;
    size_t n = 0;
    size_t clipAt = 0;
};

// Sample rate the score is made for: the detector's clips are 22050 Hz.
inline constexpr int kScoreRate = 22050;

// samples: the clip at 22050 Hz, full scale 1.0 (or 16-bit). Any length,
// including 0; non-finite samples count as silence.
ClipScore ScoreClip(const float* samples, size_t n);
ClipScore ScoreClip(const int16_t* samples, size_t n);
ClipScore ScoreClip(const int16_t* samples, size_t n, const ScoreContext& around);

}  // namespace qv::scan
