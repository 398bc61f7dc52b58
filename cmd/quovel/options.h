// The command's options and the build-time version text.
#pragma once

#include <string>
#include <vector>

namespace quovel::cmd {

// The short revision text fixed at build time, printed by -version.
extern const char* const version;

// The argument the launcher puts in front of its own arguments for the
// child. When it comes first, detaching stays off in the child whatever
// detaching options follow, so the launcher runs exactly once.
inline constexpr const char* kChildDetachOff = "--detach=false";

struct Options {
  std::string server;        // -server: proxy server target
  bool insecure = false;     // -insecure: skip TLS certificate checks
  bool detach = true;        // -detach: re-run detached behind the launcher
  bool showVersion = false;  // -version: print the version and exit
  std::string tlsCert;       // -tls-cert: client certificate PEM file (grpcs:// only)
  std::string tlsKey;        // -tls-key: its private key PEM file
};

struct ParsedOptions {
  Options opts;
  // -1 to go on; otherwise the status to end with (0 for help, 2 for bad
  // options) after writing `output` to standard error.
  int exitStatus = -1;
  std::string output;
};

// Parses the arguments that follow the program name.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

// The usage summary.
std::string Usage();

}  // namespace quovel::cmd
