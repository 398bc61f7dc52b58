// Reading a whole file the proxy needs at once (TLS material, /proc
// figures), with the system's reason when it cannot.
#pragma once

#include <string>

#include "base/error.h"

namespace quovel::proxy {

using quovel::Err;

// Reads the file at `path` into *out. Errors read "open PATH: reason" or
// "read PATH: reason" and carry the system error number.
Err ReadFile(const std::string& path, std::string* out);

}  // namespace quovel::proxy
