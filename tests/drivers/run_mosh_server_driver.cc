// Runs Helper::RunMoshServer in a process of its own (it releases the
// process's standard output and standard error) with a Helper built by hand
// for the datagram transport.
//
// Options:
//   --result FILE     where the outcome goes: "OK" or "ERR <error text>"
//   --log FILE        diagnostics also go to this file (they still reach the
//                     current standard error as well)
//   --host H --port P client address of the session's answer (the answer
//                     has no client address when neither is given)
//   --token T         SessionToken
//   --server H:P      serverConn is dialed to this address
//   --server-local FILE  serverConn's local address goes to this file (the
//                     address the fake proxy sends its envelopes to)
//   --grace-ms N      how long mosh-server has after SIGTERM when the proxy
//                     ends the session (endTimes.moshServerGrace)
//   --leak-fd         opens a descriptor without close-on-exec first
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/log.h"
#include "helper/helper.h"
#include "net/udp_conn.h"

namespace {

std::string gLogFile;

void writeFile(const std::string& path, const std::string& text, bool append) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) return;
  quovel::log::WriteAll(fd, text);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string resultFile, host, server, token, serverLocal;
  long port = -1, graceMs = -1;
  bool haveHost = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--result") resultFile = next();
    else if (a == "--log") gLogFile = next();
    else if (a == "--host") host = next(), haveHost = true;
    else if (a == "--port") port = std::strtol(next().c_str(), nullptr, 10);
    else if (a == "--token") token = next();
    else if (a == "--server") server = next();
    else if (a == "--server-local") serverLocal = next();
    else if (a == "--grace-ms") graceMs = std::strtol(next().c_str(), nullptr, 10);
    else if (a == "--leak-fd") ::open("/dev/null", O_RDONLY);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (resultFile.empty()) {
    std::fprintf(stderr, "--result is required\n");
    return 2;
  }

  if (!gLogFile.empty()) {
    quovel::log::SetSink([](std::string_view line) {
      writeFile(gLogFile, std::string(line), true);
      quovel::log::WriteAll(2, line);  // /dev/null once the streams are released
    });
  }

  quovel::helper::Helper h;
  h.SessionToken = token;
  h.resp = std::make_shared<quovel::proto::NewSessionResponse>();
  h.resp->set_session_token(token);
  if (haveHost || port >= 0) {
    h.resp->mutable_client_addr()->set_host(host);
    if (port >= 0) h.resp->mutable_client_addr()->set_port(static_cast<uint32_t>(port));
  }
  if (!server.empty()) {
    quovel::net::UDPAddr addr;
    if (quovel::Err e = quovel::net::ResolveUDPAddr(server, &addr)) {
      writeFile(resultFile, "SETUP " + e.Text() + "\n", false);
      return 3;
    }
    if (quovel::Err e = quovel::net::UDPConn::Dial(addr, &h.serverConn)) {
      writeFile(resultFile, "SETUP " + e.Text() + "\n", false);
      return 3;
    }
    if (!serverLocal.empty()) {
      // Whole or not at all: the test reads it as soon as it is there.
      writeFile(serverLocal + ".new", h.serverConn->LocalAddr().String(), false);
      std::rename((serverLocal + ".new").c_str(), serverLocal.c_str());
    }
  }
  if (graceMs >= 0) h.endTimes.moshServerGrace = std::chrono::milliseconds(graceMs);

  quovel::Err err = h.RunMoshServer();
  writeFile(resultFile, err ? "ERR " + err.Text() + "\n" : "OK\n", false);
  std::fflush(nullptr);
  ::_exit(err ? 1 : 0);
}
