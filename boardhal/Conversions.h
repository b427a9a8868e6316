// The arithmetic between what the kernel's attributes say and what the
// wire carries, kept apart from any file access so that it is checked on
// its own.
#pragma once

#include <cstdint>

namespace board {

// What the wire counts in: the car voltage in tenths of a volt, the coin
// cell's in hundredths.
constexpr unsigned kCarUnitsPerVolt = 10;
constexpr unsigned kCoinUnitsPerVolt = 100;
// Standard gravity: the accelerometer at rest reads this much.
constexpr double kStandardGravity = 9.80665;  // m/s²
// Brightness levels on the wire run from 0 (off) to this (full).
constexpr unsigned kMaxBrightnessLevel = 10;

// IIO's rule for a processed value: (raw + offset) × scale, in millivolts
// for a voltage channel, m/s² for an accelerometer axis.
double IioValue(double raw, double offset, double scale);
double MillivoltsToVolts(double millivolts);
double MicrovoltsToVolts(double microvolts);

// Volts at the board's input (the converter's reading times the divider
// ratio in front of it) in the wire's units: rounded to the nearest unit,
// halves away from zero, and held to 0..65535.
std::uint16_t WireVoltage(double volts, double multiplier, unsigned unitsPerVolt);

// The raw brightness for a wire level: round(level × max / 10), halves up.
long BrightnessForLevel(unsigned level, long maxBrightness);

// The accelerometer's reading as a multiple of standard gravity.
double MagnitudeInG(double x, double y, double z);
// At rest, the reading is 1 g give or take the tolerance.
bool AtRest(double magnitudeG, double toleranceG);
// Upright, the axis that points up reads 1 g give or take the tolerance;
// tilted, it reads less (cos of the tilt), upside down -1 g.
bool Upright(double upComponentG, double toleranceG);

}  // namespace board
