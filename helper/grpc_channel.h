// How the gRPC transport reaches the proxy server: the channel target, the
// transport credentials and the fixed channel settings (keepalive and
// connection backoff).
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "helper/tls_client_config.h"

namespace quovel::helper {

// Reconnection settings of every connection to the proxy (its keepalive is
// in proto/grpc_keepalive.h).
inline constexpr int kInitialReconnectBackoffMs = 500;
inline constexpr int kMaxReconnectBackoffMs = 3000;
inline constexpr int kMinConnectTimeoutMs = 5000;

// The channel target for ADDR: "dns:///ADDR", with ":443" added when ADDR
// names no port (an IPv6 literal gets its brackets first).
std::string grpcTarget(const std::string& addr);

// The settings one channel is made with.
struct ChannelSettings {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  grpc::ChannelArguments args;
};

// Builds the credentials and the channel arguments, in the order the
// connection is made with them: credentials (with the TLS server name, when
// one is configured), keepalive, connection backoff. `tlsBase` is copied,
// never changed; `insecure` turns verification off in the copy.
Err buildChannelSettings(bool useTLS, bool insecure, const TLSClientConfig* tlsBase,
                         ChannelSettings* out);

// A certificate that parses as PEM, handed to the TLS stack as the trust
// store when verification is off (it needs one, but never uses it then).
extern const char kPlaceholderRootPEM[];

}  // namespace quovel::helper
