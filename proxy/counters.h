// Counters of what the proxy did and dropped, logged periodically and at
// exit and served as metrics. Every field is a relaxed atomic: they are
// statistics, not state.
//
// QUOVEL_PROXY_COUNTERS is the one table of counters: each line declares a
// member of Counters, its key in the log summary ("opened=3 closed=1 ...",
// in table order) and where it goes in the metrics: a family of
// kCounterFamilies and, in a family with a label, its label value. A new
// counter is one line here (new lines go at the end, so that the summary
// keeps its order); a new family is one more line in kCounterFamilies.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace quovel::proxy {

// X(member, summary key, family, label value or "")
#define QUOVEL_PROXY_COUNTERS(X)                                        \
  X(sessionsOpened, "opened", kSessionsOpened, "")                     \
  X(sessionsClosed, "closed", kSessionsClosed, "")                     \
  X(sessionsExpired, "expired", kSessionsExpired, "")                  \
  X(refusedGrace, "refused_grace", kSessionsRefused, "grace")          \
  X(refusedRate, "refused_rate", kSessionsRefused, "rate")             \
  X(refusedLimit, "refused_limit", kSessionsRefused, "limit")          \
  X(toClient, "to_client", kDatagrams, "to_client")                    \
  X(fromClient, "from_client", kDatagrams, "from_client")              \
  X(keepalives, "keepalives", kKeepalives, "")                         \
  X(dropGarbage, "drop_garbage", kDrops, "garbage")                    \
  X(dropMagic, "drop_magic", kDrops, "bad_magic")                      \
  X(dropOversize, "drop_oversize", kDrops, "oversize")                 \
  X(dropUnknownToken, "drop_unknown_token", kDrops, "unknown_token")   \
  X(dropBadType, "drop_bad_type", kDrops, "bad_type")                  \
  X(dropTooBig, "drop_too_big", kDrops, "too_big")                     \
  X(dropNoQuovel, "drop_no_quovel", kDrops, "no_quovel")               \
  X(dropNoClient, "drop_no_client", kDrops, "no_client")               \
  X(dropQueueFull, "drop_queue_full", kDrops, "queue_full")            \
  X(sendErrors, "send_errors", kSendErrors, "")                        \
  X(streamsRefused, "streams_refused", kStreamsRefused, "")            \
  X(streamTakeovers, "stream_takeovers", kStreamTakeovers, "")         \
  X(toClientBytes, "to_client_bytes", kBytes, "to_client")             \
  X(fromClientBytes, "from_client_bytes", kBytes, "from_client")       \
  X(refusedNotAllowed, "refused_not_allowed", kSessionsRefused,        \
    "not_allowed")                                                     \
  X(refusedPorts, "refused_ports", kSessionsRefused, "ports_full")     \
  X(refusedDescriptors, "refused_descriptors", kSessionsRefused,       \
    "descriptors")                                                     \
  X(refusedPortError, "refused_port_error", kSessionsRefused, "port_error") \
  X(sessionsRestored, "restored", kSessionsRestored, "")                 \
  X(restoreDropped, "restore_dropped", kRestoreDropped, "")                \
  X(dropNotClient, "drop_not_client", kDrops, "not_client")              \
  X(clientMovedRoam, "client_moved_roam", kClientMoves, "roam")          \
  X(clientMovedSilence, "client_moved_silence", kClientMoves, "silence") \
  X(clientMovedBack, "client_moved_back", kClientMoves, "back")        \
  X(lostSessionsTold, "lost_told", kLostSessionsTold, "")              \
  X(refusedEtcd, "refused_etcd", kSessionsRefused, "etcd")                 \
  X(clientAttaches, "client_attaches", kClientAttaches, "")                 \
  X(clientRefusedInvalid, "client_refused_invalid", kClientAttachesRefused, \
    "invalid_argument")                                                     \
  X(clientRefusedNotFound, "client_refused_not_found", kClientAttachesRefused, \
    "not_found")                                                            \
  X(clientRefusedSession, "client_refused_session_limit", kClientAttachesRefused, \
    "session_limit")                                                        \
  X(clientRefusedSource, "client_refused_source_limit", kClientAttachesRefused, \
    "source_limit")                                                         \
  X(clientReplaced, "client_replaced", kClientStreamsReplaced, "")          \
  X(toClientStream, "to_client_stream", kClientStreamDatagrams, "to_client") \
  X(fromClientStream, "from_client_stream", kClientStreamDatagrams, "from_client") \
  X(toClientStreamBytes, "to_client_stream_bytes", kClientStreamBytes, "to_client") \
  X(fromClientStreamBytes, "from_client_stream_bytes", kClientStreamBytes, \
    "from_client")                                                          \
  X(dropClientQueueFull, "drop_client_queue_full", kDrops, "client_queue_full") \
  X(dropFenced, "drop_fenced", kDrops, "fenced")                            \
  X(slotsClaimed, "slots_claimed", kSlotsClaimed, "")                       \
  X(sessionsClaimed, "sessions_claimed", kSessionsClaimed, "")                   \
  X(peerStreamsCarried, "peer_streams_carried", kPeerCarried, "stream")          \
  X(peerClosesCarried, "peer_closes_carried", kPeerCarried, "close")             \
  X(peerAttachesCarried, "peer_attaches_carried", kPeerCarried, "attach")        \
  X(peerStreamsUnavailable, "peer_streams_unavailable", kPeerUnavailable, "stream") \
  X(peerClosesUnavailable, "peer_closes_unavailable", kPeerUnavailable, "close")    \
  X(peerAttachesUnavailable, "peer_attaches_unavailable", kPeerUnavailable, "attach") \
  X(peerToOwner, "peer_to_owner", kPeerEnvelopes, "to_owner")               \
  X(peerFromPeer, "peer_from_peer", kPeerEnvelopes, "from_peer")            \
  X(peerToPeer, "peer_to_peer", kPeerEnvelopes, "to_peer")                  \
  X(peerFromOwner, "peer_from_owner", kPeerEnvelopes, "from_owner")         \
  X(dropPeerUnreachable, "drop_peer_unreachable", kDrops, "peer_unreachable") \
  X(dropPeerQueueFull, "drop_peer_queue_full", kDrops, "peer_queue_full")   \
  X(dropPeerLink, "drop_peer_link", kDrops, "peer_link")                    \
  X(dropPeerUnknownToken, "drop_peer_unknown_token", kDrops, "peer_unknown_token")

