/*
 * Reads a PEM file into the caller's string and, for certificates and keys, checks that the
 * expected marker occurs somewhere in it; the contents are not parsed. Failures to open or read
 * carry the system error number, the other ones just text.
 */
#include "base/pem_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace quovel {

Err ReadPEMFile(const std::string& option, const std::string& path, std::string* out) {
  auto fail = [&](int err) {
    return Err::Sys(err, "Could not read " + option + " file " + path + ": " + ErrnoText(err));
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errno);
  // Cleared after the open has succeeded, so a failed open leaves *out as it was.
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

Err ReadPEMCertificate(const std::string& option, const std::string& path, std::string* out) {
  if (Err e = ReadPEMFile(option, path, out)) return e;
  if (out->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Err::New("No PEM certificate in " + option + " file " + path);
  }
  return {};
}

Err ReadPEMKey(const std::string& option, const std::string& path, std::string* out) {
  if (Err e = ReadPEMFile(option, path, out)) return e;
  // Matching the tail alone accepts labels such as "RSA PRIVATE KEY" as well as plain "PRIVATE
  // KEY".
  if (out->find("PRIVATE KEY-----") == std::string::npos) {
    return Err::New("No PEM private key in " + option + " file " + path);
  }
  return {};
}

}  // namespace quovel
