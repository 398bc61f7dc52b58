/*
 * Starts, watches and ends the processes of a benchmark, reads their resource use from /proc, and
 * opens loopback UDP sockets. Spawn enters a new pid in a fixed table of atomics, WaitGone removes
 * it once the process is gone, and KillAll ends what the table still holds. The /proc readers
 * parse text from ReadFile, which is empty for a process that has gone; CpuSeconds, Memory,
 * Threads and ParentOf turn that into a failure value.
 */
#include "bench/bench_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace bench {

// This clock does not jump when the system time is set, so the difference of two readings is a
// duration; one reading alone is not a time of day.
int64_t MonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Progress(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fprintf(stderr, "[bench] ");
  std::vfprintf(stderr, fmt, ap);
  std::fprintf(stderr, "\n");
  va_end(ap);
}

// argv must hold at least the program. The child's environment is this process's own, minus the
// variables that extraEnv names, followed by extraEnv.
pid_t Spawn(const std::vector<std::string>& argv, int outFd, int errFd,
            const std::vector<std::string>& extraEnv, std::string* err, bool newSession) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    bool replaced = false;
    for (const auto& x : extraEnv) {
      auto eq = x.find('=');
      // Comparing through the '=' lets FOO=1 replace FOO=old while FOOBAR=x stays.
      if (s.compare(0, eq + 1, x, 0, eq + 1) == 0) replaced = true;
    }
    if (!replaced) env.push_back(s);
  }
  for (const auto& x : extraEnv) env.push_back(x);

  // These arrays point into the strings of argv and env, so neither may change before posix_spawn
  // returns. Both end with the null pointer it requires.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  // Look the program up on the PATH of the child's environment.
  std::string prog = argv[0];
  // posix_spawnp would search this process's PATH, so the child's is walked by hand. An empty
  // entry means the current directory. When no entry has the program, the bare name stays and
  // posix_spawn takes it relative to the current directory.
  if (prog.find('/') == std::string::npos) {
    std::string path = "/usr/bin:/bin";
    for (const auto& e : env)
      if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
      std::string cand = (dir.empty() ? "." : dir) + "/" + prog;
      if (access(cand.c_str(), X_OK) == 0) {
        prog = cand;
        break;
      }
    }
  }
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  if (newSession) posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &at, args.data(), envp.data());
  posix_spawnattr_destroy(&at);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    if (err) *err = argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  Track(pid);
  return pid;
}

namespace {
constexpr int kMaxTracked = 256;
// 0 marks a free slot. The slots are atomic because KillAll may walk them from a signal handler
// that interrupts Track or Untrack.
std::atomic<pid_t> tracked[kMaxTracked];

// Does not block. waitpid answers for a child; ECHILD means it is not ours or was reaped before,
// and then signal 0 probes whether the pid still exists. Asking again after a child was reaped
// therefore still gives true, which KillAll's repeated rounds rely on.
bool Reaped(pid_t pid) {
  int st;
  pid_t r = waitpid(pid, &st, WNOHANG);
  if (r == pid) return true;
  if (r < 0 && errno == ECHILD) return kill(pid, 0) != 0 && errno == ESRCH;
  return false;
}
}  // namespace

void Track(pid_t pid) {
  if (pid <= 0) return;
  for (auto& t : tracked) {
    pid_t zero = 0;
    if (t.compare_exchange_strong(zero, pid)) return;
  }
}

// Goes through the whole table, so a pid that was tracked twice leaves both slots.
void Untrack(pid_t pid) {
  for (auto& t : tracked) {
    pid_t p = pid;
    t.compare_exchange_strong(p, 0);
  }
}

void KillAll() {
  for (auto& t : tracked) {
    pid_t p = t.load();
    if (p > 0) kill(p, SIGTERM);
  }
  // Up to 30 rounds of 20 ms, so about 600 ms of grace after SIGTERM before SIGKILL.
  for (int i = 0; i < 30; ++i) {
    bool any = false;
    for (auto& t : tracked) {
      pid_t p = t.load();
      if (p > 0 && !Reaped(p)) any = true;
    }
    if (!any) return;
    usleep(20000);
  }
  for (auto& t : tracked) {
    pid_t p = t.load();
    if (p > 0) kill(p, SIGKILL);
  }
  for (auto& t : tracked) {
    pid_t p = t.load();
    if (p > 0) waitpid(p, nullptr, WNOHANG);
  }
}

// Polls every 5 ms. On a timeout the pid stays in the table, so KillAll can still end it.
bool WaitGone(pid_t pid, int timeoutMs) {
  if (pid <= 0) return true;
  int64_t end = MonoNs() + int64_t(timeoutMs) * 1000000;
  while (MonoNs() < end) {
    if (Reaped(pid)) {
      Untrack(pid);
      return true;
    }
    usleep(5000);
  }
  return false;
}

bool Stop(pid_t pid, int timeoutMs) {
  if (pid <= 0) return true;
  kill(pid, SIGTERM);
  if (WaitGone(pid, timeoutMs)) return true;
  // The result stays false even when SIGKILL works, since it tells whether SIGTERM was enough.
  kill(pid, SIGKILL);
  WaitGone(pid, 2000);
  return false;
}

// Reads to end of file instead of asking for the size, which /proc reports as 0. A file that
// cannot be opened gives "".
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return bool(f);
}

