// Stands first on PATH under the name "mosh-server" for the test that checks
// which descriptors the started program inherits: writes the numbers of its
// open descriptors, with what each one is, one per line to the file named by
// QUOVEL_FD_LIST, then runs the program named by QUOVEL_FD_NEXT with the same
// arguments.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int, char** argv) {
  const char* list = std::getenv("QUOVEL_FD_LIST");
  const char* next = std::getenv("QUOVEL_FD_NEXT");
  if (!list || !next) return 120;
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 121;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[512];
    std::string p = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(p.c_str(), target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    out += std::to_string(fd) + " " + target + "\n";
  }
  ::closedir(d);
  int fd = ::open(list, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 122;
  if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return 123;
  ::close(fd);
  argv[0] = const_cast<char*>(next);
  ::execv(next, argv);
  return 124;
}
