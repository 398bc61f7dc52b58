/*
 * Decides whether this member grants a voucher, and turns a set of granted vouchers into a
 * deadline. Both functions work only on their arguments and keep no state. The refusal checks run
 * in a fixed order, and the first that fails supplies the text.
 */
#include "proxy/vouch_rules.h"

#include <algorithm>

namespace quovel::proxy {

std::string VouchRefusal(const VouchAsk& ask, const VouchState& state) {
  if (ask.member != state.self) {
    return "asked for member " + ask.member + ", this is " + state.self;
  }
  if (ask.asker.empty() || ask.asker == state.self) return "asked by itself";
  if (state.known.count(ask.asker) == 0) return "instance " + ask.asker + " is not a member here";
  if (state.stopping) return "stopping";
  if (state.claiming) return "claiming a public address now";
  if (!state.haveLease) return "registering in etcd again";
  // With the asker unanswered for 1000 ms, an answer to a keep-alive sent 750 ms ago still passes,
  // since 750 + 250 is not below 1000; 749 ms refuses.
  if (state.answeredMs + kVouchSlackMs < ask.unansweredMs) {
    return "etcd answered this member " + std::to_string(state.answeredMs) +
           " ms ago, after the asker's lease went unanswered (" +
           std::to_string(ask.unansweredMs) + " ms ago)";
  }
  for (const std::string& m : state.known) {
    if (m == state.self || m == ask.asker) continue;
    if (std::find(ask.members.begin(), ask.members.end(), m) == ask.members.end()) {
      return "the asker does not know member " + m;
    }
  }
  return "";
}

std::optional<int64_t> VouchedUntil(const std::vector<std::string>& members,
                                    const std::map<std::string, int64_t>& grants,
                                    int64_t margin) {
  // The dereference of `until` below needs at least one pass of the loop.
  if (members.empty()) return std::nullopt;
  std::optional<int64_t> until;
  for (const std::string& m : members) {
    auto it = grants.find(m);
    if (it == grants.end()) return std::nullopt;
    until = until ? std::min(*until, it->second) : it->second;
  }
  return *until - margin;
}

}  // namespace quovel::proxy
