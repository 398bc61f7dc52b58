/*
 * Samples resource figures of a process from its /proc files, and has no state between calls, so a
 * caller measures a period by subtracting two readings. Small helpers count or list directory
 * entries and pick a number from a labelled line. The public functions build on them, with
 * ThreadStats also feeding ContextSwitches and UsageOf combining several readings.
 */
#include "tests/support/process_usage.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_io.h"

namespace quovel::test {

namespace {

std::string procDir(pid_t pid) { return "/proc/" + std::to_string(pid); }

// The entries of a directory, or -1 when it cannot be read.
int countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// The names in a directory (no dot entries); false when it cannot be read.
bool listDir(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') names->push_back(e->d_name);
  }
  ::closedir(d);
  return true;
}

// The number after `key` on the first line of `text` that starts with it.
bool fieldOf(const std::string& text, const std::string& key, long long* v) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The key must start the line. atoll then skips blanks and stops at the unit, so "VmRSS:
    // 1234 kB" gives 1234. Without a match *v stays untouched, which callers use to keep their
    // defaults.
    if (line.rfind(key, 0) == 0) {
      *v = std::atoll(line.c_str() + key.size());
      return true;
    }
  }
  return false;
}

}  // namespace

int OpenFds(pid_t pid) { return countEntries(procDir(pid) + "/fd"); }

int ThreadCount(pid_t pid) {
  long long v;
  return fieldOf(ReadFile(procDir(pid) + "/status"), "Threads:", &v) ? static_cast<int>(v) : -1;
}

double CpuSeconds(pid_t pid) {
  std::string st = ReadFile(procDir(pid) + "/stat");
  // Splitting starts after the last ')', because a command name with spaces would shift the
  // fields.
  size_t rp = st.rfind(')');
  if (rp == std::string::npos || rp + 2 >= st.size()) return -1;
  std::istringstream rest(st.substr(rp + 2));
  std::vector<std::string> f;
  for (std::string x; f.size() < 13 && rest >> x;) f.push_back(x);
  // Fields 14 and 15 of stat (utime, stime) are the 12th and 13th after the
  // command.
  if (f.size() < 13) return -1;
  // f[0] is field 3, the state, so field 14 is f[11]. With 100 ticks per second, utime 250 and
  // stime 50 give 3.0 s.
  return static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool Memory(pid_t pid, long* rssKb, long* pssKb) {
  std::string s = ReadFile(procDir(pid) + "/smaps_rollup");
  // Starting at -1 marks a missing line in the outputs; the result depends on Rss alone.
  long long rss = -1, pss = -1;
  fieldOf(s, "Rss:", &rss);
  fieldOf(s, "Pss:", &pss);
  *rssKb = static_cast<long>(rss);
  *pssKb = static_cast<long>(pss);
  return rss >= 0;
}

std::map<std::string, ThreadStat> ThreadStats(pid_t pid) {
  std::map<std::string, ThreadStat> out;
  const std::string dir = procDir(pid) + "/task";
  std::vector<std::string> tids;
  listDir(dir, &tids);
  for (const std::string& tid : tids) {
    const std::string t = dir + "/" + tid;
    std::string comm = ReadFile(t + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // Threads of the same name share one entry, so their run times and switches add up and count
    // tells how many there were.
    ThreadStat& s = out[comm];
    ++s.count;
    // The first number in schedstat is the time spent on a CPU, and atoll stops at the blank after
    // it.
    s.runNs += std::atoll(ReadFile(t + "/schedstat").c_str());
    std::istringstream status(ReadFile(t + "/status"));
    for (std::string line; std::getline(status, line);) {
      size_t colon = line.find(':');
      // Matches both voluntary_ctxt_switches and nonvoluntary_ctxt_switches. The colon is part of
      // the search text, so `colon` is valid here.
      if (line.find("ctxt_switches:") != std::string::npos) s.switches += std::atoll(line.c_str() + colon + 1);
    }
  }
  return out;
}

long long ContextSwitches(pid_t pid) {
  std::map<std::string, ThreadStat> threads = ThreadStats(pid);
  // No threads means that the process could not be read, which is kept apart from a total of 0.
  if (threads.empty()) return -1;
  long long total = 0;
  for (const auto& [name, t] : threads) total += t.switches;
  return total;
}

// Collects the inodes of the sockets behind the process's descriptors, then adds up the drops of
// the table rows with these inodes. The filter is needed because the tables cover the whole
// network namespace, not one process.
long long UdpDrops(pid_t pid) {
  const std::string dir = procDir(pid) + "/fd";
  std::vector<std::string> fds;
  if (!listDir(dir, &fds)) return -1;
  std::vector<unsigned long> inodes;
  char link[256];
  for (const std::string& fd : fds) {
    // readlink does not terminate the string, so one byte is kept free for the zero added below.
    ssize_t n = ::readlink((dir + "/" + fd).c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = 0;
    unsigned long ino;
    if (std::sscanf(link, "socket:[%lu]", &ino) == 1) inodes.push_back(ino);
  }
  // Sorted for the binary search below. An inode held through two descriptors appears twice here,
  // yet its row is counted once.
  std::sort(inodes.begin(), inodes.end());
  long long drops = 0;
  for (const char* table : {"udp", "udp6"}) {
    std::istringstream in(ReadFile(procDir(pid) + "/net/" + table));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
      std::istringstream ls(line);
      // Split at blanks, tx:rx and tr:when are one field each, which puts the inode at index 9 and
      // drops at 12.
      std::string f[13];
      for (auto& x : f) ls >> x;
      unsigned long ino = std::strtoul(f[9].c_str(), nullptr, 10);
      if (std::binary_search(inodes.begin(), inodes.end(), ino)) drops += std::atoll(f[12].c_str());
    }
  }
  return drops;
}

long NofileLimit(pid_t pid) {
  long long soft;
  // The soft limit is the first number after the key: "Max open files 1024 4096 files" gives 1024.
  return fieldOf(ReadFile(procDir(pid) + "/limits"), "Max open files", &soft) ? static_cast<long>(soft) : -1;
}

ProcessUsage UsageOf(pid_t pid) {
  ProcessUsage u;
  u.fds = OpenFds(pid);
  const std::string status = ReadFile(procDir(pid) + "/status");
  long long v;
  if (fieldOf(status, "Threads:", &v)) u.threads = static_cast<int>(v);
  if (fieldOf(status, "VmRSS:", &v)) u.rssKB = static_cast<long>(v);
  double cpu = CpuSeconds(pid);
  // A failed reading leaves cpuSec at 0, not -1.
  if (cpu >= 0) u.cpuSec = cpu;
  return u;
}

int CountOpenFds() {
  int n = countEntries("/proc/self/fd");
  return n < 0 ? -1 : n - 1;  // the directory's own descriptor
}

}  // namespace quovel::test
