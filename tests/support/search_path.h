// Whether the programs a test needs (mosh-server, tmux, sshd's tools...) are
// installed: looked up on PATH the way quovel itself finds mosh-server.
#pragma once

#include <string>
#include <vector>

namespace quovel::test {

// Whether an executable `name` is found on PATH.
bool OnPath(const std::string& name);

// The first of `names` that is not on PATH; empty when all are.
std::string FirstMissing(const std::vector<std::string>& names);

}  // namespace quovel::test
