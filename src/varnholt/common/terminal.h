#pragma once
// Whether a person watches the console of the current command.

namespace varnholt {

// True when standard output is a terminal.
bool is_output_to_terminal();
// True when standard output is a terminal and quiet is off.
bool is_console_interactive();

}  // namespace varnholt
