// The blocking Send and Recv that tests use on a ProxyStream call, built on
// the stream's relay mode: received messages wait in a queue until Recv
// takes them, and Send hands one message at a time to the call.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <deque>
#include <memory>

#include "base/error.h"
#include "helper/proxy_stream_client.h"
#include "proto/quovel.pb.h"

namespace quovel::test {

class BlockingProxyStream {
 public:
  // Starts relay mode on `stream` (which nothing else relays).
  explicit BlockingProxyStream(std::shared_ptr<helper::ProxyStreamClient> stream);

  // Sends one message; its contents are taken over (req is left cleared).
  // Returns once the message is handed to the call; once the call takes no
  // more writes (it is ending, or a write failed) the error is the call's
  // end, as the product's relay reports it.
  Err Send(quovel::proto::ProxyDataRequest* req);

  // Waits for the next message. The end of the call and its failure both
  // come back as the error ("EOF" for an end with OK).
  Err Recv(quovel::proto::ProxyDataResponse* resp);

 private:
  // What the hooks and the callers share; the hooks keep it alive.
  struct State {
    absl::Mutex mu;
    std::deque<quovel::proto::ProxyDataResponse> received ABSL_GUARDED_BY(mu);
    bool writing ABSL_GUARDED_BY(mu) = false;
    bool ended ABSL_GUARDED_BY(mu) = false;
    Err endErr ABSL_GUARDED_BY(mu);
  };

  std::shared_ptr<helper::ProxyStreamClient> stream_;
  std::shared_ptr<State> state_;
};

}  // namespace quovel::test
