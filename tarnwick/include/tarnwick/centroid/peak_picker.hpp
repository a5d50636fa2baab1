// Peak picking of profile spectra: one m/z and one intensity per peak.
//
// Two linear passes over the scan:
//   1. The noise level: the median of the scan's positive intensities (noise_level below). Zeros
//      are samples the instrument suppressed or never recorded, not measurements of the noise;
//      the peaks are a small share of the positive samples, so the median is the baseline's.
//   2. The peaks: a local maximum whose height is at least
//        max(signal_to_noise · noise, min_intensity)
//      is a peak. Its m/z is the vertex of the Gaussian through the apex and its two neighbours
//      (the parabola through the logarithms of the three intensities, on their own m/z, so that
//      the uneven spacing of a flight-time axis is taken into account), its intensity the
//      Gaussian's height at the vertex. The instrument's own centroids carry that height too: on
//      copper.D the median ratio of its centroids' intensities to the fitted apexes is 0.998, and
//      they lie above the largest profile sample beside them (by 0.6 to 0.9 %, the median of each
//      scan), so they are neither areas nor the sampled maxima.
// The noise histogram bins eight values at a time; the search tests eight samples at a time
// without a branch and lists the apexes, which are fitted afterwards (the fits do not depend on
// each other, so the processor overlaps them); the logarithms of whole counts below 4096 come
// from a table of the function's own results. About 1.3 ns a profile point on copper.D
// (bench/bench_picker.cpp).
//
// The cases that a plain "greater than both neighbours" would get wrong, each on purpose:
//   zero neighbour    a peak at the edge of a suppressed stretch ([0, 120, 60]) has no logarithm
//                     on one side: its vertex comes from the parabola through the three
//                     intensities themselves.
//   lone sample       a positive sample between two zeros is one ion's count, not a peak:
//                     dropped (Q-TOF peaks span several samples; copper.D holds some 6,000 of
//                     these a scan, nearly all of one or two counts).
//   flat top          equal samples at the apex (a saturated detector, or integer counts that
//                     tie) are one peak, at the middle of the flat run in m/z, with the run's
//                     height: the samples do not show the shape above them, so no curve is fitted.
//   first, last       a maximum at the first or last sample, or a flat run that reaches either,
//                     is not a peak: its apex may lie outside the scan.
//   shoulder          a peak on another's flank with no maximum of its own is not separated: it
//                     stays part of the larger peak. A shoulder with a maximum of its own (a dip
//                     between the two) is a peak of its own, fitted on its own three samples.
//   non-increasing    where the m/z of the neighbours do not rise through the apex (no real axis
//   m/z               does that) the apex sample is taken as it is.
//
// Deterministic and bit-stable: the noise is an exact count (no sampling, no order dependence),
// the fit uses the same operations in the same order for every peak (no contraction into fused
// multiply-add) and a logarithm and exponential of this project's own (portable_math.hpp), which
// give the same bits on every machine; the function keeps no state: any thread, the same bits,
// wherever the profile starts.
#pragma once

#include <span>

#include "tarnwick/raw/msprofile.hpp"

namespace tarnwick {

struct PickerOptions {
    // A local maximum is a peak when its height is at least signal_to_noise times the scan's
    // noise level. 5 suits Q-TOF profiles: copper.D's noise level is 2 counts, and its maxima of
    // 10 counts and more have the shape of a peak over four or five samples, while below that
    // the single ions' blips begin; on magenta.D and cyan.D it keeps about 2,000 peaks a scan.
    double signal_to_noise = 5.0;
    // And at least this intensity; 0 leaves the decision to the noise rule alone.
    double min_intensity = 0.0;
};

// The median of the positive intensities, rounded down to a sixteenth of an octave (four
// significant bits: exact for counts up to 32); 0 when no intensity is positive. Counted in a
// histogram over the floats' exponent and first four mantissa bits, so one pass, no sort.
float noise_level(std::span<const float> intensity) noexcept;

// The peaks of one profile spectrum, in the order of the input (ascending m/z on a real axis).
// mz and intensity have the same length (only the common length is read). Pure: safe to call
// from any thread.
raw::Peaks pick_peaks(std::span<const double> mz, std::span<const float> intensity,
                      const PickerOptions& options = {});

}  // namespace tarnwick
