// Reading the PEM files that name TLS material (trust anchors, client
// certificates and keys): the whole file, bounded in size, with error texts
// that name the option and the file.
#pragma once

#include <string>

#include "base/error.h"

namespace quovel {

// Reads the file at `path` into *out. `option` names what the file was given
// as ("-tls-cert", "ca"), for the error texts:
//   "Could not read OPTION file PATH: REASON"
//   "OPTION file PATH is too large" (over 1 MiB).
Err ReadPEMFile(const std::string& option, const std::string& path, std::string* out);

// ReadPEMFile, and the file must hold a PEM certificate (else "No PEM
// certificate in OPTION file PATH") or a PEM private key ("No PEM private key
// in OPTION file PATH").
Err ReadPEMCertificate(const std::string& option, const std::string& path, std::string* out);
Err ReadPEMKey(const std::string& option, const std::string& path, std::string* out);

}  // namespace quovel
