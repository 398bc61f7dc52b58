#include "cmd/quovel/client_tls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace quovel::cmd {
namespace {

// The whole file; the error text names the option and the file.
Err readPEM(const std::string& option, const std::string& path, std::string* out) {
  auto fail = [&](int err) {
    return Err::Sys(err, "Could not read " + option + " file " + path + ": " + ErrnoText(err));
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errno);
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) return {};
    if (out->size() > (1u << 20)) return Err::New(option + " file " + path + " is too large");
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Err LoadClientTLS(const Options& opts, helper::TLSClientConfig* out, bool* given) {
  *given = !opts.tlsCert.empty() || !opts.tlsKey.empty();
  if (!*given) return {};
  if (opts.tlsCert.empty() || opts.tlsKey.empty()) {
    return Err::New("Must specify both -tls-cert and -tls-key.");
  }
  helper::ServerTarget target;
  if (helper::parseServerTarget(opts.server, &target) || !target.useTLS) {
    return Err::New("-tls-cert and -tls-key need a grpcs:// server target.");
  }
  helper::TLSClientConfig cfg;
  if (Err e = readPEM("-tls-cert", opts.tlsCert, &cfg.clientCertPEM)) return e;
  if (cfg.clientCertPEM.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Err::New("No PEM certificate in -tls-cert file " + opts.tlsCert);
  }
  if (Err e = readPEM("-tls-key", opts.tlsKey, &cfg.clientKeyPEM)) return e;
  if (cfg.clientKeyPEM.find("PRIVATE KEY-----") == std::string::npos) {
    return Err::New("No PEM private key in -tls-key file " + opts.tlsKey);
  }
  *out = std::move(cfg);
  return {};
}

}  // namespace quovel::cmd
