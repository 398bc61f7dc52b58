// The client certificate for grpcs:// targets (-tls-cert, -tls-key): the
// files are checked before the launcher detaches, so that a mistake ends
// the command at once with a diagnostic (status 1), and read again by the
// process that runs the session, into the TLS configuration it hands to the
// helper.
#pragma once

#include "base/error.h"
#include "cmd/quovel/options.h"
#include "helper/helper.h"

namespace quovel::cmd {

// Without -tls-cert and -tls-key: nothing to do, *given false. Otherwise
// both must be there, the target must be grpcs:// and both files must be
// readable PEM (a certificate, a private key); *out then holds their
// contents and *given is true.
Err LoadClientTLS(const Options& opts, helper::TLSClientConfig* out, bool* given);

}  // namespace quovel::cmd
