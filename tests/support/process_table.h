// The system's process table as /proc shows it, for tests that check which
// processes a program started, left behind or ended.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quovel::test {

struct ProcInfo {
  pid_t pid = 0, ppid = 0, sid = 0;
  char state = '?';  // 'R', 'S', 'Z' (zombie)...
  std::string comm;  // the executable's name, at most 15 characters
};

// What /proc/PID/stat says of the process; false when it is gone.
bool ReadProcInfo(pid_t pid, ProcInfo* out);
// Every process.
std::vector<ProcInfo> AllProcesses();
// The process's arguments, the program name first; empty for a zombie.
std::vector<std::string> CommandLine(pid_t pid);

// Live processes (zombies excluded) whose command line contains every word.
std::vector<pid_t> ProcessesWith(const std::vector<std::string>& words);
// The process's session id, or -1.
pid_t SessionOf(pid_t pid);
// Whether the process exists and is not a zombie.
bool Running(pid_t pid);

// The processes descended from this one (zombies included).
std::vector<ProcInfo> Descendants();
// Live children of this process (orphans it adopted included) named `comm`.
std::vector<pid_t> ChildrenNamed(const std::string& comm);

}  // namespace quovel::test
