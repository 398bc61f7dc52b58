#include "tests/support/spawn_to_files.h"

#include <fcntl.h>
#include <spawn.h>

extern char** environ;

namespace quovel::test {

pid_t SpawnToFiles(const std::vector<std::string>& argv, const std::string& out,
                   const std::string& err, FileMode mode, const std::string& dir) {
  const int flags = O_WRONLY | O_CREAT | (mode == FileMode::kAppend ? O_APPEND : O_TRUNC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), flags, 0644);
  if (err.empty() || err == out) {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), flags, 0644);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace quovel::test