double CpuSeconds(pid_t pid) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto rp = s.rfind(')');
  if (rp == std::string::npos) return -1;
  // The command sits in parentheses and may itself hold spaces or ')', so counting starts after
  // the last one: "42 (a b) S 1" leaves "S 1", whose first word is field 3.
  std::stringstream ss(s.substr(rp + 2));
  std::string field;
  // Fields after the command: 3 state, 4 ppid, ... 14 utime, 15 stime.
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && ss >> field; ++i) {
    if (i == 14) ut = std::stoull(field);
    if (i == 15) st = std::stoull(field);
  }
  // The fields count clock ticks: at 100 per second, 250 user and 50 system ticks give 3.0.
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// Sums over the threads listed at this moment. A thread that ends takes its count along, so a
// later total can be lower than an earlier one.
long long ContextSwitches(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  long long total = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::stringstream ss(ReadFile(dir + "/" + e->d_name + "/status"));
    std::string line;
    while (std::getline(ss, line))
      if (line.find("ctxt_switches:") != std::string::npos) total += std::atoll(line.c_str() + line.find(':') + 1);
  }
  closedir(d);
  return total;
}

int Threads(pid_t pid) {
  std::stringstream ss(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(ss, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// Rss alone decides success, so *pssKb can be -1 on true. When the file is unreadable, neither
// output is written. Names are matched at the start of the line, because "SwapPss:" also contains
// "Pss:".
bool Memory(pid_t pid, long* rssKb, long* pssKb) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (s.empty()) return false;
  *rssKb = *pssKb = -1;
  std::stringstream ss(s);
  std::string line;
  while (std::getline(ss, line)) {
    if (line.rfind("Rss:", 0) == 0) *rssKb = std::atol(line.c_str() + 4);
    if (line.rfind("Pss:", 0) == 0) *pssKb = std::atol(line.c_str() + 4);
  }
  return *rssKb >= 0;
}

// Collects the inodes of the sockets the process holds, then adds up the drops column of the table
// rows with those inodes. A socket held through two descriptors counts once, as it has one row.
long long UdpDrops(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  std::vector<unsigned long> inodes;
  char link[256];
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // readlink writes no terminating NUL, so one byte is kept back for it.
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = 0;
    unsigned long ino;
    if (std::sscanf(link, "socket:[%lu]", &ino) == 1) inodes.push_back(ino);
  }
  closedir(d);
  std::sort(inodes.begin(), inodes.end());
  long long drops = 0;
  for (const char* table : {"udp", "udp6"}) {
    // The table is read through the pid because /proc/<pid>/net shows that process's network
    // namespace.
    std::stringstream ss(ReadFile("/proc/" + std::to_string(pid) + "/net/" + table));
    std::string line;
    std::getline(ss, line);  // header
    while (std::getline(ss, line)) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
      std::stringstream ls(line);
      std::string f[13];
      for (auto& x : f) ls >> x;
      unsigned long ino = std::strtoul(f[9].c_str(), nullptr, 10);
      if (std::binary_search(inodes.begin(), inodes.end(), ino)) drops += std::atoll(f[12].c_str());
    }
  }
  return drops;
}

pid_t ParentOf(pid_t pid) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto rp = s.rfind(')');
  if (rp == std::string::npos) return -1;
  std::stringstream ss(s.substr(rp + 2));
  std::string state;
  pid_t ppid = -1;
  ss >> state >> ppid;
  return ppid;
}

std::string CmdLine(pid_t pid) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (auto& c : s)
    if (c == '\0') c = ' ';
  return s;
}

// Returns the first match in directory order; with no needles, that is the first child found.
// Parents are checked first, which spares reading the command lines of unrelated processes.
pid_t FindProcess(const std::vector<pid_t>& parents, const std::vector<std::string>& needles) {
  DIR* d = opendir("/proc");
  if (!d) return 0;
  pid_t found = 0;
  while (dirent* e = readdir(d)) {
    char* end;
    long p = std::strtol(e->d_name, &end, 10);
    if (*end || p <= 0) continue;
    pid_t pp = ParentOf(pid_t(p));
    bool parentOk = false;
    for (pid_t x : parents) parentOk |= (x == pp);
    if (!parentOk) continue;
    std::string cl = CmdLine(pid_t(p));
    bool all = true;
    for (const auto& n : needles) all &= cl.find(n) != std::string::npos;
    if (all) {
      found = pid_t(p);
      break;
    }
  }
  closedir(d);
  return found;
}

int LoopbackSocket(int port, int rcvTimeoutMs) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int big = 4 << 20;
  // The FORCE options need CAP_NET_ADMIN and may exceed the system's buffer limit; without the
  // privilege the plain option asks for the same 4 MiB and the kernel caps it.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (rcvTimeoutMs > 0) {
    // 1500 ms becomes 1 s and 500000 us. With 0 or less the timeout is not set and receives block.
    timeval tv{rcvTimeoutMs / 1000, (rcvTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Once connected, the socket can send without an address and receives datagrams from that port
// alone. Returns 0, or -1 with errno set.
int ConnectLoopback(int fd, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Binds to port 0 so that the kernel picks, and reads the choice back. The port is released again
// on return, so the caller should bind it soon.
int FreeUdpPort() {
  int fd = LoopbackSocket(0, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace bench