// A metric family of counters: its name (with the _total suffix), the name
// of its label when its counters are told apart by one, and its help text.
enum class CounterFamily {
  // Fed by one counter, so its table row has an empty label value.
  kSessionsOpened,
  // Expired sessions count here too, so adding this family to kSessionsExpired would count them
  // twice.
  kSessionsClosed,
  // The part of kSessionsClosed that the idle timeout ended: with 10 closed and 4 expired, 6 ended
  // for other reasons.
  kSessionsExpired,
  // Told apart by reason. The label value may differ from the summary key: refusedPorts is
  // "refused_ports" in the log and "ports_full" in the metrics.
  kSessionsRefused,
  // Covers the public UDP ports only; datagrams over attached streams go to
  // kClientStreamDatagrams, so the traffic of both paths is the sum of the two families.
  kDatagrams,
  // Has the same direction values as kDatagrams, so dividing the two per direction gives the mean
  // datagram size: 6000 bytes in 5 datagrams is 1200.
  kBytes,
  // These messages carry no Mosh datagram, so they have a family of their own instead of a
  // direction in kDatagrams.
  kKeepalives,
  // Mixes both directions and the peer link under one reason label. The reasons garbage, bad_magic
  // and bad_type bear the names of the failures DecodeRequest reports.
  kDrops,
  // One counter for both destinations, so it does not tell whether quovel or the Mosh client was
  // being sent to. It is apart from kDrops, and a sum over drop reasons leaves it out.
  kSendErrors,
  // Counts streams turned away over their session token, whereas kSessionsRefused counts requests
  // for a new session.
  kStreamsRefused,
  // A takeover replaces the stream of a session that goes on, so it is neither a session opened
  // nor one closed.
  kStreamTakeovers,
  // Restored sessions are counted apart from kSessionsOpened, under the shorter summary key
  // "restored".
  kSessionsRestored,
  // The counterpart of kSessionsRestored for stored sessions that did not come back. The causes
  // named in the help text share one counter without a label.
  kRestoreDropped,
  // The reasons roam, silence and back match the moves of ClientRoaming. Its kFirst has no label
  // value here, since a session's first endpoint takes the replies from nobody.
  kClientMoves,
  // Counts tokens, not datagrams: a token that keeps coming through the window adds one when its
  // quovel is told.
  kLostSessionsTold,
  // Counts attach events, so it only grows; the number attached at present is the gauge
  // clientStreamsOpen.
  kClientAttaches,
  // Two of its reasons are limits, session_limit and source_limit; the other two, invalid_argument
  // and not_found, concern the request itself.
  kClientAttachesRefused,
  // Here the new stream gets in and an older one ends, unlike kClientAttachesRefused, where the
  // new one is turned away.
  kClientStreamsReplaced,
  // The attached-stream twin of kDatagrams, with the same direction values, so that the two paths
  // can be compared or added.
  kClientStreamDatagrams,
  // Pairs with kClientStreamDatagrams as kBytes does with kDatagrams.
  kClientStreamBytes,
  // Counts addresses; the sessions that come with them go to kSessionsClaimed.
  kSlotsClaimed,
  // Grows by sessions, so one claimed address may add several here and one to kSlotsClaimed.
  kSessionsClaimed,
  // The call label is stream, close or attach, and kPeerUnavailable uses the same three values.
  kPeerCarried,
  // Read against kPeerCarried for the same call: 98 carried and 2 unavailable means 2 in 100 did
  // not reach the owner.
  kPeerUnavailable,
  // Each path has a value at both ends. Towards the owner, the receiving instance counts to_owner
  // and the owner from_peer; towards quovel, the owner counts to_peer and the sending instance
  // from_owner.
  kPeerEnvelopes,
};

