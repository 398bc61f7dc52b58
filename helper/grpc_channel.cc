#include "helper/grpc_channel.h"

#include <arpa/inet.h>
#include <grpc/grpc.h>
#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <vector>

#include "proto/grpc_keepalive.h"

namespace quovel::helper {

// A self-signed certificate made for this purpose alone (its key was thrown
// away); valid from 2000 until 2126.
const char kPlaceholderRootPEM[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBaDCCAQ2gAwIBAgIBATAKBggqhkjOPQQDAjAiMSAwHgYDVQQDDBdxdW92ZWwg\n"
    "cGxhY2Vob2xkZXIgcm9vdDAgFw0wMDAxMDEwMDAwMDBaGA8yMTI2MDEwMTAwMDAw\n"
    "MFowIjEgMB4GA1UEAwwXcXVvdmVsIHBsYWNlaG9sZGVyIHJvb3QwWTATBgcqhkjO\n"
    "PQIBBggqhkjOPQMBBwNCAATKnuHIVS6QoHNh7kuAIKFSyoe+TEOEEbYGDArQpUHm\n"
    "dPIZlHJxc/kGPrGypbB9HqA80Hab6x7kqWFqFrhO05d6ozIwMDAPBgNVHRMBAf8E\n"
    "BTADAQH/MB0GA1UdDgQWBBQ0WgOmQI/bP+lNsfr0p3JNU4T2zzAKBggqhkjOPQQD\n"
    "AgNJADBGAiEAyP+3+wR/Y+eK+G875MpX8V/t2aNOL1z2g+KGfuDVbxUCIQDnL74J\n"
    "IVXwQoYaMu0H9ua1IXZr9f0OK9JTQEYUwXRwpQ==\n"
    "-----END CERTIFICATE-----\n";

namespace {

bool isIPv6Literal(const std::string& s) {
  in6_addr a;
  return s.find(':') != std::string::npos && inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

}  // namespace

std::string grpcTarget(const std::string& addr) {
  bool hasPort;
  std::string hostport = addr;
  if (!addr.empty() && addr[0] == '[') {
    // "[v6]" or "[v6]:port"
    size_t end = addr.find(']');
    hasPort = end != std::string::npos && end + 1 < addr.size() && addr[end + 1] == ':';
  } else if (isIPv6Literal(addr)) {
    hostport = "[" + addr + "]";
    hasPort = false;
  } else {
    hasPort = addr.find(':') != std::string::npos;
  }
  if (!hasPort) hostport += ":443";
  return "dns:///" + hostport;
}

Err buildChannelSettings(bool useTLS, bool insecure, const TLSClientConfig* tlsBase,
                         ChannelSettings* out) {
  grpc::ChannelArguments args;
  // A key set twice keeps its first value: each is set exactly once here.
  if (!useTLS) {
    out->creds = grpc::InsecureChannelCredentials();
  } else {
    TLSClientConfig cfg;  // the caller's configuration is only ever copied
    if (tlsBase) cfg = *tlsBase;
    if (insecure) cfg.insecureSkipVerify = true;
    if (cfg.clientCertPEM.empty() != cfg.clientKeyPEM.empty()) {
      return Err::New("tls: client certificate and key must be given together");
    }
    if (!cfg.serverName.empty()) args.SetSslTargetNameOverride(cfg.serverName);
    if (cfg.insecureSkipVerify) {
      // No verification at all; the TLS stack still insists on a parseable
      // trust store, which it then never consults.
      std::vector<grpc::experimental::IdentityKeyCertPair> identity;
      if (!cfg.clientCertPEM.empty()) {
        identity.push_back({cfg.clientKeyPEM, cfg.clientCertPEM});
      }
      auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
          kPlaceholderRootPEM, identity);
      grpc::experimental::TlsChannelCredentialsOptions opts;
      opts.set_certificate_provider(provider);
      opts.watch_root_certs();
      if (!identity.empty()) opts.watch_identity_key_cert_pairs();
      opts.set_verify_server_certs(false);
      opts.set_certificate_verifier(
          std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
      opts.set_check_call_host(false);
      out->creds = grpc::experimental::TlsCredentials(opts);
    } else {
      grpc::SslCredentialsOptions opts;
      opts.pem_root_certs = cfg.rootCertsPEM;  // empty: the system's roots
      opts.pem_private_key = cfg.clientKeyPEM;
      opts.pem_cert_chain = cfg.clientCertPEM;
      out->creds = grpc::SslCredentials(opts);
    }
  }
  if (!out->creds) return Err::New("could not build the transport credentials");

  // Keepalive: a ping after 10 s without activity, given up after 3 s, also
  // while no call is open (proto/grpc_keepalive.h).
  quovel::proto::SetClientKeepalive(&args);

  // Connection backoff: base 0.5 s, ceiling 3 s, minimum connect timeout
  // 5 s; the library's multiplier (1.6) and jitter (0.2) are the ones wanted.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kInitialReconnectBackoffMs);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kMinConnectTimeoutMs);

  out->args = std::move(args);
  return {};
}

}  // namespace quovel::helper
