// gRPC-mode relay: one local socket reader for the whole run and, for each
// stream, a receiver and a sender; a broken stream is opened again with
// backoff until the run's cancellation signal fires, or until the proxy
// has answered NOT_FOUND to every re-open for the whole window of
// SessionEndTimes (it no longer knows the session: lost in a restart that
// kept no state, or ended while quovel could not hear of it).
#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "helper/datagram_queue.h"
#include "helper/grpc_conn.h"
#include "helper/helper.h"
#include "helper/proxy_stream_client.h"
#include "helper/session_end.h"
#include "net/udp_conn.h"
#include "proto/wire.h"

namespace quovel::helper {

namespace {

using quovel::proto::ProxyDataRequest;
using quovel::proto::ProxyDataResponse;

constexpr size_t kQueueCapacity = 100;
constexpr auto kLocalReadTimeout = std::chrono::seconds(5);
constexpr std::chrono::nanoseconds kInitialBackoff = std::chrono::milliseconds(500);
constexpr std::chrono::nanoseconds kMaxBackoff = std::chrono::seconds(3);

// What the supervisor of one stream waits on: a failure signal from either
// stream task (signalFailure) or the firing of the run's context
// (signalCtx).
class StreamWatch {
 public:
  void signalFailure() {
    absl::MutexLock lk(&mu_);
    ++failures_;
  }
  void signalCtx() {
    absl::MutexLock lk(&mu_);
    ctxFired_ = true;
  }
  // Waits for either; true when it was the context.
  bool wait() {
    absl::MutexLock lk(&mu_);
    mu_.Await(absl::Condition(this, &StreamWatch::signalled));
    return ctxFired_;
  }

 private:
  bool signalled() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return failures_ > 0 || ctxFired_; }

