// The client connection to the proxy server on the gRPC transport.
#pragma once

#include <memory>

namespace helper {

class GRPCConn {
 public:
  // Closes the connection: calls in progress on it fail, later ones too.
  void Close();
};

}  // namespace helper
