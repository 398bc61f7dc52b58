// Constants of the wire format that the schema itself cannot say, shared by
// quovel and quovel-proxy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quovel::proto {

// The marker in the magic field of every datagram envelope, both ways.
inline constexpr int32_t kMagic = 4242;

// Every read of a datagram socket uses a buffer of this size, and every
// envelope the proxy sends fits in it.
inline constexpr size_t kDatagramSize = 2048;

// gRPC metadata: the token that names the session of a ProxyStream.
inline constexpr char kSessionTokenMetadata[] = "session-token";
// gRPC trailer: the seconds to wait during the proxy's startup grace period.
inline constexpr char kRetryAfterMetadata[] = "retry-after";
// gRPC metadata of a Mosh client's attach stream: the public port (decimal)
// of the session, and the public address the client was given, if any.
inline constexpr char kPublicPortMetadata[] = "public-port";
inline constexpr char kPublicHostMetadata[] = "public-host";

}  // namespace quovel::proto
