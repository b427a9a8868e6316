// boardhal --probe: what the board's kernel offers (LEDs, backlights, IIO
// devices with their voltage channels and accelerometers, hwmon inputs,
// power supplies, input devices with their keys and stable paths), as
// comments, then a board file made from it. The whole output is a valid board file, so that
// a board maintainer starts from `boardhal --probe > board.toml`.
#pragma once

#include <string>
#include <vector>

#include "Sysfs.h"

namespace board {

std::string Probe(const Sysfs& sysfs);

// The key codes in an input device's capabilities/key bitmap: hexadecimal
// words, the most significant first, each `bitsPerWord` bits wide.
std::vector<unsigned> KeyCodesFromBitmap(const std::string& bitmap, unsigned bitsPerWord);

}  // namespace board
