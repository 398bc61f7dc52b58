#include "bench/grpc_fleet.h"

#include <grpc/grpc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "bench/progress.h"
#include "proto/grpc_keepalive.h"
#include "proto/wire.h"

namespace qp = quovel::proto;

namespace bench {

namespace {

// quovel's own keepalive (proto/grpc_keepalive.h): a ping after 10 s, given
// up after 3 s, also without calls, no cap on pings without data.
grpc::ChannelArguments QuovelChannelArgs() {
  grpc::ChannelArguments args;
  qp::SetClientKeepalive(&args);
  // A subchannel pool of the channel's own: channels to the same address
  // would otherwise share one connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

constexpr size_t kMaxQueuedPerSession = 1024;

}  // namespace

GrpcFleet::GrpcFleet(std::string name, size_t capacity, int proxyPort, int sessionsPerConnection, int cqThreads)
    : Fleet(std::move(name), capacity), proxyPort_(proxyPort), perConnection_(std::max(sessionsPerConnection, 1)),
      cqThreads_(std::max(cqThreads, 1)), sides_(new Side[capacity]) {
  for (size_t i = 0; i < capacity; ++i) {
    Side& s = sides_[i];
    s.index = uint32_t(i);
    // The kind doubles as the index, so ops needs an entry for every OpKind; the address of an
    // entry is the tag that comes back in onOp.
    for (int k = 0; k < 6; ++k) s.ops[k] = Op{&s, OpKind(k)};
  }
  absl::MutexLock lk(&channelMu_);
  // The extra slot covers a last group that is not full: 10 sessions at 4 per connection use slots
  // 0 to 2, and 10 / 4 + 1 gives 3.
  channels_.resize(capacity / size_t(perConnection_) + 1);
}

GrpcFleet::~GrpcFleet() {
  StopLoop();
  // The queue threads must still be running here, because pending only falls when they report
  // completions. Shutdown then lets Next return false once a queue is drained, so the joins can
  // finish.
  bool drained = CancelAll(10000);
  for (auto& cq : cqs_) cq->Shutdown();
  for (auto& t : cqThreadsRunning_) t.join();
  if (!drained) {
    // Calls the library still reports on must outlive it: keep them.
    Progress("%s: calls still open after the cancel; their memory is left", name().c_str());
    (void)sides_.release();
  }
}

void GrpcFleet::StartQueues() {
  for (int k = 0; k < cqThreads_; ++k) cqs_.push_back(std::make_unique<grpc::CompletionQueue>());
  // A second loop, so that cqs_ has its full size before any thread reads it; push_back could
  // otherwise move the elements under a running thread.
  for (int k = 0; k < cqThreads_; ++k) cqThreadsRunning_.emplace_back([this, k] { drive(cqs_[size_t(k)].get()); });
}

bool GrpcFleet::IsOpen(size_t i) const { return i < Size() && sides_[i].state.load() == kOpen; }

int GrpcFleet::PublicPort(size_t i) const { return i < Size() ? sides_[i].port.load() : 0; }

std::shared_ptr<grpc::Channel> GrpcFleet::channelFor(size_t i) {
  size_t c = i / size_t(perConnection_);
  // Open's thread and the completion-queue threads both get here; the lock keeps two sessions of
  // one group from creating two channels.
  absl::MutexLock lk(&channelMu_);
  if (!channels_[c]) {
    channels_[c] = grpc::CreateCustomChannel("ipv4:127.0.0.1:" + std::to_string(proxyPort_),
                                             grpc::InsecureChannelCredentials(), QuovelChannelArgs());
    channelCount_++;
  }
  return channels_[c];
}

void GrpcFleet::startOpen(size_t i) {
  Side& s = sides_[i];
  s.state.store(kRequested);
  s.stub = qp::Quovel::NewStub(channelFor(i));
  s.nsCtx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(deadlineMs_.load()));
  grpc::CompletionQueue* cq = cqs_[i % cqs_.size()].get();
  s.ns = s.stub->PrepareAsyncNewSession(&s.nsCtx, s.nsReq, cq);
  // Counted before the call starts, because its completion may be handled on another thread before
  // this function returns.
  s.pending++;
  requested_++;
  s.ns->StartCall();
  s.ns->Finish(&s.nsResp, &s.nsStatus, &s.ops[kNewSession]);
}

// total is the size to reach, not a number to add: with 100 sessions there and a total of 250,
// indices 100 to 249 are opened. Up to inflight calls start here, and each answer starts one more
// in onOp until the indices run out or stop_ is set.
OpenResult GrpcFleet::Open(size_t total, int inflight, bool stopAtRefusal, int timeoutMs) {
  total = std::min(total, Capacity());
  size_t from = Size();
  next_ = from;
  total_ = total;
  stopAtRefusal_ = stopAtRefusal;
  stop_ = false;
  requested_ = opened_ = refused_ = failed_ = attached_ = headerFailed_ = 0;
  lastAnswer_ = lastAttach_ = 0;
  deadlineMs_ = timeoutMs;
  {
    absl::MutexLock lk(&openMu_);
    answerNs_.clear();
    firstRefusal_.clear();
  }
  size_ = total;  // the completion-queue threads only touch [from, total)
  int64_t t0 = MonoNs();
  t0_ = t0;
  for (int k = 0; k < inflight; ++k) {
    // Completions claim indices from the same counter, and it can run past total, hence the >=
    // tests.
    size_t i = next_.fetch_add(1);
    if (i >= total) break;
    startOpen(i);
  }
  // Every call has its own deadline; the wait ends when all are answered,
  // or when nothing has been answered for longer than that.
  size_t seen = 0;
  int64_t lastProgress = t0;
  for (;;) {
    size_t answered = opened_ + refused_ + failed_;
    bool issued = next_.load() >= total || stop_.load();
    // An opened session is not done until its stream has also produced headers or failed to, so
    // both stages are waited for.
    if (issued && answered >= requested_ && attached_ + headerFailed_ >= opened_) break;
    int64_t now = MonoNs();
    size_t progress = answered + attached_ + headerFailed_;
    if (progress != seen) {
      seen = progress;
      lastProgress = now;
    } else if (now - lastProgress > int64_t(timeoutMs + 2000) * 1000000) {
      break;
    }
    usleep(2000);
  }
  OpenResult r;
  r.requested = requested_;
  r.opened = opened_;
  r.refused = refused_;
  // Failed calls plus those without an answer: 100 requested, 90 opened, 4 refused and 3 failed
  // give 3 + (100 - 97) = 6. The min keeps the unsigned subtraction from wrapping.
  r.unanswered = failed_ + (requested_ - std::min<size_t>(requested_, opened_ + refused_ + failed_));
  r.attached = attached_;
  if (lastAnswer_) r.seconds = double(lastAnswer_ - t0) / 1e9;
  if (lastAttach_) r.attachSeconds = double(lastAttach_ - t0) / 1e9;
  absl::MutexLock lk(&openMu_);
  r.answerNs = answerNs_;
  std::sort(r.answerNs.begin(), r.answerNs.end());
  r.firstRefusal = firstRefusal_;
  return r;
}

void GrpcFleet::drive(grpc::CompletionQueue* cq) {
  void* tag;
  bool ok;
  while (cq->Next(&tag, &ok)) onOp(static_cast<Op*>(tag), ok);
}

// Each queue has one thread and a session stays on one queue, so completions of one session are
// handled one at a time. Follow-up operations raise pending before they start, and the decrement
// for the finished one comes last, so pending can't touch zero in between.
void GrpcFleet::onOp(Op* op, bool ok) {
  Side& s = *op->side;
  int64_t now = MonoNs();
  switch (op->kind) {
    case kNewSession: {
      if (ok && s.nsStatus.ok()) {
        // Stored before the state, so whoever sees kOpen also finds the port.
        s.port.store(int(s.nsResp.client_addr().port()));
        s.ctx.AddMetadata(qp::kSessionTokenMetadata, s.nsResp.session_token());
        s.rw = s.stub->PrepareAsyncProxyStream(&s.ctx, cqs_[s.index % cqs_.size()].get());
        s.pending += 2;
        s.state.store(kOpen);
        s.rw->StartCall(&s.ops[kStart]);
        s.rw->ReadInitialMetadata(&s.ops[kHeader]);
        opened_++;
        lastAnswer_ = now;
        absl::MutexLock lk(&openMu_);
        answerNs_.push_back(now - t0_.load());
      } else {
        s.state.store(kRefused);
        // These three codes count as refusals; others, such as DEADLINE_EXCEEDED, go to failed_
        // and end up in unanswered. The stop and firstRefusal_ below apply to both sorts.
        bool refusal = s.nsStatus.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ||
                       s.nsStatus.error_code() == grpc::StatusCode::INTERNAL ||
                       s.nsStatus.error_code() == grpc::StatusCode::UNAVAILABLE;
        (refusal ? refused_ : failed_)++;
        lastAnswer_ = now;
        if (stopAtRefusal_) stop_ = true;
        absl::MutexLock lk(&openMu_);
        if (firstRefusal_.empty())
          firstRefusal_ = std::to_string(int(s.nsStatus.error_code())) + ": " + s.nsStatus.error_message();
      }
      if (!stop_.load()) {
        size_t i = next_.fetch_add(1);
        if (i < total_.load()) startOpen(i);
      }
      break;
    }
    case kStart: {
      absl::MutexLock lk(&s.mu);
      s.started = true;
      // Headers can be reported before the start is; datagrams queued in between are sent from
      // here.
      if (ok && s.attached && !s.writing && !s.queue.empty()) startWriteLocked(s);
      break;
    }
    case kHeader: {
      if (ok) {
        {
          absl::MutexLock lk(&s.mu);
          s.attached = true;
          if (s.started && !s.writing && !s.queue.empty()) startWriteLocked(s);
        }
        attached_++;
        lastAttach_ = now;
        // One for Finish and one for the first Read. Finish is requested now and completes when
        // the stream ends, without waiting for a read or write to fail first.
        s.pending += 2;
        s.rw->Finish(&s.finalStatus, &s.ops[kFinish]);
        s.rw->Read(&s.in, &s.ops[kRead]);
      } else {
        headerFailed_++;
        s.pending++;
        s.rw->Finish(&s.finalStatus, &s.ops[kFinish]);
      }
      break;
    }
    case kRead:
      if (ok) {
        const std::string& m = s.in.message();
        QuovelReceived(s.index, reinterpret_cast<const uint8_t*>(m.data()), m.size());
        s.pending++;
        s.rw->Read(&s.in, &s.ops[kRead]);
      }
      break;
    case kWrite: {
      absl::MutexLock lk(&s.mu);
      s.writing = false;
      if (!ok) {
        // From here on QuovelSend counts errors instead of queueing.
        s.ended = true;
        s.queue.clear();
      } else if (!s.queue.empty()) {
        startWriteLocked(s);
      }
      break;
    }
    case kFinish: {
      absl::MutexLock lk(&s.mu);
      s.ended = true;
      s.queue.clear();
      s.state.store(kEnded);
      streamsEnded_++;
      break;
    }
  }
  s.pending--;
}

// gRPC allows one outstanding write per stream, so callers check writing first; kWrite clears it
// and sends the next in line.
void GrpcFleet::startWriteLocked(Side& s) {
  s.out.set_message(std::move(s.queue.front()));
  s.queue.pop_front();
  s.writing = true;
  s.pending++;
  s.rw->Write(s.out, &s.ops[kWrite]);
}

void GrpcFleet::QuovelSend(uint32_t i, const uint8_t* p, size_t n) {
  Side& s = sides_[i];
  absl::MutexLock lk(&s.mu);
  // Datagrams are dropped and counted when the stream can't take them. The limit leaves out the
  // one in flight, which startWriteLocked has already popped.
  if (s.ended || !s.attached || s.queue.size() >= kMaxQueuedPerSession) {
    CountQuovelSendError();
    return;
  }
  s.queue.emplace_back(reinterpret_cast<const char*>(p), n);
  if (!s.writing && s.started) startWriteLocked(s);
}

void GrpcFleet::QuovelKeepalive(uint32_t s) {
  // quovel's keepalive item: a ProxyDataRequest with an empty message.
  static const uint8_t none = 0;
  QuovelSend(s, &none, 0);
}

bool GrpcFleet::CancelAll(int timeoutMs) {
  size_t n = Size();
  for (size_t i = 0; i < n; ++i) {
    Side& s = sides_[i];
    uint8_t st = s.state.load();
    if (st == kRequested) s.nsCtx.TryCancel();
    if (st == kOpen || st == kEnded) s.ctx.TryCancel();
  }
  int64_t end = MonoNs() + int64_t(timeoutMs) * 1000000;
  for (;;) {
    size_t busy = 0;
    // Looks at pending rather than state, because kEnded can be set while a read or write is still
    // to be reported.
    for (size_t i = 0; i < n; ++i) busy += sides_[i].pending.load() > 0;
    if (!busy) return true;
    if (MonoNs() > end) return false;
    usleep(10000);
  }
}

}  // namespace bench
