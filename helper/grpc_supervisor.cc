// gRPC-mode relay: one local socket reader for the whole run and, for each
// stream, a receiver and a sender; a broken stream is opened again with
// backoff until the run's cancellation signal fires.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "helper/datagram_queue.h"
#include "helper/grpc_conn.h"
#include "helper/helper.h"
#include "helper/proxy_stream_client.h"
#include "helper/udp_conn.h"

namespace helper {

namespace {

using quovel::proto::ProxyDataRequest;
using quovel::proto::ProxyDataResponse;

constexpr size_t kQueueCapacity = 100;
constexpr size_t kBufferSize = 2048;
constexpr auto kLocalReadTimeout = std::chrono::seconds(5);
constexpr std::chrono::nanoseconds kInitialBackoff = std::chrono::milliseconds(500);
constexpr std::chrono::nanoseconds kMaxBackoff = std::chrono::seconds(3);

// What the supervisor of one stream waits on: failure signals from the two
// stream tasks (streamErrChan) and the firing of the run's context.
struct StreamWatch {
  std::mutex mu;
  std::condition_variable cv;
  int failures = 0;
  bool ctxFired = false;

  void signalFailure() {
    {
      std::lock_guard<std::mutex> lk(mu);
      ++failures;
    }
    cv.notify_all();
  }
  void signalCtx() {
    {
      std::lock_guard<std::mutex> lk(mu);
      ctxFired = true;
    }
    cv.notify_all();
  }
  // Waits for either; true when it was the context.
  bool wait() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [this] { return failures > 0 || ctxFired; });
    return ctxFired;
  }
};

// Counts the latch down on every way out of a task.
struct CountDown {
  std::latch& latch;
  ~CountDown() { latch.count_down(); }
};

void localReader(ContextPtr ctx, std::shared_ptr<UDPConn> localSocket,
                 std::shared_ptr<DatagramQueue> toProxyChan) {
  pthread_setname_np(pthread_self(), "quovel-reader");
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  // The receive timeout holds for every read, so each read waits at most
  // 5 s; a failure to set it is ignored.
  (void)localSocket->SetReadTimeout(kLocalReadTimeout);
  for (;;) {
    if (ctx->Done()) return;
    size_t n = 0;
    Err err = localSocket->Read(buf.get(), kBufferSize, &n);
    if (!err) {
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

void streamReceiver(std::shared_ptr<ProxyStreamClient> stream,
                    std::shared_ptr<UDPConn> localSocket, StreamWatch* watch,
                    std::latch* done) {
  CountDown cd{*done};
  pthread_setname_np(pthread_self(), "quovel-recv");
  ProxyDataResponse resp;  // reused for every message
  for (;;) {
    if (Err err = stream->Recv(&resp)) {
      quovel::log::Print("gRPC stream recv error: " + err.Text());
      watch->signalFailure();
      return;
    }
    const std::string& msg = resp.message();
    if (!msg.empty()) {
      if (Err err = localSocket->Write(msg.data(), msg.size())) {
        quovel::log::Print("socket write error: " + err.Text());
        watch->signalFailure();
        return;
      }
    } else if (Err err = localSocket->Write(msg.data(), 0)) {
      quovel::log::Print("write error on keepalive: " + err.Text());
    }
  }
}

void streamSender(std::shared_ptr<ProxyStreamClient> stream,
                  std::shared_ptr<DatagramQueue> toProxyChan,
                  const DatagramQueue::StopSignal* stopSend, StreamWatch* watch,
                  std::latch* done) {
  CountDown cd{*done};
  pthread_setname_np(pthread_self(), "quovel-send");
  std::string item;
  ProxyDataRequest req;
  for (;;) {
    if (!toProxyChan->Take(&item, *stopSend)) return;
    if (toProxyChan->Stopped(*stopSend)) return;  // the element is dropped
    // Present even when empty: an empty item is a keepalive.
    req.set_message(std::move(item));
    if (Err err = stream->Send(&req)) {
      quovel::log::Print("gRPC stream send error: " + err.Text());
      watch->signalFailure();
      return;
    }
  }
}

}  // namespace

void Helper::RunGRPCSupervisor(ContextPtr ctx, std::shared_ptr<UDPConn> localSocket) {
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

  // One reconnection cycle; false when ctx fired.
  auto reconnect = [&]() -> bool {
    std::chrono::nanoseconds backoffDelay = kInitialBackoff;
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
    if (!stream && !reconnect()) return;

    auto watch = std::make_shared<StreamWatch>();
    DatagramQueue::StopSignal stopSend;
    std::latch tasks(2);
    std::thread receiver(streamReceiver, stream, localSocket, watch.get(), &tasks);
    std::thread sender(streamSender, stream, toProxyChan, &stopSend, watch.get(), &tasks);
    uint64_t hook = ctx->OnDone([watch] { watch->signalCtx(); });

    bool ctxFired = watch->wait();

    // Teardown: cancel the stream, stop the sender, wait for both tasks.
    if (cancel) cancel();
    toProxyChan->Stop(stopSend);
    tasks.wait();
    receiver.join();
    sender.join();
    ctx->RemoveOnDone(hook);

    if (ctxFired) return;
    quovel::log::Print("gRPC stream disconnected, attempting reconnection...");
    stream.reset();
    cancel = nullptr;
  }
}

}  // namespace helper
