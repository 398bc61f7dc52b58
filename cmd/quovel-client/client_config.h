// quovel-client's settings: the proxy to attach through, its TLS material
// and the transport, from the configuration file and the environment.
//
// The file (QUOVEL_CLIENT_CONFIG, else $XDG_CONFIG_HOME/quovel/client.conf,
// else ~/.config/quovel/client.conf; a missing default file is no error)
// holds "key = value" lines; "#" starts a comment line. Keys: proxy, ca,
// cert, key, transport, server. The environment variables QUOVEL_PROXY,
// QUOVEL_CA, QUOVEL_CERT, QUOVEL_KEY, QUOVEL_TRANSPORT and QUOVEL_SERVER,
// when set and not empty, win over the file.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "helper/server_target.h"
#include "helper/tls_client_config.h"

namespace quovel::client {

// How datagrams reach the session: over the attach stream only; straight to
// the public port only; or straight first and over the stream when nothing
// comes back.
enum class Transport { kGrpc, kUdp, kAuto };

// "grpc", "udp" or "auto"; anything else is an error naming `where`.
Err ParseTransport(const std::string& text, const std::string& where, Transport* out);

struct ClientConfig {
  std::string proxy;  // as written: grpcs://HOST[:PORT] or grpc://HOST[:PORT]
  helper::ServerTarget target;
  std::string caFile;    // trust anchors instead of the system's (grpcs:// only)
  std::string certFile;  // client certificate (grpcs:// only, with keyFile)
  std::string keyFile;
  Transport transport = Transport::kAuto;
  // The command quovel-mosh has the wrapper run on the server host
  // (default "quovel -server=" and the proxy).
  std::string server;
};

// "grpc", "udp" or "auto".
const char* TransportName(Transport t);

// Looks an environment variable up; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process's own environment.
EnvLookup ProcessEnv();

// The configuration file's path as the header says; empty when neither
// QUOVEL_CLIENT_CONFIG, XDG_CONFIG_HOME nor HOME is set. *explicitly is true
// when QUOVEL_CLIENT_CONFIG named it.
std::string ConfigPath(const EnvLookup& env, bool* explicitly);

// Applies the lines of a configuration file to *out; `name` is the file's
// name in the error texts ("NAME:LINE: ...").
Err ApplyConfigText(const std::string& text, const std::string& name, ClientConfig* out);

// Reads the file (if any) and the environment, then checks the whole: a
// proxy is named, its scheme is grpcs:// or grpc://, the TLS files go with
// grpcs:// and cert with key. Transport udp needs no proxy.
Err LoadClientConfig(const EnvLookup& env, ClientConfig* out);

// The TLS settings the configuration names, files read and checked.
Err LoadTLS(const ClientConfig& cfg, helper::TLSClientConfig* out);

}  // namespace quovel::client
