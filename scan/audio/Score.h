// How much a detection's clip sounds like the call: energy in the 4 to 5.5
// kHz band whose envelope beats at 55 to 80 Hz, standing out from the
// neighbouring bands. The detector fires on anything with some energy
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
    // 0 to 1: how far `modulation` rises above the quarter that plain noise
    // gives (0 at a quarter or less, 1 at all of it), times `band`. Calls
    // standing clear of the noise score near 1; voices, engines and other
    // animals that fire the detector near 0.
    double score = 0;
    // Band level during the loudest part over the band level of the clip's
    // quiet part, in dB; 0 for silence (at least 16-bit rounding noise is
    // assumed there, so a call in digital silence stays finite).
    double snrDb = 0;
    // Strongest rate of the band envelope between 15 and 250 Hz; 0 when the
    // envelope does not move at all.
    double modulationHz = 0;

    // What the score is made of, each 0 to 1, for whoever wants to see why
    // a clip scored as it did.
    // Share of the envelope's beating (15 to 250 Hz) that falls at the
    // call's rates (50 to 85 Hz).
    double modulation = 0;
    // How much the band stands out from 2 to 3.5 kHz and 6 to 8 kHz:
    // 0 when it is no louder per Hz than they are (hiss, sibilants,
    // broadband engines), towards 1 when it holds all the energy.
    double band = 0;
    // Depth of the beating at the call's rates: 1 for full depth (the
    // envelope falling to nothing each beat), less for shallow ripple or
    // noise filling in. Not part of the score.
    double depth = 0;
};

// Sample rate the score is made for: the detector's clips are 22050 Hz.
inline constexpr int kScoreRate = 22050;

// samples: the clip at 22050 Hz, full scale 1.0 (or 16-bit). Any length,
// including 0; non-finite samples count as silence.
ClipScore ScoreClip(const float* samples, size_t n);
ClipScore ScoreClip(const int16_t* samples, size_t n);

}  // namespace qv::scan
