/*
 * Sorts the command line into one of the modes or an error, without acting on it. The special
 * modes match only as the sole argument; everything else is read left to right as "-#" arguments,
 * an optional "--", then exactly IP and PORT. A caller looks at exitStatus first, since the attach
 * fields are complete only when it is still -1 and the mode is kAttach.
 */
#include "cmd/quovel-client/client_args.h"

#include "base/text.h"
#include "net/udp_addr.h"

namespace quovel::client {

std::string ClientUsage() {
  return "Usage: quovel-client [-# 'ARGS'] IP PORT\n"
         "       quovel-client -c\n"
         "       quovel-client --help | --version | --print-settings\n"
         "Runs mosh-client with its datagrams carried to the session on public port PORT\n"
         "through the proxy's gRPC service (for networks that let no UDP out).\n"
         "Run by the mosh wrapper: mosh --client=quovel-client --server=quovel\n"
         "  --experimental-remote-ip=remote HOST. See quovel-client(1).\n";
}

ParsedClientArgs ParseClientArgs(const std::vector<std::string>& argv) {
  ParsedClientArgs r;
  // Returns a copy of r with status 2, so whatever was parsed before the error is still in it.
  auto bad = [&](const std::string& why) {
    r.exitStatus = 2;
    r.output = "quovel-client: " + why + "\n" + ClientUsage();
    return r;
  };
  if (argv.size() == 1 && argv[0] == "-c") {
    r.args.mode = ClientArgs::Mode::kColors;
    return r;
  }
  if (argv.size() == 1 && (argv[0] == "--help" || argv[0] == "-h")) {
    r.args.mode = ClientArgs::Mode::kHelp;
    r.exitStatus = 0;
    r.output = ClientUsage();
    return r;
  }
  if (argv.size() == 1 && (argv[0] == "--version" || argv[0] == "-v")) {
    r.args.mode = ClientArgs::Mode::kVersion;
    r.exitStatus = 0;
    return r;
  }
  if (argv.size() == 1 && argv[0] == "--print-settings") {
    r.args.mode = ClientArgs::Mode::kSettings;
    return r;
  }
  size_t i = 0;
  // "-#ARGS" in one word, or "-#" and ARGS in two.
  while (i < argv.size() && argv[i].rfind("-#", 0) == 0) {
    r.args.passThrough.push_back(argv[i]);
    if (argv[i] == "-#") {
      if (i + 1 >= argv.size()) return bad("-# needs a value");
      r.args.passThrough.push_back(argv[++i]);
    }
    ++i;
  }
  if (i < argv.size() && argv[i] == "--") ++i;
  if (i < argv.size() && argv[i].size() > 1 && argv[i][0] == '-') {
    return bad("unknown option " + Quote(argv[i]));
  }
  // i never passes argv.size(), so the unsigned subtraction cannot wrap.
  if (argv.size() - i != 2) return bad("expected IP and PORT");
  r.args.host = argv[i];
  if (r.args.host.empty()) return bad("empty IP");
  // Port 0 parses as a number but names no session, so it is refused separately.
  if (net::ParsePort(argv[i + 1], &r.args.port) || r.args.port == 0) {
    return bad("bad port " + Quote(argv[i + 1]));
  }
  return r;
}

}  // namespace quovel::client