// Holds what the counters of one family share, so the table rows need to name only the family and
// their own label value.
struct CounterFamilyInfo {
  // Joins this row to the table rows that name the same enumerator.
  CounterFamily family;
  const char* name;
  const char* label;  // "" for a family of one counter
  // Describes the whole family, so it has to hold for every label value in it.
  const char* help;
};

// In the order the metrics show them.
inline constexpr CounterFamilyInfo kCounterFamilies[] = {
    {CounterFamily::kSessionsOpened, "quovel_proxy_sessions_opened_total", "",
     "Sessions opened."},
    {CounterFamily::kSessionsClosed, "quovel_proxy_sessions_closed_total", "",
     "Sessions ended, for any reason (expired ones included)."},
    {CounterFamily::kSessionsExpired, "quovel_proxy_sessions_expired_total", "",
     "Sessions ended by the idle timeout."},
    {CounterFamily::kSessionsRefused, "quovel_proxy_sessions_refused_total", "reason",
     "Session requests refused, by reason."},
    {CounterFamily::kDatagrams, "quovel_proxy_datagrams_total", "direction",
     "Mosh datagrams sent to the Mosh client and received from it on the public ports."},
    {CounterFamily::kBytes, "quovel_proxy_bytes_total", "direction",
     "Bytes of Mosh datagrams (UDP payload) sent to the Mosh client and received from it."},
    {CounterFamily::kKeepalives, "quovel_proxy_keepalives_total", "",
     "Keepalives received from quovel (data envelopes or stream messages without a datagram)."},
    {CounterFamily::kDrops, "quovel_proxy_drops_total", "reason",
     "Envelopes from quovel and Mosh datagrams dropped, by reason."},
    {CounterFamily::kSendErrors, "quovel_proxy_send_errors_total", "",
     "Datagrams the system would not send, to quovel or to the Mosh client."},
    {CounterFamily::kStreamsRefused, "quovel_proxy_grpc_streams_refused_total", "",
     "gRPC streams refused for a missing or unknown session token."},
    {CounterFamily::kStreamTakeovers, "quovel_proxy_grpc_stream_takeovers_total", "",
     "gRPC streams that replaced a session's open stream."},
    {CounterFamily::kSessionsRestored, "quovel_proxy_sessions_restored_total", "",
     "Sessions brought back from the state directory at start."},
    {CounterFamily::kRestoreDropped, "quovel_proxy_sessions_restore_dropped_total", "",
     "Stored sessions dropped at start (port taken, idle too long, bad row)."},
    {CounterFamily::kClientMoves, "quovel_proxy_client_moves_total", "reason",
     "Times a session's replies moved to another source of the Mosh client's datagrams, by the "
     "rule that moved them."},
    {CounterFamily::kLostSessionsTold, "quovel_proxy_lost_sessions_told_total", "",
     "Unknown session tokens that kept coming over udp for the lost-session window, whose "
     "quovel was told that the session is over."},
    {CounterFamily::kClientAttaches, "quovel_proxy_client_attaches_total", "",
     "Streams attached to a session for its Mosh client (the MoshClient service)."},
    {CounterFamily::kClientAttachesRefused, "quovel_proxy_client_attaches_refused_total", "reason",
     "Mosh client attach streams refused, by reason."},
    {CounterFamily::kClientStreamsReplaced, "quovel_proxy_client_streams_replaced_total", "",
     "Attached Mosh client streams ended to make room for a new one on a full session (the one "
     "silent longest)."},
    {CounterFamily::kClientStreamDatagrams, "quovel_proxy_client_stream_datagrams_total",
     "direction",
     "Mosh datagrams sent to the Mosh client and received from it over attached streams."},
    {CounterFamily::kClientStreamBytes, "quovel_proxy_client_stream_bytes_total", "direction",
     "Bytes of Mosh datagrams sent to the Mosh client and received from it over attached "
     "streams."},
    {CounterFamily::kSlotsClaimed, "quovel_proxy_etcd_slots_claimed_total", "",
     "Public addresses of lost instances this instance claimed (etcd)."},
    {CounterFamily::kSessionsClaimed, "quovel_proxy_etcd_sessions_claimed_total", "",
     "Sessions of claimed public addresses this instance took over (etcd)."},
    {CounterFamily::kPeerCarried, "quovel_proxy_peer_calls_carried_total", "call",
     "Calls for sessions another instance owns, carried to it over the peer link, by call "
     "(etcd)."},
    {CounterFamily::kPeerUnavailable, "quovel_proxy_peer_calls_unavailable_total", "call",
     "Calls for sessions of another instance answered UNAVAILABLE because their owner could not "
     "be reached (it was just lost, or has no peer address), by call (etcd)."},
    {CounterFamily::kPeerEnvelopes, "quovel_proxy_peer_envelopes_total", "direction",
     "Envelopes of the datagram transport carried over the peer link (etcd): to_owner, received "
     "here for another instance's session and carried to it; from_peer, carried here for a "
     "session here; to_peer, for quovel, handed to the instance quovel was heard through; "
     "from_owner, for quovel from a session's owner, sent from here."},
};

