/*
 * Reads process facts from /proc as a snapshot that may be outdated by the time it is used.
 * ReadProcInfo parses one stat file, AllProcesses applies it to the numeric entries, and the
 * searches by word, ancestry or name filter that list. A process that disappears during a scan is
 * left out.
 */
#include "tests/support/process_table.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "tests/support/file_io.h"

namespace quovel::test {

bool ReadProcInfo(pid_t pid, ProcInfo* out) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The name may itself hold spaces and parentheses, hence the first '(' and the last ')': "12 (a)
  // b) S 1" gives the name "a) b", and the state starts two characters after the last ')'.
  size_t l = s.find('('), r = s.rfind(')');
  if (l == std::string::npos || r == std::string::npos || r + 2 >= s.size()) return false;
  out->pid = pid;
  out->comm = s.substr(l + 1, r - l - 1);
  std::istringstream in(s.substr(r + 2));
  pid_t pgrp = 0;
  in >> out->state >> out->ppid >> pgrp >> out->sid;
  return !in.fail();
}

std::vector<ProcInfo> AllProcesses() {
  std::vector<ProcInfo> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    ProcInfo p;
    if (ReadProcInfo(static_cast<pid_t>(pid), &p)) out.push_back(p);
  }
  ::closedir(d);
  return out;
}

std::vector<std::string> CommandLine(pid_t pid) {
  std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Keeps a last argument that has no terminating NUL.
  if (!cur.empty()) args.push_back(cur);
  return args;
}

std::vector<pid_t> ProcessesWith(const std::vector<std::string>& words) {
  std::vector<pid_t> out;
  for (const ProcInfo& p : AllProcesses()) {
    if (p.state == 'Z') continue;
    std::vector<std::string> args = CommandLine(p.pid);
    // A process without arguments never matches, even for an empty word list. Words are substrings
    // and may sit in different arguments.
    bool all = !args.empty();
    for (const std::string& w : words) {
      bool found = false;
      for (const std::string& a : args) found = found || a.find(w) != std::string::npos;
      all = all && found;
    }
    if (all) out.push_back(p.pid);
  }
  return out;
}

pid_t SessionOf(pid_t pid) {
  ProcInfo p;
  return ReadProcInfo(pid, &p) ? p.sid : -1;
}

bool Running(pid_t pid) {
  ProcInfo p;
  return pid > 0 && ReadProcInfo(pid, &p) && p.state != 'Z' && p.state != 'X';
}

std::vector<ProcInfo> Descendants() {
  // The walk uses one snapshot and starts from this process, which is not itself in the result.
  std::vector<ProcInfo> all = AllProcesses(), out;
  std::vector<pid_t> frontier{::getpid()};
  while (!frontier.empty()) {
    pid_t parent = frontier.back();
    frontier.pop_back();
    for (const ProcInfo& p : all) {
      if (p.ppid == parent) {
        out.push_back(p);
        frontier.push_back(p.pid);
      }
    }
  }
  return out;
}

std::vector<pid_t> ChildrenNamed(const std::string& comm) {
  std::vector<pid_t> out;
  const pid_t me = ::getpid();
  for (const ProcInfo& p : AllProcesses()) {
    if (p.ppid == me && p.comm == comm && p.state != 'Z') out.push_back(p.pid);
  }
  return out;
}

}  // namespace quovel::test
