// Starting a program in the background in a test with its output going to
// files (a log the test reads while it runs, or after it ended).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quovel::test {

enum class FileMode { kTruncate, kAppend };

// Starts argv (argv[0] looked up on PATH) with standard input on /dev/null,
// standard output in the file `out` and standard error in `err` (empty or
// equal to `out`: the same file), made when missing and emptied first or
// added to as `mode` says, in the working directory `dir` (empty: this
// process's). The pid, or -1 when it could not be started.
pid_t SpawnToFiles(const std::vector<std::string>& argv, const std::string& out,
                   const std::string& err = "", FileMode mode = FileMode::kTruncate,
                   const std::string& dir = "");

}  // namespace quovel::test
