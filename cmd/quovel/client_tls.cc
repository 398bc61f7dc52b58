/*
 * Checks the client certificate options in order of cost, first that both are given, then the
 * target, then the files, so that a wrong combination is reported before any file is read.
 */
#include "cmd/quovel/client_tls.h"

#include "base/pem_file.h"

namespace quovel::cmd {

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
  // Filled locally so that a failed read leaves *out untouched; *given is already true by then.
  helper::TLSClientConfig cfg;
  if (Err e = ReadPEMCertificate("-tls-cert", opts.tlsCert, &cfg.clientCertPEM)) return e;
  if (Err e = ReadPEMKey("-tls-key", opts.tlsKey, &cfg.clientKeyPEM)) return e;
  *out = std::move(cfg);
  return {};
}

}  // namespace quovel::cmd
