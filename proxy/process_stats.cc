/*
 * Turns the kernel's /proc text into process figures. ReadProcessStats loads both stat files,
 * passes them with the system's tick rate and page size to ParseProcStat, then adds the descriptor
 * count and limit. The first error ends the read, and fields filled before it stay set.
 */
#include "proxy/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "proxy/read_file.h"

namespace quovel::proxy {
namespace {

bool parseU64(std::string_view s, uint64_t* out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole text must be consumed: "12x" stops at the x and is rejected, as is an empty field.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Splits at spaces.
std::vector<std::string_view> fields(std::string_view s) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> v;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\n') ++j;
    if (j > i) v.push_back(s.substr(i, j - i));
    i = j;
  }
  return v;
}

Err countOpenFds(uint64_t* out) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) {
    // Saved at once, since building the message may change errno.
    int e = errno;
    return Err::Sys(e, "open /proc/self/fd: " + ErrnoText(e));
  }
  uint64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and ".."; the other entries are one per descriptor.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  // Less the descriptor that reads the directory.
  *out = n > 0 ? n - 1 : 0;
  return {};
}

}  // namespace

Err ParseProcStat(std::string_view stat, std::string_view procStat, long ticksPerSecond,
                  long pageSize, ProcessStats* out) {
  // "PID (COMM) STATE PPID ...": the command name may hold spaces and
  // parentheses, so the fields are counted from the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return Err::New("/proc/self/stat: no command name");
  std::vector<std::string_view> f = fields(stat.substr(close + 1));
  // f[0] is field 3 (state); utime is field 14, stime 15, starttime 22,
  // vsize 23, rss 24.
  auto at = [&](int field) { return f[static_cast<size_t>(field - 3)]; };
  uint64_t utime, stime, start, vsize, rss;
  // The size is tested first because at() does not check bounds: at(24) reads f[21], which takes
  // 22 fields.
  if (f.size() < 22 || !parseU64(at(14), &utime) || !parseU64(at(15), &stime) ||
      !parseU64(at(22), &start) || !parseU64(at(23), &vsize) || !parseU64(at(24), &rss)) {
    return Err::New("/proc/self/stat: unexpected format");
  }
  uint64_t btime = 0;
  bool haveBtime = false;
  for (size_t pos = 0; pos < procStat.size();) {
    size_t eol = procStat.find('\n', pos);
    if (eol == std::string_view::npos) eol = procStat.size();
    std::string_view line = procStat.substr(pos, eol - pos);
    // rfind with position 0 matches only at the start of the line; 6 is the length of "btime ".
    if (line.rfind("btime ", 0) == 0) haveBtime = parseU64(line.substr(6), &btime);
    pos = eol + 1;
  }
  if (!haveBtime) return Err::New("/proc/stat: no boot time");
  double tps = static_cast<double>(ticksPerSecond);
  // CPU times are in clock ticks: 250 user and 50 system ticks at 100 per second give 3.0 seconds.
  out->cpuSeconds = static_cast<double>(utime + stime) / tps;
  out->virtualBytes = vsize;
  // The kernel gives rss in pages, unlike vsize, which is already in bytes.
  out->residentBytes = rss * static_cast<uint64_t>(pageSize);
  // starttime counts ticks since boot: 12345 ticks at 100 per second add 123.45 seconds to btime.
  out->startTimeSeconds = static_cast<double>(btime) + static_cast<double>(start) / tps;
  return {};
}

Err ReadProcessStats(ProcessStats* out) {
  std::string stat, procStat;
  if (Err e = ReadFile("/proc/self/stat", &stat)) return e;
  if (Err e = ReadFile("/proc/stat", &procStat)) return e;
  if (Err e = ParseProcStat(stat, procStat, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE), out)) {
    return e;
  }
  if (Err e = countOpenFds(&out->openFds)) return e;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    int e = errno;
    return Err::Sys(e, "getrlimit: " + ErrnoText(e));
  }
  // With no limit set this is RLIM_INFINITY, which shows as a huge number.
  out->maxFds = rl.rlim_cur;
  return {};
}

}  // namespace quovel::proxy
