/*
 * Carries datagrams between mosh-client's loopback socket and the session, over an attach stream,
 * straight UDP, or UDP first and then the stream. Start sets up the sockets, the first stream and
 * the way in use, and only then starts the loops. localLoop handles the way in and remembers the
 * sender's address; directLoop and the streams' callback send replies there through toMoshClient.
 * streamLoop replaces a stream that ended and publishes the new one in stream_, where localLoop
 * picks it up. The mutex guards what the loops share, while the choice of way is an atomic flag.
 */
#include "cmd/quovel-client/relay.h"

#include <optional>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "cmd/quovel-client/attach_errors.h"
#include "cmd/quovel-client/backoff.h"
#include "proto/wire.h"

namespace quovel::client {
namespace {

using Clock = std::chrono::steady_clock;

std::string hostPort(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos && host[0] != '[';
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

Relay::Relay(RelayOptions opts) : opts_(std::move(opts)) {
  if (opts_.channel) stub_ = quovel::client::MoshClient::NewStub(opts_.channel);
}

int Relay::LocalPort() const { return local_ ? local_->LocalAddr().Port() : 0; }

std::string Relay::GaveUpText() {
  absl::MutexLock l(&mu_);
  return gaveUpText_;
}

std::shared_ptr<AttachStream> Relay::openStream(bool waitForReady) {
  return std::make_shared<AttachStream>(
      *stub_, opts_.port, opts_.host, waitForReady,
      [this](const std::string& d) { toMoshClient(d.data(), d.size()); });
}

Err Relay::Start() {
  net::UDPAddr loopback;
  // Port 0 lets the kernel pick a free port, which LocalPort reports once the socket is bound.
  if (Err e = net::ResolveUDPAddr("127.0.0.1:0", &loopback)) return e;
  if (Err e = net::UDPConn::Listen(loopback, &local_)) {
    return Err::Wrap("cannot bind a loopback datagram socket: ", e);
  }
  // Wakes the local loop now and then so that auto mode can fall back while
  // mosh-client is quiet.
  if (Err e = local_->SetReadTimeout(std::chrono::milliseconds(250))) return e;

  if (opts_.transport != Transport::kGrpc) {
    net::UDPAddr pub;
    if (Err e = net::ResolveUDPAddr(hostPort(opts_.host, opts_.port), &pub)) {
      return Err::Wrap("bad session address " + Quote(opts_.host) + ": ", e);
    }
    if (Err e = net::UDPConn::Dial(pub, &direct_)) {
      return Err::Wrap("cannot send to " + pub.String() + ": ", e);
    }
  }
  useStream_ = opts_.transport == Transport::kGrpc;

  std::shared_ptr<AttachStream> first;
  if (opts_.transport != Transport::kUdp) {
    first = openStream(false);
    // A first stream that is not accepted ends Start with the reason, before any thread runs. Only
    // streams that end after this point are retried, by streamLoop.
    if (!first->WaitAccepted(opts_.acceptLimit)) {
      grpc::Status st = first->WaitDone();
      return Err::Rpc(st.error_code(), AttachFailureText(st, opts_.proxy, opts_.port));
    }
    ++attaches_;
    log::Print("attached to the session on port " + std::to_string(opts_.port) + " through " +
               opts_.proxy);
    absl::MutexLock l(&mu_);
    stream_ = first;
  }

  // The loops read local_, direct_ and stub_ without a lock, so these must be set before this
  // point and stay unchanged. The threads are detached and hold `this`, so the Relay must live as
  // long as they run.
  std::thread([this] { localLoop(); }).detach();
  if (first) std::thread([this, first] { streamLoop(first); }).detach();
  if (direct_) std::thread([this] { directLoop(); }).detach();
  return {};
}

void Relay::toMoshClient(const void* data, size_t len) {
  net::UDPAddr to;
  {
    // The address is copied so that the lock is not held during the send; the direct loop and the
    // streams' callbacks can both come through here.
    absl::MutexLock l(&mu_);
    to = moshClient_;
  }
  if (!to.valid()) return;  // mosh-client has not spoken yet
  local_->WriteTo(data, len, to).Ignore();  // a datagram lost: Mosh sends again
}

void Relay::localLoop() {
  char buf[proto::kDatagramSize];
  for (;;) {
    size_t n = 0;
    net::UDPAddr from;
    Err e = local_->ReadFrom(buf, sizeof buf, &n, &from);
    const auto now = Clock::now();
    if (e) {
      if (!e.IsTimeout()) return;  // the socket is gone
      maybeFallBack(now);
      continue;
    }
    std::shared_ptr<AttachStream> stream;
    {
      absl::MutexLock l(&mu_);
      moshClient_ = from;
      stream = stream_;
      // Only the first datagram without an answer sets the time. If each one did, steady typing
      // would push the fallback off for ever.
      if (!useStream_ && unanswered_ == Clock::time_point{}) unanswered_ = now;
    }
    if (useStream_) {
      if (stream) stream->Write(std::string(buf, n));
    } else {
      direct_->Write(buf, n).Ignore();  // a datagram lost: Mosh sends again
      // Checked here as well as on read timeouts, because a busy mosh-client may never let the
      // read time out. The datagram just sent is not repeated on the stream; the next one is the
      // first to go there.
      maybeFallBack(now);
    }
  }
}

void Relay::maybeFallBack(Clock::time_point now) {
  if (opts_.transport != Transport::kAuto || useStream_) return;
  absl::MutexLock l(&mu_);
  // With the default of 3000 ms and datagrams sent at 0, 1 and 2 s, the wait counts from 0: a
  // check at 2.9 s changes nothing, one at 3 s switches. The switch is final, as nothing sets
  // useStream_ back to false.
  if (unanswered_ == Clock::time_point{} || now - unanswered_ < opts_.fallbackAfter) return;
  useStream_ = true;
  log::Print("nothing came back from " + opts_.host + ":" + std::to_string(opts_.port) +
             " over UDP in " + FormatDuration(opts_.fallbackAfter) + ": using the stream");
}

void Relay::directLoop() {
  char buf[proto::kDatagramSize];
  for (;;) {
    size_t n = 0;
    Err e = direct_->Read(buf, sizeof buf, &n);
    if (e) {
      if (e.IsTimeout()) continue;
      // A refusal from the port (ICMP) shows on the next read; go on.
      if (!e.Errno()) return;
      // The pause keeps an error that returns at once on every read from turning the loop into a
      // busy spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    {
      absl::MutexLock l(&mu_);
      // Any datagram from the public port counts as an answer, whichever one it replies to; the
      // next one sent straight starts a new wait.
      unanswered_ = Clock::time_point{};
    }
    toMoshClient(buf, n);
  }
}

void Relay::streamLoop(std::shared_ptr<AttachStream> stream) {
  Backoff backoff(opts_.backoffBase, std::chrono::milliseconds(5000));
  // An ended stream is dropped only when the next one has ended too: by
  // then gRPC is long done with it.
  std::shared_ptr<AttachStream> previous;
  std::optional<Clock::time_point> refusedSince;
  for (;;) {
    grpc::Status st = stream->WaitDone();
    {
      absl::MutexLock l(&mu_);
      if (stream_ == stream) stream_.reset();
    }
    const auto now = Clock::now();
    if (IsRefusal(st.error_code())) {
      // The time runs from the first refusal, and only an accepted stream clears it; an end for
      // another reason in between does not. With the default 60000 ms, refusals at 0 and 59 s lead
      // to another try, and one at 60 s gives up.
      if (!refusedSince) refusedSince = now;
      if (now - *refusedSince >= opts_.refusedLimit) {
        absl::MutexLock l(&mu_);
        // The text is stored before Notify, so that whoever wakes on GaveUp finds it ready.
        gaveUpText_ = AttachFailureText(st, opts_.proxy, opts_.port);
        gaveUp_.Notify();
        return;
      }
    }
    const auto wait = backoff.Next();
    log::Print("stream ended (" + std::to_string(st.error_code()) + ": " + st.error_message() +
               "); opening another in " + FormatDuration(wait));
    std::this_thread::sleep_for(wait);
    previous = std::move(stream);
    stream = openStream(true);
    // A stream not accepted in time is never published, so localLoop keeps dropping datagrams. The
    // loop then collects its status through WaitDone, and the backoff keeps its state because only
    // acceptance resets it.
    if (stream->WaitAccepted(std::chrono::milliseconds(10000))) {
      ++attaches_;
      backoff.Reset();
      refusedSince.reset();
      log::Print("attached again");
      absl::MutexLock l(&mu_);
      stream_ = stream;
    }
  }
}

}  // namespace quovel::client
