/*
 * Pure arithmetic between kernel attribute values and wire units, with no file access.
 */
#include "Conversions.h"

#include <cmath>

namespace board {

double IioValue(double raw, double offset, double scale) { return (raw + offset) * scale; }

double MillivoltsToVolts(double millivolts) { return millivolts / 1000.0; }

double MicrovoltsToVolts(double microvolts) { return microvolts / 1000000.0; }

std::uint16_t WireVoltage(double volts, double multiplier, unsigned unitsPerVolt) {
    const double units = std::round(volts * multiplier * unitsPerVolt);
    // The negated comparison is also true for NaN, so NaN and negative values both give 0. For
    // example, 12.44 V × 1 × 10 rounds to 124.
    if (!(units > 0)) return 0;  // negative, or not a number at all
    // Anything at or above 65535 units is held at 65535.
    if (units >= 65535.0) return 65535;
    return static_cast<std::uint16_t>(units);
}

long BrightnessForLevel(unsigned level, long maxBrightness) {
    const long long scaled = static_cast<long long>(level) * maxBrightness;
    // Rounds halves up in integer arithmetic. With max 255, level 5 gives (1275 + 5) / 10 = 128
    // and level 3 gives (765 + 5) / 10 = 77.
    return static_cast<long>((scaled + kMaxBrightnessLevel / 2) / kMaxBrightnessLevel);
}

double MagnitudeInG(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z) / kStandardGravity; }

bool AtRest(double magnitudeG, double toleranceG) { return std::fabs(magnitudeG - 1.0) <= toleranceG; }

bool Upright(double upComponentG, double toleranceG) { return AtRest(upComponentG, toleranceG); }

}  // namespace board
