#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltro::model {

// The tempo range a take may have; the settings dialog and veltro-rec clamp to it.
inline constexpr double MinBPM = 20;
inline constexpr double MaxBPM = 400;

// bpm limited to MinBPM..MaxBPM; infinities included.
double clampBPM(double bpm);

// The whole text as a number: optional sign, decimal digits with an optional
// fraction after a point ("5.", ".5"), an optional exponent (e or E, optional
// sign, digits), or "inf"/"infinity" in any letter case with an optional sign.
// No trimming, no comma, no hexadecimal; NaN is rejected. Magnitudes beyond
// the double range read as the infinity of their sign, tiny ones as zero.
std::optional<double> parseBPM(std::string_view text);
// The same, with decimalSeparator (',' in French and Spanish, say) accepted
// in place of the point as well; the point is always accepted.
std::optional<double> parseBPM(std::string_view text, char decimalSeparator);

// The shortest plain decimal text that reads back as exactly bpm, never with
// an exponent: 120, 92.5, 0.1.
std::string formatBPM(double bpm);

}  // namespace veltro::model
