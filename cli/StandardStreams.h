// The program's standard descriptors and standard output, checked.
#pragma once

namespace standard_streams {

// A closed descriptor 0, 1 or 2 would be handed to the first socket the
// program makes, and the console text would go into a service connection:
// opens each closed one on /dev/null. False when that failed.
bool OpenMissing();

// A report that could not be written to standard output (console::Out())
// is no success: says why on stderr, once, and turns `status` into a
// failure. Usage errors keep their status.
int CheckOutput(int status);

}  // namespace standard_streams
