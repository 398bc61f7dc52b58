/*
 * Keeps one etcd watch on a prefix going from a thread that loops over streams: pick a connection,
 * open a stream, ask for changes from next_ on, hand them to the owner, and after a break pause
 * and begin again. next_ is the only progress carried from one stream to the next, so its value
 * decides what is repeated or missed. Stop reaches the thread through mu_: it sets stopping_ and
 * calls cancel_, which run() points at the stream in use. Only a stop or a compaction ends the
 * loop.
 */
#include "proxy/etcd_watch.h"

#include <absl/time/time.h>

#include <algorithm>

#include "base/log.h"
#include "proxy/etcd_api.h"
#include "proxy/etcd_stream.h"

namespace quovel::proxy {
namespace {

using WatchStream = EtcdStream<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>;

// How long etcd gets to confirm a new watch before the next endpoint is
// tried.
constexpr auto kCreateWait = std::chrono::seconds(5);
// A wait for events that ends without one just waits again (a dead
// connection is found by gRPC's keepalive, which ends the stream).
constexpr auto kEventWait = std::chrono::seconds(60);
// Pauses between broken streams: the first and the longest.
constexpr auto kFirstRewatchPause = std::chrono::milliseconds(50);
constexpr auto kMaxRewatchPause = std::chrono::seconds(1);

}  // namespace

// rangeEnd_ and next_ read opts_, not the moved-from parameter, so opts_ must stay declared before
// them in the class.
EtcdWatch::EtcdWatch(EtcdClient* client, EtcdWatchOptions opts)
    : client_(client),
      opts_(std::move(opts)),
      rangeEnd_(EtcdPrefixEnd(opts_.prefix)),
      next_(opts_.startRevision) {}

EtcdWatch::~EtcdWatch() { Stop(); }

Err EtcdWatch::Start(EtcdClient* client, EtcdWatchOptions opts, std::unique_ptr<EtcdWatch>* out) {
  // etcd takes a start revision of 0 as "from now on", which would silently skip changes made
  // since the owner's read.
  if (opts.startRevision < 1) {
    return Err::New("etcd watch: the start revision must be 1 or more");
  }
  if (!opts.onEvents) return Err::New("etcd watch: no event handler");
  std::unique_ptr<EtcdWatch> w(new EtcdWatch(client, std::move(opts)));
  // From here on a handler may run, even before *out is set.
  w->thread_ = std::thread(&EtcdWatch::run, w.get());
  *out = std::move(w);
  return {};
}

bool EtcdWatch::pause(EtcdClock::duration d) {
  const auto until = EtcdClock::now() + d;
  absl::MutexLock l(&mu_);
  for (;;) {
    if (stopping_) return false;
    auto now = EtcdClock::now();
    if (now >= until) return true;
    mu_.AwaitWithTimeout(absl::Condition(&stopping_), absl::FromChrono(until - now));
  }
}

void EtcdWatch::run() {
  auto retryPause = EtcdClock::duration(kFirstRewatchPause);
  bool failing = false;
  for (;;) {
    // The predicate locks mu_ itself, so mu_ must not be held here.
    EtcdClient::Conn conn = client_->Pick(EtcdClock::now() + kCreateWait, [this] {
      absl::MutexLock l(&mu_);
      return stopping_;
    });
    auto stream = std::make_shared<WatchStream>();
    {
      // One lock covers the test and the setting of cancel_: a Stop either came earlier and is
      // seen here, or comes later and finds a stream to cancel.
      absl::MutexLock l(&mu_);
      if (stopping_) return;
      cancel_ = [stream] { stream->Cancel(); };
    }
    streams_.fetch_add(1, std::memory_order_relaxed);
    auto stub = etcdserverpb::Watch::NewStub(conn.channel);
    stream->Open([&](grpc::ClientContext* ctx, grpc::CompletionQueue* cq) {
      return stub->PrepareAsyncWatch(ctx, cq);
    });

    etcdserverpb::WatchRequest req;
    auto* create = req.mutable_create_request();
    create->set_key(opts_.prefix);
    create->set_range_end(rangeEnd_);
    create->set_start_revision(next_.load(std::memory_order_relaxed));
    // etcd then says now and then how far the watch has got even when
    // nothing changed, so that a resume need not go back further.
    create->set_progress_notify(true);
    Err err = stream->Write(req, EtcdClock::now() + kCreateWait);
    bool created = false;
    while (!err) {
      etcdserverpb::WatchResponse resp;
      err = stream->Read(&resp, EtcdClock::now() + (created ? EtcdClock::duration(kEventWait)
                                                            : EtcdClock::duration(kCreateWait)));
      if (err) {
        // Quiet after creation is normal, and the read stays posted for the next round; before
        // creation a timeout counts as a broken stream.
        if (created && err.IsTimeout()) err = {};
        continue;
      }
      // etcd marks a compaction answer as canceled too, so this test must come before that one, or
      // the loop would keep asking for a revision that is gone.
      if (resp.compact_revision() != 0) {
        compacted_.store(true, std::memory_order_release);
        log::Print("etcd: the watch of " + opts_.prefix + " needs revision " +
                   std::to_string(next_.load()) + ", but etcd has compacted up to revision " +
                   std::to_string(resp.compact_revision()));
        {
          absl::MutexLock l(&mu_);
          cancel_ = nullptr;
        }
        stream->Close().Ignore();  // cancelled: how it ended is of no interest
        if (opts_.onCompacted) opts_.onCompacted(resp.compact_revision());
        return;
      }
      if (resp.canceled()) {
        err = Err::New("etcd ended the watch: " + resp.cancel_reason());
        break;
      }
      if (resp.created()) {
        created = true;
        if (failing) {
          log::Print("etcd: the watch of " + opts_.prefix + " goes on through " + conn.endpoint +
                     " from revision " + std::to_string(next_.load()));
          failing = false;
        }
        retryPause = kFirstRewatchPause;
      }
      if (resp.events_size() > 0) {
        std::vector<EtcdEvent> events;
        events.reserve(static_cast<size_t>(resp.events_size()));
        for (const mvccpb::Event& ev : resp.events()) {
          EtcdEvent e;
          e.type = ev.type() == mvccpb::Event::DELETE ? EtcdEvent::Type::kDelete
                                                     : EtcdEvent::Type::kPut;
          e.kv = EtcdKeyValueFrom(ev.kv());
          events.push_back(std::move(e));
        }
        // Must precede the move of events. With events at revisions 41, 41 and 42, next_ becomes
        // 43, and a handler that asks NextRevision already sees that.
        next_.store(events.back().kv.modRevision + 1, std::memory_order_release);
        opts_.onEvents(std::move(events));
      } else if (created && !resp.created()) {
        // A progress notification: every change up to this revision has
        // been sent.
        int64_t rev = resp.header().revision() + 1;
        // The created answer is kept out because its header has etcd's current revision, not the
        // watch's progress: with next_ at 43 and a header at 60, a break would resume from 61 and
        // lose changes.
        if (rev > next_.load(std::memory_order_relaxed)) {
          next_.store(rev, std::memory_order_release);
        }
      }
    }

    bool stopped;
    {
      absl::MutexLock l(&mu_);
      cancel_ = nullptr;
      stopped = stopping_;
    }
    Err ended = stream->Close();
    // Leaves before Failed, so that a stop's own cancel is not held against the endpoint.
    if (stopped) return;
    client_->Failed(conn.index);
    if (!failing) {
      failing = true;
      log::Print("etcd: the watch of " + opts_.prefix + " through " + conn.endpoint +
                 " broke (" + (ended ? ended.Text() : err.Text()) + "); resuming from revision " +
                 std::to_string(next_.load()));
    }
    if (!pause(retryPause)) return;
    // Pauses run 50, 100, 200, 400, 800, then 1000 ms; only a confirmed watch sets them back.
    retryPause = std::min<EtcdClock::duration>(retryPause * 2, kMaxRewatchPause);
  }
}

void EtcdWatch::Stop() {
  {
    absl::MutexLock l(&mu_);
    stopping_ = true;
    if (cancel_) cancel_();
  }
  // After the first join the thread is no longer joinable, so a second Stop, such as the
  // destructor's, passes over this.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace quovel::proxy
