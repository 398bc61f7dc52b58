#include "tests/support/test_pki.h"

#include <fstream>
#include <vector>

#include "tests/support/run_program.h"

namespace quovel::test {
namespace {

// Runs openssl; empty on success, else its command line and output.
std::string openssl(const std::vector<std::string>& args) {
  ProgramResult r = RunProgram("/usr/bin/openssl", args, 30, 64);
  if (r.exited && r.status == 0) return "";
  std::string cmd = "openssl";
  for (const std::string& a : args) cmd += " " + a;
  return cmd + " failed (status " + std::to_string(r.status) + "):\n" + r.err;
}

// A self-signed CA certificate and its key.
std::string makeCA(const std::string& base, const std::string& name) {
  return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-nodes", "-keyout", base + ".key", "-out", base + ".pem", "-days", "2",
                  "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

// A key and a certificate for it that the CA at `ca` (.pem, .key) signed,
// with the extensions in `ext`.
std::string makeSigned(const std::string& base, const std::string& name, const std::string& ca,
                       const std::string& ext) {
  std::ofstream(base + ".ext") << ext << "\n";
  if (std::string e = openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                               "-nodes", "-keyout", base + ".key", "-out", base + ".csr",
                               "-subj", "/CN=" + name});
      !e.empty()) {
    return e;
  }
  return openssl({"x509", "-req", "-in", base + ".csr", "-CA", ca + ".pem", "-CAkey",
                  ca + ".key", "-CAcreateserial", "-out", base + ".pem", "-days", "2",
                  "-extfile", base + ".ext"});
}

}  // namespace

std::string MakeTestPKI(const std::string& dir, TestPKI* out) {
  const std::string ca = dir + "/ca", other = dir + "/other-ca";
  const std::string server = dir + "/server", client = dir + "/client",
                    stranger = dir + "/stranger", peer = dir + "/peer",
                    strangerPeer = dir + "/stranger-peer";
  const std::string peerExt =
      "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth,clientAuth";
  for (std::string e :
       {makeCA(ca, "quovel test CA"), makeCA(other, "some other CA"),
        makeSigned(server, "localhost", ca,
                   "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth"),
        makeSigned(client, "quovel test client", ca, "extendedKeyUsage=clientAuth"),
        makeSigned(stranger, "quovel test client", other, "extendedKeyUsage=clientAuth"),
        makeSigned(peer, "quovel test peer", ca, peerExt),
        makeSigned(strangerPeer, "quovel test peer", other, peerExt)}) {
    if (!e.empty()) return e;
  }
  out->caCert = ca + ".pem";
  out->serverCert = server + ".pem";
  out->serverKey = server + ".key";
  out->clientCert = client + ".pem";
  out->clientKey = client + ".key";
  out->strangerCert = stranger + ".pem";
  out->strangerKey = stranger + ".key";
  out->peerCert = peer + ".pem";
  out->peerKey = peer + ".key";
  out->strangerPeerCert = strangerPeer + ".pem";
  out->strangerPeerKey = strangerPeer + ".key";
  return "";
}

}  // namespace quovel::test
