// The steps of the signal chain that the model code computes between the
// block calls, grouped as the model step orders them. Each group also calls
// the blocks that belong to it. Exposed so that a group can be driven on its
// own with signals written straight into the store.
#pragma once

#include <cmath>

#include "block/BlockRecord.h"

namespace qv::chain {

// Logic values of the inline blocks.
inline double Flag(bool b) { return b ? 1.0 : 0.0; }
// A logic operand is true when unequal to 0.0; a NaN counts as zero. Both
// tests always run (no branch), so loops over frames vectorise.
inline bool Active(double v) { return (v != 0.0) & (v == v); }

// Rate k is due in this step.
bool RateDue(int k);

// Bin-wise complex product of spectrum x with response h, both laid out as
// the real parts of all bins followed by the imaginary parts.
void SpectrumProduct(const double* x, const double* h, double* out, int bins);

// Band-pass detector and hourly level.
void BandPassOutputs(int task);         // #3, #4, product, #5, bandPower
void ShortTermEnergyOutputs(int task);  // #6, #7 (and #10 with it), shortTermEnergy
// True once after ShortTermEnergyOutputs has computed the envelope's
// Integrate (#10) of this step, which RecognizerOutputs then leaves alone.
bool TakeEnvelopeDone();
// Drops what ShortTermEnergyOutputs computed ahead for later steps of the
// chain (the envelope above, the frame energy sum); for a new start.
void ForgetFusedResults();
void FrameEnergySum();
void DetectorUpdate(int task);          // #3, #6, #7
void LevelBufferStart();
void LevelBufferRead();
void LevelBufferWrite();
void HourlyLevel();

// Peak detector and call pulse.
void PeakDetectorFirstHalf(int task);   // #8, pastEnergy, dropFlag, #9, holdOff, flipFlopReset, riseFlag
void PeakDetectorSecondHalf(int task);  // flipFlopSet, #70, #71, extendedPulse
void PeakDetectorFirstUpdate(int task);   // #8, #9
void PeakDetectorSecondUpdate(int task);  // #70, #71

// Dicksissel Recognizer.
void RecognizerStartTail(int band);
void RecognizerOutputs(int task);
void RecognizerUpdate(int task);  // narrow tail, #10, branch FIFOs, #64, wide tail, #68

// Overload Check Valve and clip feed.
void ClockOutputs(int task);  // overload window, #1, clockSeconds
void ClockUpdate(int task);   // #1
void ValveOutputs(int task);  // #72, triggerEdge, #73, elapsed time, valveOpen, clipGate
void ValveUpdate(int task);   // #72; counts held calls for a host that asks
void ResetHeldCallCount();
void ClipFeedOutputs(int task);  // #74, #75, #76, #77
// Clip & Save always reads the gate rows from the newest old one on; it
// reads the rest of the gate window (FIFO #76) only when one of those rows is
// set, and the audio window (FIFO #75) only when a run of them ends (a clip
// is written). ClipFeedOutputs leaves a window unwritten in other steps.
// On, every step writes both windows whole, as a check of the whole store
// after each step needs. Off by default.
void SetClipWindowsAlwaysWritten(bool on);
void ClipFeedUpdate(int task);   // #74, #75, #76, #77

// After a step's update: the recording has been delivered whole and, with
// silence from here on, no clip can be written, no held call counted and no
// pulse start again.
bool SettledInSilence();
// An hourly level line is still due before the final time (always, when the
// run has none).
bool LevelLineAhead();

}  // namespace qv::chain
