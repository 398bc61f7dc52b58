// The rules of vouchers between the members of a fleet (peer_vouch.proto):
// when a member vouches for another, and how long a set of vouchers lets
// an instance whose lease is not renewed go on relaying. Pure functions,
// so that the whole decision is in one place.
//
// A member M grants a voucher to an asker X when:
//   - X asked for M by id (a peer address may now be another instance's),
//     and X is in M's last view of the members (M claims only the slots of
//     members it has seen);
//   - M is not claiming a slot at that moment, and still has a lease that
//     etcd has not said is gone (a member re-registering talks to etcd);
//   - etcd has answered none of M's keep-alives sent after X's first
//     unanswered one (give or take kVouchSlackMs): if it answered M
//     meanwhile, etcd works and only X is cut off, so X must stop and let
//     the fleet claim its slot. (In the first third of a TTL after X's
//     trouble began, M may not have sent a keep-alive since; it then
//     vouches, which is safe, and only puts a claim of X's slot off by
//     the promise time.)
//   - M knows no member that X does not (one that X would not ask).
// A granted voucher is M's promise to claim no slot for the promise time
// after answering. X sent its request before M answered, so X may relay
// up to (send time + promise − margin): by then M has claimed nothing.
// With vouchers from every other member it knows, X may relay up to the
// earliest of those times.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quovel::proxy {

// How much later than the asker's first unanswered keep-alive the last
// answered one of the member asked may have been sent, and a voucher still
// be granted (network delays; a keep-alive of the asker's that was slow).
constexpr int64_t kVouchSlackMs = 250;

struct VouchAsk {
  std::string asker;
  std::string member;          // the member asked for
  int64_t unansweredMs = 0;    // since the asker's first unanswered keep-alive
  std::vector<std::string> members;  // the asker's view, itself included
};

// What the asked member knows of itself.
struct VouchState {
  std::string self;
  bool stopping = false;
  bool claiming = false;   // a claim of a slot is in flight
  bool haveLease = false;  // a lease etcd has not said is gone
  // Since the last keep-alive etcd answered was sent, in ms.
  int64_t answeredMs = 0;
  std::set<std::string> known;  // its last view of the members (itself included or not)
};

// Empty when the voucher is granted, else why not.
std::string VouchRefusal(const VouchAsk& ask, const VouchState& state);

// Until when (in the clock of `grants`) the vouchers let relaying go on:
// the earliest of every member's (request send time + promise), less
// `margin`; none when a member of `members` has no voucher.
// `grants`: member id → send time of its latest granted request + the
// promise it gave.
std::optional<int64_t> VouchedUntil(const std::vector<std::string>& members,
                                    const std::map<std::string, int64_t>& grants,
                                    int64_t margin);

}  // namespace quovel::proxy