// Holds the atomics that the table declares, plus two gauges outside it. Atomic members make the
// struct impossible to copy, so it is passed by reference, and readers take values one by one.
struct Counters {
  using C = std::atomic<uint64_t>;
// Uses only the member name; the other columns are for ForEach. The {0} starts each counter at
// zero.
#define QUOVEL_PROXY_COUNTER_MEMBER(member, key, family, label) C member{0};
  QUOVEL_PROXY_COUNTERS(QUOVEL_PROXY_COUNTER_MEMBER)
#undef QUOVEL_PROXY_COUNTER_MEMBER

  // Gauges (not in the summary): gRPC streams carrying a session now, and
  // streams attached for Mosh clients now.
  std::atomic<int64_t> grpcStreamsOpen{0};
  // Signed and outside the table, because a gauge goes down as well as up and does not belong in a
  // _total family.
  std::atomic<int64_t> clientStreamsOpen{0};

  // One counter as the table describes it, with its value.
  struct Entry {
    // Points to a string literal of the table, so it stays valid after the callback returns.
    const char* key;
    CounterFamily family;
    // Empty in a family without a label, where CounterFamilyInfo::label is empty too.
    const char* label;
    // A copy taken when the entry was made; later counting does not change it.
    uint64_t value;
  };
  // Calls f(const Entry&) for every counter, in table order.
  template <typename F>
  void ForEach(F f) const {
// The table writes bare enumerators such as kDrops, and CounterFamily:: is put in front here. Each
// row becomes one call of f with a fresh Entry.
#define QUOVEL_PROXY_COUNTER_ENTRY(member, key, family, label) \
  f(Entry{key, CounterFamily::family, label, member.load(std::memory_order_relaxed)});
    // Expands to calls in a row with no lock held, so counters visited later may include events
    // that happened after the first were read.
    QUOVEL_PROXY_COUNTERS(QUOVEL_PROXY_COUNTER_ENTRY)
#undef QUOVEL_PROXY_COUNTER_ENTRY
  }

  // Counts one datagram of n bytes (no lock, no allocation).
  static void Count(C& datagrams, C& bytes, size_t n) {
    // Two separate atomic additions: concurrent callers lose no counts, but a reader between them
    // can see the datagram without its bytes. An empty datagram adds one here and nothing to the
    // bytes.
    datagrams.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(n, std::memory_order_relaxed);
  }

  // "opened=3 closed=1 ... drop_garbage=2 ..." (all counters).
  std::string Summary() const;
  // A number that changes whenever any counter changes (for "log when changed").
  uint64_t Sum() const;
};

}  // namespace quovel::proxy
