// The lines that quovel (like mosh-server) prints for the Mosh client:
// "MOSH IP <ip>" and "MOSH CONNECT <port> <key>".
#pragma once

#include <string>

namespace quovel::test {

struct ConnectLines {
  bool ok = false;  // exactly "MOSH IP <ip>\nMOSH CONNECT <port> <key>\n"
  std::string ip;
  int port = 0;
  std::string key;
};

ConnectLines ParseConnectLines(const std::string& out);

}  // namespace quovel::test