  absl::Mutex mu_;
  int failures_ ABSL_GUARDED_BY(mu_) = 0;
  bool ctxFired_ ABSL_GUARDED_BY(mu_) = false;
};

void localReader(ContextPtr ctx, std::shared_ptr<net::UDPConn> localSocket,
                 std::shared_ptr<DatagramQueue> toProxyChan) {
  pthread_setname_np(pthread_self(), "quovel-reader");
  std::unique_ptr<char[]> buf(new char[quovel::proto::kDatagramSize]);
  // The receive timeout holds for every read, so each read waits at most
  // 5 s; a failure to set it is ignored.
  localSocket->SetReadTimeout(kLocalReadTimeout).Ignore();
  for (;;) {
    if (ctx->Done()) return;
    size_t n = 0;
    Err err = localSocket->Read(buf.get(), quovel::proto::kDatagramSize, &n);
    if (!err) {
      // When the stream is idle the write starts from here, on this thread.
      toProxyChan->TryPut(std::string(buf.get(), n));  // dropped when full
      continue;
    }
    if (err.IsTimeout()) {
      toProxyChan->TryPut(std::string());  // keepalive item
      continue;
    }
    if (ctx->Done()) return;
    quovel::log::Print("local socket read error: " + err.Text());
    return;
  }
}

// The receiver and the sender of one stream. Neither has a thread of its
// own: the receiver's work runs in the stream's read reactions, and the
// sender's wherever the next element becomes sendable (on the local
// reader's thread when the stream was idle, else in the reaction that ends
// the previous write). That spares each datagram two thread wake-ups. The
// rules stay those of two tasks: what the receiver writes and logs, the
// sender taking one element at a time in queue order and dropping it once
// StopSend has been called, a failure signal and a line from each task that
// fails, and a latch (tasks_) that counts each task down once on its way
// out.
class StreamRelay final : public DatagramQueue::Sink,
                          public std::enable_shared_from_this<StreamRelay> {
 public:
  StreamRelay(std::shared_ptr<ProxyStreamClient> stream, std::shared_ptr<net::UDPConn> localSocket,
              std::shared_ptr<DatagramQueue> toProxyChan, std::shared_ptr<StreamWatch> watch)
      : stream_(std::move(stream)),
        localSocket_(std::move(localSocket)),
        toProxyChan_(std::move(toProxyChan)),
        watch_(std::move(watch)) {}

  // Starts the receiver, then the sender.
  void Start() {
    std::shared_ptr<StreamRelay> self = shared_from_this();
    ProxyStreamClient::RelayHooks hooks;
    hooks.onMessage = [self](const ProxyDataResponse& resp) { return self->received(resp); };
    hooks.onSent = [self] { self->sent(); };
    hooks.onEnded = [self](bool recvFailed, const Err& err) { self->ended(recvFailed, err); };
    stream_->StartRelay(std::move(hooks));
    toProxyChan_->Attach(self);
  }

  // Stops the sender: it takes nothing more from the queue.
  void StopSend() {
    if (toProxyChan_->Detach(this) == DatagramQueue::DetachResult::kIdle) tasks_.count_down();
    // kBusy: the element's owner counts down once it sees the stop;
    // kNotAttached: the sender has failed and counts down itself.
  }

  // Waits until both tasks have ended.
  void Wait() { tasks_.wait(); }

  // The sender takes one element.
  void Deliver(std::string&& item) override {
    // Present even when empty: an empty item is a keepalive.
    if (stream_->StartSend(std::move(item))) return;  // sent() goes on
    // The call takes no more writes: the send has failed, unless StopSend
    // was called meanwhile, in which case the element is just dropped.
    if (toProxyChan_->Detach(this) == DatagramQueue::DetachResult::kNotAttached) {
      tasks_.count_down();
    } else {
      sendFailed();
    }
  }

 private:
  // Receiver: one message from the proxy.
  bool received(const ProxyDataResponse& resp) {
    const std::string& msg = resp.message();
    if (!msg.empty()) {
      if (Err err = localSocket_->Write(msg.data(), msg.size())) {
        quovel::log::Print("socket write error: " + err.Text());
        watch_->signalFailure();
        return false;  // the receiver ends; counted down when the call ends
      }
    } else if (Err err = localSocket_->Write(msg.data(), 0)) {
      quovel::log::Print("write error on keepalive: " + err.Text());
    }
    return true;
  }

  // Sender: the write in progress has finished; on to the next element.
  void sent() {
    std::string item;
    switch (toProxyChan_->Next(this, &item)) {
      case DatagramQueue::NextResult::kItem:
        Deliver(std::move(item));
        return;
      case DatagramQueue::NextResult::kIdle:
        return;
      case DatagramQueue::NextResult::kStopped:
        tasks_.count_down();
        return;
    }
  }

  // Sender: a send failed. Its line carries the call's end, as a failed
  // Send reports it, so it waits for the end when that has not come yet.
  void sendFailed() {
    Err endErr;
    {
      absl::MutexLock lk(&mu_);
      sendFailed_ = true;
      if (!callEnded_) return;  // ended() reports it
      endErr = endErr_;
    }
    reportSendFailure(endErr);
  }

  void reportSendFailure(const Err& endErr) {
    quovel::log::Print("gRPC stream send error: " + endErr.Text());
    watch_->signalFailure();
    tasks_.count_down();
  }

  // The call has ended: the receiver ends with it.
  void ended(bool recvFailed, const Err& endErr) {
    bool reportSend;
    {
      absl::MutexLock lk(&mu_);
      callEnded_ = true;
      endErr_ = endErr;
      reportSend = sendFailed_;
    }
    if (recvFailed) {
      quovel::log::Print("gRPC stream recv error: " + endErr.Text());
      watch_->signalFailure();
    }
    tasks_.count_down();
    if (reportSend) reportSendFailure(endErr);
  }

  std::shared_ptr<ProxyStreamClient> stream_;
  std::shared_ptr<net::UDPConn> localSocket_;
  std::shared_ptr<DatagramQueue> toProxyChan_;
  std::shared_ptr<StreamWatch> watch_;
  std::latch tasks_{2};
  absl::Mutex mu_;
  bool callEnded_ ABSL_GUARDED_BY(mu_) = false;
  bool sendFailed_ ABSL_GUARDED_BY(mu_) = false;
  Err endErr_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

void Helper::RunGRPCSupervisor(ContextPtr ctx, std::shared_ptr<net::UDPConn> localSocket,
                               std::shared_ptr<SessionEnd> ended) {
  if (!ctx) ctx = Context::Background();
  auto toProxyChan = std::make_shared<DatagramQueue>(kQueueCapacity);
  // The reader lives until ctx has fired (seen before each read) or a read
  // fails; nobody waits for it.
  std::thread(localReader, ctx, localSocket, toProxyChan).detach();

  std::shared_ptr<ProxyStreamClient> stream = grpcStream;
  CancelFunc cancel = std::move(streamCancel);
  streamCancel = nullptr;

  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> uniform(0.0, 1.0);

  // One reconnection cycle; false when ctx fired or the session is over.
  auto reconnect = [&]() -> bool {
    std::chrono::nanoseconds backoffDelay = kInitialBackoff;
    // The run of attempts that all ended with NOT_FOUND, from its first
    // one; every other outcome breaks it. Only a run that has lasted the
    // whole window means that the proxy no longer knows the session: a
    // restarting proxy refuses with UNAVAILABLE or not at all, and a
    // stream that reached the wrong proxy for a while is not refused by it
    // for that long.
    bool notFoundRun = false;
    std::chrono::steady_clock::time_point notFoundSince;
    for (;;) {
      if (ctx->Done()) return false;
      auto [attemptCtx, attemptCancel] = Context::WithCancel(ctx);
      std::shared_ptr<GRPCConn> conn = grpcConn;
      std::shared_ptr<ProxyStreamClient> s;
      Err err = ProxyStreamClient::Open(conn, SessionToken, attemptCtx, &s);
      if (!err) err = s->Header();
      if (!err) {
        stream = std::move(s);
        cancel = std::move(attemptCancel);
        return true;
      }
      attemptCancel();
      s.reset();
      if (err.RpcCode() == static_cast<int>(grpc::StatusCode::NOT_FOUND)) {
        auto now = std::chrono::steady_clock::now();
        if (!notFoundRun) {
          notFoundRun = true;
          notFoundSince = now;
        }
        if (ended && now - notFoundSince >= endTimes.notFoundWindow) {
          ended->Fire("proxy server no longer knows the session (every re-open of the stream "
                      "refused for " +
                      quovel::FormatDuration(endTimes.notFoundWindow) + ": " + err.Text() + ")");
          return false;
        }
      } else {
        notFoundRun = false;
      }
      double jitter = 0.8 + 0.4 * uniform(rng);
      auto sleepDur = std::chrono::nanoseconds(
          static_cast<int64_t>(static_cast<double>(backoffDelay.count()) * jitter));
      quovel::log::Print("ProxyStream reconnect failed: " + err.Text() + ", retrying in " +
                         quovel::FormatDuration(sleepDur) + "...");
      if (ctx->WaitFor(sleepDur)) return false;
      backoffDelay = std::min(backoffDelay * 2, kMaxBackoff);
    }
  };

  for (;;) {
    if (ctx->Done()) {
      if (cancel) cancel();
      return;
    }
    // Out of the cycle without a stream: ctx fired, or the session is over
    // (the local socket reader then lives on until ctx fires).
    if (!stream && !reconnect()) return;

    auto watch = std::make_shared<StreamWatch>();
    auto relay = std::make_shared<StreamRelay>(stream, localSocket, toProxyChan, watch);
    relay->Start();
    uint64_t hook = ctx->OnDone([watch] { watch->signalCtx(); });

    bool ctxFired = watch->wait();

    // Teardown: cancel the stream, stop the sender, wait for both tasks.
    if (cancel) cancel();
    relay->StopSend();
    relay->Wait();
    ctx->RemoveOnDone(hook);

    if (ctxFired) return;
    quovel::log::Print("gRPC stream disconnected, attempting reconnection...");
    stream.reset();
    cancel = nullptr;
  }
}

}  // namespace quovel::helper
