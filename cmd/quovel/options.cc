/*
 * Turns the command line into an Options value and, for help or bad options, an exit status with
 * the text to show. ParseOptions and Usage each build their own FlagSet and fill it through
 * registerOptions, so parsing and the usage summary share one list of options and defaults.
 * Nothing is printed here.
 */
#include "cmd/quovel/options.h"

#include "cmd/quovel/flags.h"

#ifndef QUOVEL_VERSION
#define QUOVEL_VERSION "unknown"
#endif

namespace quovel::cmd {

const char* const version = QUOVEL_VERSION;

namespace {

// Registering writes each default into `o` and binds the option to that field, so `o` must stay in
// place until parsing is done.
void registerOptions(FlagSet& fs, Options& o) {
  fs.SetUsageText(
      "Usage: quovel -server TARGET [options]\n"
      "Runs mosh-server behind a proxy server and relays its datagrams.\n\n",
      "\nTARGET is one of:\n"
      "  grpcs://HOST[:PORT]  gRPC over TLS (port 443 when none is given)\n"
      "  grpc://HOST[:PORT]   gRPC in plaintext (port 443 when none is given)\n"
      "  udp://HOST:PORT      datagrams; HOST:PORT alone means the same\n");
  fs.String(&o.server, "server", "", "Address of proxy server.");
  fs.Bool(&o.insecure, "insecure", false,
          "Allow insecure TLS connections (skip certificate verification) when using grpcs://");
  fs.Bool(&o.detach, "detach", true, "Whether to detach from parent.");
  fs.Bool(&o.showVersion, "version", false, "Print version and exit");
  fs.String(&o.tlsCert, "tls-cert", "",
            "Client certificate (PEM file) to show the proxy server when using grpcs://; "
            "needs -tls-key");
  fs.String(&o.tlsKey, "tls-key", "", "Private key (PEM file) of the -tls-cert certificate");
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions r;
  FlagSet fs("quovel");
  registerOptions(fs, r.opts);
  // Given "--detach=false" then "-detach", the parse leaves detach true because the later one
  // counts; the check after the switch turns it back to false.
  switch (fs.Parse(args)) {
    case FlagSet::Result::kOk:
      break;
    case FlagSet::Result::kHelp:
      r.exitStatus = 0;
      r.output = fs.Output();
      return r;
    case FlagSet::Result::kError:
      r.exitStatus = 2;
      r.output = fs.Output();
      return r;
  }
  // The launcher's child: its leading "--detach=false" counts over any
  // detaching option among the launcher's own arguments.
  if (!args.empty() && args[0] == kChildDetachOff) r.opts.detach = false;
  return r;
}

std::string Usage() {
  Options o;
  FlagSet fs("quovel");
  registerOptions(fs, o);
  return fs.Usage();
}

}  // namespace quovel::cmd
