// The state directory (--state-dir): created when missing (mode 0700), and
// held for the life of the process through an advisory lock on its file
// "lock", so that a second proxy pointed at the same directory refuses to
// start instead of sharing it. The kernel drops the lock when the process
// ends, however it ends.
#pragma once

#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace quovel::proxy {

class StateDir {
 public:
  // Creates `path` when it is missing, checks that it is a directory the
  // proxy can write in and takes its lock. The errors name the directory
  // and what to do.
  static Err Open(const std::string& path, StateDir* out);

  const std::string& path() const { return path_; }
  // `name` inside the directory.
  std::string File(const std::string& name) const { return Join(path_, name); }
  // `name` inside `dir`, with one slash between them ("/" + "lock" is
  // "/lock").
  static std::string Join(const std::string& dir, const std::string& name);

 private:
  std::string path_;
  UniqueFd lock_;
};

}  // namespace quovel::proxy
