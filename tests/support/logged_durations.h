// Durations as quovel's log lines print them ("512.25ms", "1.5s", "3s"),
// read back for checks on the waits that the lines name.
#pragma once

#include <string>

namespace quovel::test {

// The duration in seconds; -1 when the text is not one.
double parseLoggedSeconds(const std::string& text);

// The wait that a "..., retrying in X..." line names, in seconds; -1 when
// the line names none.
double loggedWait(const std::string& line);

}  // namespace quovel::test
