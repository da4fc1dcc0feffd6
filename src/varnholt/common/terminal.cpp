/*
 * Tells whether standard output is a terminal, and whether the quiet option is off too.
 */
#include "varnholt/common/terminal.h"

#include <unistd.h>

#include "varnholt/common/command_context.h"

namespace varnholt {

bool is_output_to_terminal() { return isatty(STDOUT_FILENO) == 1; }

bool is_console_interactive() { return is_output_to_terminal() && !root_options().quiet; }

}  // namespace varnholt
