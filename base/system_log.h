// Lines for the system log (syslog): what an operator must still be able to
// find once a program has let go of its standard streams, as quovel does
// when mosh-server has detached.
#pragma once

#include <string_view>

namespace quovel::log {

// Sends `msg` to the system log as a notice of the user facility, under
// `ident` (a string that lives as long as the process) and the process id.
// Does nothing visible when no log daemon listens.
void ToSystemLog(const char* ident, std::string_view msg);

}  // namespace quovel::log
