// Vouchers between the members of a fleet: when a member grants one (a
// table of asks against the member's state), how long a set of vouchers
// covers, and, with a member joined to a real etcd, that a voucher it
// grants is a promise it keeps (no slot claimed until it has passed),
// while a member whose lease etcd renews refuses an asker that has gone
// unanswered for longer.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proxy/etcd_client.h"
#include "proxy/etcd_endpoints.h"
#include "proxy/etcd_membership.h"
#include "proxy/vouch_rules.h"
#include "tests/support/etcd_cluster.h"

namespace {

using namespace std::chrono_literals;
using quovel::proxy::VouchAsk;
using quovel::proxy::VouchedUntil;
using quovel::proxy::VouchRefusal;
using quovel::proxy::VouchState;

VouchAsk askOf(std::string asker, std::string member, int64_t unanswered,
               std::vector<std::string> members) {
  VouchAsk a;
  a.asker = std::move(asker);
  a.member = std::move(member);
  a.unansweredMs = unanswered;
  a.members = std::move(members);
  return a;
}

VouchState healthyOrNot(int64_t answeredMs, std::set<std::string> known = {"m", "x"}) {
  VouchState s;
  s.self = "m";
  s.haveLease = true;
  s.answeredMs = answeredMs;
  s.known = std::move(known);
  return s;
}

TEST(VouchRules, WhenAMemberVouches) {
  struct Case {
    const char* name;
    VouchAsk ask;
    VouchState state;
    const char* refusal;  // a piece of the refusal; empty: granted
  };
  VouchState claiming = healthyOrNot(5000);
  claiming.claiming = true;
  VouchState noLease = healthyOrNot(5000);
  noLease.haveLease = false;
  VouchState stopping = healthyOrNot(5000);
  stopping.stopping = true;
  const Case cases[] = {
      {"both cut off: last answer before the asker's", askOf("x", "m", 800, {"m", "x"}),
       healthyOrNot(1500), ""},
      {"answered at the same moment", askOf("x", "m", 800, {"m", "x"}), healthyOrNot(800), ""},
      {"etcd answered the member since", askOf("x", "m", 800, {"m", "x"}), healthyOrNot(300),
       "etcd answered this member 300 ms ago"},
      {"answered just after the asker's first unanswered one",
       askOf("x", "m", 800, {"m", "x"}), healthyOrNot(800 - quovel::proxy::kVouchSlackMs), ""},
      {"answered longer after than that", askOf("x", "m", 800, {"m", "x"}),
       healthyOrNot(800 - quovel::proxy::kVouchSlackMs - 1), "etcd answered this member"},
      {"asked for another member", askOf("x", "n", 800, {"m", "n", "x"}), healthyOrNot(1500),
       "asked for member n, this is m"},
      {"asked by itself", askOf("m", "m", 800, {"m"}), healthyOrNot(1500), "asked by itself"},
      {"no asker", askOf("", "m", 800, {"m"}), healthyOrNot(1500), "asked by itself"},
      {"claiming", askOf("x", "m", 800, {"m", "x"}), claiming, "claiming"},
      {"registering again", askOf("x", "m", 800, {"m", "x"}), noLease, "registering"},
      {"stopping", askOf("x", "m", 800, {"m", "x"}), stopping, "stopping"},
      {"a member the asker does not know", askOf("x", "m", 800, {"m", "x"}),
       healthyOrNot(1500, {"m", "x", "y"}), "does not know member y"},
      {"the asker knows more than the member", askOf("x", "m", 800, {"m", "x", "y"}),
       healthyOrNot(1500, {"m", "x"}), ""},
      {"an asker the member has not seen", askOf("x", "m", 800, {"m", "x"}),
       healthyOrNot(1500, {"m"}), "instance x is not a member here"},
  };
  for (const Case& c : cases) {
    const std::string got = VouchRefusal(c.ask, c.state);
    if (std::string(c.refusal).empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_NE(got.find(c.refusal), std::string::npos) << c.name << ": " << got;
    }
  }
}

TEST(VouchRules, VouchersCoverUpToTheEarliestLessTheMargin) {
  struct Case {
    const char* name;
    std::vector<std::string> members;
    std::map<std::string, int64_t> grants;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"one member", {"b"}, {{"b", 5000}}, 4000},
      {"the earliest of two", {"b", "c"}, {{"b", 5000}, {"c", 4500}}, 3500},
      {"a member without a voucher", {"b", "c"}, {{"b", 5000}}, std::nullopt},
      {"vouchers of members no longer in the view are ignored", {"b"},
       {{"b", 5000}, {"gone", 100}}, 4000},
      {"nobody to ask", {}, {{"b", 5000}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VouchedUntil(c.members, c.grants, 1000), c.want) << c.name;
  }
}

// A member joined to a real etcd: its lease is renewed, so it refuses an
// asker unanswered for longer than its own last answer; a voucher it
// grants (to an asker unanswered for no time at all) stops every claim
// until the promise has passed, and the claim goes through after it. A
// member that has just started claims nothing for as long as a promise of
// its earlier run could last.
TEST(EtcdVouch, AGrantedVoucherIsAPromiseTheClaimKeeps) {
  quovel::test::EtcdClusterOptions eo;
  std::unique_ptr<quovel::test::EtcdCluster> etcd;
  ASSERT_EQ(quovel::test::EtcdCluster::Start(eo, &etcd), "");
  quovel::proxy::EtcdClientOptions co;
  ASSERT_FALSE(quovel::proxy::ParseEtcdEndpoints(etcd->Endpoints(), &co.endpoints));
  std::unique_ptr<quovel::proxy::EtcdClient> client;
  ASSERT_FALSE(quovel::proxy::EtcdClient::Create(co, &client));
  quovel::proxy::EtcdMembershipOptions mo;
  mo.id = "m";
  mo.slot = "127.0.0.51";
  mo.ttl = 3s;
  std::unique_ptr<quovel::proxy::EtcdMembership> m;
  quovel::Err e = quovel::proxy::EtcdMembership::Join(client.get(),
                                                      quovel::proxy::EtcdKeys("/vouch/"), mo, &m);
  ASSERT_FALSE(e) << e.Text();

  // A new process keeps whatever promise its earlier run may have given.
  bool won = false;
  EXPECT_TRUE(m->ClaimSlot("127.0.0.52", &won)) << "claimed at once after the start";
  EXPECT_FALSE(won);
  std::this_thread::sleep_until(m->PromisedUntil() + 50ms);

  // Renewed every second: an asker unanswered for 5 s is on its own.
  std::string r = m->Vouch(askOf("x", "m", 5000, {"m", "x"}), {"m", "x"});
  EXPECT_NE(r.find("etcd answered this member"), std::string::npos) << r;
  EXPECT_EQ(m->VouchersGiven(), 0u);
  quovel::Err claimed = m->ClaimSlot("127.0.0.52", &won);
  EXPECT_FALSE(claimed) << claimed.Text();
  EXPECT_TRUE(won);

  const auto before = quovel::proxy::EtcdClock::now();
  r = m->Vouch(askOf("x", "m", 0, {"m", "x"}), {"m", "x"});
  EXPECT_EQ(r, "");
  EXPECT_EQ(m->VouchersGiven(), 1u);
  const auto until = m->PromisedUntil();
  EXPECT_GE(until, before + quovel::proxy::EtcdMembership::kPromise);
  e = m->ClaimSlot("127.0.0.53", &won);
  EXPECT_TRUE(e) << "claimed while a promise stands";
  EXPECT_FALSE(won);
  EXPECT_FALSE(m->HoldsClaimed("127.0.0.53"));
  std::this_thread::sleep_until(until + 50ms);
  e = m->ClaimSlot("127.0.0.53", &won);
  EXPECT_FALSE(e) << e.Text();
  EXPECT_TRUE(won);
  EXPECT_TRUE(m->HoldsClaimed("127.0.0.53"));
}

}  // namespace
