// Where a udp session's envelopes for quovel go, in process: after an
// envelope that came to this instance's own socket, from this instance to
// the address quovel sent from, leaving from the address it sent to; after
// one that another instance carried here, through that instance, with the
// addresses as it saw them; and back to the own socket as soon as quovel is
// heard directly again, also when only the address it sent to changed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <absl/synchronization/mutex.h>

#include "base/log.h"
#include "proto/readers.h"
#include "proxy/counters.h"
#include "proxy/peer_via.h"
#include "proxy/session_envelope.h"
#include "proxy/session_manager.h"
#include "tests/support/mosh_client_socket.h"
#include "tests/support/request_envelopes.h"
#include "tests/support/udp_conns.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using quovel::net::UDPAddr;
using quovel::test::ResolveUDP;

// One envelope for quovel as it left: through which way, to and from where.
struct Sent {
  std::string way;  // "direct" or the instance's name
  std::string to, local;
  std::string bytes;
};

class Recorder {
 public:
  void Add(Sent s) {
    absl::MutexLock l(&mu_);
    sent_.push_back(std::move(s));
  }
  std::vector<Sent> Take() {
    absl::MutexLock l(&mu_);
    return std::move(sent_);
  }
  size_t Size() {
    absl::MutexLock l(&mu_);
    return sent_.size();
  }

 private:
  absl::Mutex mu_;
  std::vector<Sent> sent_ ABSL_GUARDED_BY(mu_);
};

// An instance of the fleet as the session sees it; `up` false plays one
// whose peer link has gone (it takes nothing).
class RecordingVia final : public quovel::proxy::PeerVia {
 public:
  RecordingVia(std::string name, Recorder* r, bool up) : name_(std::move(name)), r_(r), up_(up) {}
  bool Send(const UDPAddr& to, const UDPAddr& local, const uint8_t* data, size_t n) override {
    if (!up_) return false;
    r_->Add({name_, to.String(), local.Host(), std::string(reinterpret_cast<const char*>(data), n)});
    return true;
  }
  const std::string& Name() const override { return name_; }

 private:
  const std::string name_;
  Recorder* const r_;
  const bool up_;
};

TEST(SessionEnvelope, AnswersGoTheWayQuovelWasLastHeard) {
  struct QuietLog {
    QuietLog() { quovel::log::SetSink([](std::string_view) {}); }
    ~QuietLog() { quovel::log::SetSink(nullptr); }
  } quiet;  // outlives the manager, which logs as it stops
  Recorder rec;
  quovel::proxy::Counters counters;
  quovel::proxy::ManagerConfig cfg;
  cfg.publicHost = "127.0.0.41";
  cfg.publicBind = ResolveUDP("127.0.0.41:0");
  quovel::proxy::SessionManager mgr(cfg, &counters);
  mgr.SetEnvelopeSender([&rec](const UDPAddr& to, const UDPAddr& local, const uint8_t* d,
                               size_t n) {
    rec.Add({"direct", to.String(), local.Host(), std::string(reinterpret_cast<const char*>(d), n)});
  });
  ASSERT_FALSE(mgr.Start());
  const UDPAddr q1 = ResolveUDP("127.0.0.44:40000"), q2 = ResolveUDP("127.0.0.44:40001");
  const UDPAddr ownA = ResolveUDP("127.0.0.41:0"), ownA2 = ResolveUDP("127.0.0.43:0");
  const UDPAddr atB = ResolveUDP("127.0.0.42:0");
  auto open = mgr.Open(quovel::proxy::Transport::kUDP, "127.0.0.44", "test", &q1, &ownA);
  ASSERT_TRUE(open.session);
  const std::string token = open.session->token;
  const auto viaB = std::make_shared<RecordingVia>("b", &rec, true);
  const auto viaC = std::make_shared<RecordingVia>("c", &rec, true);
  const auto gone = std::make_shared<RecordingVia>("gone", &rec, false);

  quovel::test::MoshClient client("127.0.0.45");
  const std::string ping = "from the Mosh client";
  struct Step {
    const char* name;
    UDPAddr from, local;
    std::shared_ptr<quovel::proxy::PeerVia> via;
    const char* way;  // expected; null: nothing leaves
    UDPAddr to;
    std::string localHost;
  };
  const std::vector<Step> steps = {
      {"directly", q1, ownA, nullptr, "direct", q1, "127.0.0.41"},
      {"through b", q1, atB, viaB, "b", q1, "127.0.0.42"},
      {"through b, quovel moved", q2, atB, viaB, "b", q2, "127.0.0.42"},
      {"through c", q2, atB, viaC, "c", q2, "127.0.0.42"},
      {"directly again", q2, ownA, nullptr, "direct", q2, "127.0.0.41"},
      {"directly at another own address", q2, ownA2, nullptr, "direct", q2, "127.0.0.43"},
      {"through b again", q2, atB, viaB, "b", q2, "127.0.0.42"},
      {"through an instance whose link is gone", q2, atB, gone, nullptr, q2, ""},
      {"directly once more", q1, ownA, nullptr, "direct", q1, "127.0.0.41"},
  };
  quovel::proto::Request req = quovel::test::DataRequest(token, nullptr);  // a keepalive
  quovel::proto::ProxyDataRequest scratch;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    ASSERT_TRUE(quovel::proxy::ApplySessionEnvelope(mgr, req, &scratch, st.from, st.local, st.via));
    client.SendTo("127.0.0.41", open.session->port, ping);
    if (!st.way) {
      // Given to the instance, which dropped it: never sent directly instead.
      EXPECT_FALSE(quovel::test::WaitUntil([&] { return rec.Size() > 0; }, 300ms));
      EXPECT_EQ(counters.fromClient.load(), static_cast<uint64_t>(&st - &steps[0] + 1));
      continue;
    }
    ASSERT_TRUE(quovel::test::WaitUntil([&] { return rec.Size() > 0; }, 2s));
    std::vector<Sent> sent = rec.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].way, st.way);
    EXPECT_EQ(sent[0].to, st.to.String());
    EXPECT_EQ(sent[0].local, st.localHost);
    quovel::proto::Response r;
    quovel::proto::ProxyDataResponse d;
    ASSERT_TRUE(quovel::proto::ParseResponse(sent[0].bytes, &r));
    ASSERT_TRUE(d.ParseFromString(r.message()));
    EXPECT_EQ(d.message(), ping);
  }

  // The end of the session goes the same way as its datagrams.
  ASSERT_TRUE(quovel::proxy::ApplySessionEnvelope(mgr, req, &scratch, q2, atB, viaC));
  EXPECT_TRUE(mgr.Close(open.session, "test", true));
  std::vector<Sent> sent = rec.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].way, "c");
  EXPECT_EQ(sent[0].to, q2.String());
  quovel::proto::Response r;
  ASSERT_TRUE(quovel::proto::ParseResponse(sent[0].bytes, &r));
  EXPECT_EQ(quovel::proto::GetType(r), quovel::proto::Response::CLOSE_SESSION);
  // A session that is gone takes nothing more.
  EXPECT_FALSE(quovel::proxy::ApplySessionEnvelope(mgr, req, &scratch, q2, ownA, nullptr));
  mgr.Stop();
}

}  // namespace
