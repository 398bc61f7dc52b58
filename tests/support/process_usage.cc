#include "tests/support/process_usage.h"

#include <dirent.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_io.h"

namespace quovel::test {

namespace {

// The entries of a directory, or -1 when it cannot be read.
int countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

}  // namespace

ProcessUsage UsageOf(pid_t pid) {
  ProcessUsage u;
  const std::string dir = "/proc/" + std::to_string(pid);
  u.fds = countEntries(dir + "/fd");
  std::istringstream status(ReadFile(dir + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stoi(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) u.rssKB = std::stol(line.substr(6));
  }
  std::string st = ReadFile(dir + "/stat");
  size_t rp = st.rfind(')');
  if (rp != std::string::npos) {
    std::istringstream rest(st.substr(rp + 2));
    std::vector<std::string> f;
    for (std::string x; rest >> x;) f.push_back(x);
    // Fields 14 and 15 of stat are the 12th and 13th after the comm.
    if (f.size() > 13) {
      u.cpuSec = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return u;
}

int CountOpenFds() {
  int n = countEntries("/proc/self/fd");
  return n < 0 ? -1 : n - 1;  // the directory's own descriptor
}

}  // namespace quovel::test
