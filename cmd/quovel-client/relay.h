// The relay between mosh-client and its session: a loopback datagram socket
// that mosh-client sends to, and the way on to the public port: the attach
// stream (re-opened whenever it breaks), datagrams straight to the public
// port, or straight first and the stream once nothing comes back.
//
// Threads (all started by Start, all running until the process ends):
// - "local": reads mosh-client's datagrams and sends each on the way in
//   use; in auto mode it also decides when to fall back to the stream.
// - "stream" (grpc, auto): keeps one attach stream open: after a break it
//   waits (Backoff) and opens another, without limit; datagrams from
//   mosh-client meanwhile are dropped (Mosh sends again). Refusals that
//   last longer than refusedLimit end the relay (GaveUp).
// - "direct" (udp, auto): hands datagrams from the public port to
//   mosh-client.
// Datagrams from the proxy go to the address mosh-client last sent from.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <absl/synchronization/notification.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "cmd/quovel-client/attach_stream.h"
#include "cmd/quovel-client/client_config.h"
#include "net/udp_conn.h"

namespace quovel::client {

struct RelayOptions {
  Transport transport = Transport::kGrpc;
  std::string host;   // the session's public address
  int port = 0;       // and public port
  std::string proxy;  // the proxy target as configured (for messages)
  std::shared_ptr<grpc::Channel> channel;  // grpc and auto
  // How long the first stream may take to be accepted.
  std::chrono::milliseconds acceptLimit{20000};
  // auto: how long datagrams to the public port may go unanswered.
  std::chrono::milliseconds fallbackAfter{3000};
  // How long the proxy may go on refusing before the relay gives up.
  std::chrono::milliseconds refusedLimit{60000};
  // The first wait between attempts to re-open (doubling up to 5 s).
  std::chrono::milliseconds backoffBase{250};
};

class Relay {
 public:
  explicit Relay(RelayOptions opts);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Binds the loopback socket and, for grpc and auto, opens the first
  // stream and waits until the proxy accepts it. The error is one line for
  // the user. Then starts the threads.
  Err Start();
  // The loopback port mosh-client is to send to.
  int LocalPort() const;

  // Set when the relay gave up; GaveUpText says why (one line).
  absl::Notification& GaveUp() { return gaveUp_; }
  std::string GaveUpText();

  // Whether datagrams go over the stream now (grpc, or auto after falling
  // back).
  bool UsingStream() const { return useStream_.load(); }
  // Streams the proxy accepted so far.
  int Attaches() const { return attaches_.load(); }

 private:
  void localLoop();
  void streamLoop(std::shared_ptr<AttachStream> first);
  void directLoop();
  std::shared_ptr<AttachStream> openStream(bool waitForReady);
  void toMoshClient(const void* data, size_t len);
  void maybeFallBack(std::chrono::steady_clock::time_point now);

  const RelayOptions opts_;
  std::unique_ptr<quovel::client::MoshClient::Stub> stub_;
  std::shared_ptr<net::UDPConn> local_;
  std::shared_ptr<net::UDPConn> direct_;
  std::atomic<bool> useStream_{false};
  std::atomic<int> attaches_{0};
  absl::Notification gaveUp_;

  absl::Mutex mu_;
  net::UDPAddr moshClient_ ABSL_GUARDED_BY(mu_);  // where mosh-client last sent from
  std::shared_ptr<AttachStream> stream_ ABSL_GUARDED_BY(mu_);  // open, or null
  std::string gaveUpText_ ABSL_GUARDED_BY(mu_);
  // auto: the first datagram sent straight since the last one came back.
  std::chrono::steady_clock::time_point unanswered_ ABSL_GUARDED_BY(mu_){};
};

}  // namespace quovel::client
