/*
 * Builds the client's settings in layers: defaults, then the configuration file, then environment
 * variables, and finally values derived from the result and checks across fields. File lines and
 * variables share setField, so both accept the same keys, and transport names go through
 * ParseTransport with the file line or variable to blame. LoadTLS is a later step that reads the
 * PEM files and relies on the cert and key pairing checked by LoadClientConfig.
 */
#include "cmd/quovel-client/client_config.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "base/pem_file.h"
#include "base/text.h"

namespace quovel::client {
namespace {

std::string trim(const std::string& s) {
  // Carriage returns count as blanks, so files with CRLF line ends parse the same.
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Sets the field a key names; false for an unknown key.
bool setField(const std::string& key, const std::string& value, ClientConfig* cfg,
              std::string* transportText) {
  // The transport value is handed back as text, because parsing it can fail and the error needs a
  // location that is not known here.
  if (key == "proxy") {
    cfg->proxy = value;
  } else if (key == "ca") {
    cfg->caFile = value;
  } else if (key == "cert") {
    cfg->certFile = value;
  } else if (key == "key") {
    cfg->keyFile = value;
  } else if (key == "transport") {
    *transportText = value;
  } else if (key == "server") {
    cfg->server = value;
  } else {
    return false;
  }
  return true;
}

}  // namespace

Err ParseTransport(const std::string& text, const std::string& where, Transport* out) {
  if (text == "grpc") {
    *out = Transport::kGrpc;
  } else if (text == "udp") {
    *out = Transport::kUdp;
  } else if (text == "auto") {
    *out = Transport::kAuto;
  } else {
    return Err::New(where + ": transport must be grpc, udp or auto, not " + Quote(text));
  }
  return {};
}

const char* TransportName(Transport t) {
  switch (t) {
    case Transport::kGrpc:
      return "grpc";
    case Transport::kUdp:
      return "udp";
    case Transport::kAuto:
      break;
  }
  return "auto";
}

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    // A variable set to nothing comes back as an empty string, not nullopt, which is why callers
    // test for both.
    return std::string(v);
  };
}

std::string ConfigPath(const EnvLookup& env, bool* explicitly) {
  *explicitly = false;
  if (auto p = env("QUOVEL_CLIENT_CONFIG"); p && !p->empty()) {
    *explicitly = true;
    return *p;
  }
  if (auto x = env("XDG_CONFIG_HOME"); x && !x->empty()) return *x + "/quovel/client.conf";
  if (auto h = env("HOME"); h && !h->empty()) return *h + "/.config/quovel/client.conf";
  return "";
}

Err ApplyConfigText(const std::string& text, const std::string& name, ClientConfig* out) {
  std::istringstream in(text);
  std::string line;
  std::string transportText;
  for (int n = 1; std::getline(in, line); ++n) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    const std::string where = name + ":" + std::to_string(n);
    size_t eq = t.find('=');
    if (eq == std::string::npos) return Err::New(where + ": expected \"key = value\"");
    std::string key = trim(t.substr(0, eq));
    std::string value = trim(t.substr(eq + 1));
    // Fields are written as lines are read, so a repeated key keeps its last value and an error
    // leaves the earlier lines applied.
    if (!setField(key, value, out, &transportText)) {
      return Err::New(where + ": unknown key " + Quote(key));
    }
    if (key == "transport") {
      if (Err e = ParseTransport(value, where, &out->transport)) return e;
    }
  }
  return {};
}

Err LoadClientConfig(const EnvLookup& env, ClientConfig* out) {
  *out = ClientConfig{};
  bool explicitly = false;
  const std::string path = ConfigPath(env, &explicitly);
  if (!path.empty()) {
    std::string text;
    Err e = ReadPEMFile("configuration", path, &text);
    // Only a default path may be missing; a file named by QUOVEL_CLIENT_CONFIG, or any failure
    // other than ENOENT, stops the load.
    if (e && (explicitly || !e.HasErrno(ENOENT))) return e;
    if (!e) {
      if (Err pe = ApplyConfigText(text, path, out)) return pe;
    }
  }
  struct Override {
    const char* var;
    const char* key;
  };
  static constexpr Override kOverrides[] = {
      {"QUOVEL_PROXY", "proxy"}, {"QUOVEL_CA", "ca"},
      {"QUOVEL_CERT", "cert"},   {"QUOVEL_KEY", "key"},
      {"QUOVEL_TRANSPORT", "transport"}, {"QUOVEL_SERVER", "server"},
  };
  for (const Override& o : kOverrides) {
    auto v = env(o.var);
    if (!v || v->empty()) continue;
    std::string transportText;
    // The result can be ignored because every key in the table is one setField knows.
    setField(o.key, *v, out, &transportText);
    if (!transportText.empty()) {
      if (Err e = ParseTransport(transportText, o.var, &out->transport)) return e;
    }
  }

  // Must follow the overrides, so that a proxy from QUOVEL_PROXY shows up in the default command.
  if (out->server.empty() && !out->proxy.empty()) out->server = "quovel -server=" + out->proxy;
  if (out->proxy.empty()) {
    // Returns before the target is parsed and the TLS fields are compared, so target keeps its
    // default here; udp with a proxy set still goes through the checks below.
    if (out->transport == Transport::kUdp) return {};
    return Err::New("no proxy configured: set QUOVEL_PROXY or \"proxy =\" in " +
                    (path.empty() ? std::string("~/.config/quovel/client.conf") : path) +
                    " (grpcs://HOST[:PORT])");
  }
  if (helper::parseServerTarget(out->proxy, &out->target) || !out->target.isGRPC ||
      out->target.addr.empty()) {
    return Err::New("proxy " + Quote(out->proxy) +
                    " must be grpcs://HOST[:PORT] or grpc://HOST[:PORT]");
  }
  bool anyTLS = !out->caFile.empty() || !out->certFile.empty() || !out->keyFile.empty();
  if (anyTLS && !out->target.useTLS) {
    return Err::New("ca, cert and key need a grpcs:// proxy, not " + Quote(out->proxy));
  }
  // The two differ in emptiness exactly when one is given without the other.
  if (out->certFile.empty() != out->keyFile.empty()) {
    return Err::New("cert and key must be given together");
  }
  return {};
}

Err LoadTLS(const ClientConfig& cfg, helper::TLSClientConfig* out) {
  *out = helper::TLSClientConfig{};
  if (!cfg.caFile.empty()) {
    if (Err e = ReadPEMCertificate("ca", cfg.caFile, &out->rootCertsPEM)) return e;
  }
  if (!cfg.certFile.empty()) {
    if (Err e = ReadPEMCertificate("cert", cfg.certFile, &out->clientCertPEM)) return e;
    // The key is read only along with a certificate; a failure at any step may leave *out partly
    // filled.
    if (Err e = ReadPEMKey("key", cfg.keyFile, &out->clientKeyPEM)) return e;
  }
  return {};
}

}  // namespace quovel::client
