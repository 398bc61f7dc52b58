/*
 * Turns the counters into a log line and into one number for change detection, both by walking the
 * same list of keys and fields. The loads are relaxed and separate, so a result taken while other
 * threads count is not a snapshot of one instant.
 */
#include "proxy/counters.h"

namespace quovel::proxy {

namespace {
// F is called with a key and a reference to the atomic, so the visitor does the load itself. The
// calls' order is the order of the summary's text.
template <typename F>
void each(const Counters& c, F f) {
  f("opened", c.sessionsOpened);
  f("closed", c.sessionsClosed);
  f("expired", c.sessionsExpired);
  f("refused_grace", c.refusedGrace);
  f("refused_rate", c.refusedRate);
  f("refused_limit", c.refusedLimit);
  f("to_client", c.toClient);
  f("from_client", c.fromClient);
  f("keepalives", c.keepalives);
  f("drop_garbage", c.dropGarbage);
  f("drop_magic", c.dropMagic);
  f("drop_oversize", c.dropOversize);
  f("drop_unknown_token", c.dropUnknownToken);
  f("drop_bad_type", c.dropBadType);
  f("drop_too_big", c.dropTooBig);
  f("drop_no_quovel", c.dropNoQuovel);
  f("drop_no_client", c.dropNoClient);
  f("drop_queue_full", c.dropQueueFull);
  f("send_errors", c.sendErrors);
  f("streams_refused", c.streamsRefused);
  f("stream_takeovers", c.streamTakeovers);
  f("restored", c.sessionsRestored);
  f("restore_dropped", c.restoreDropped);
}
}  // namespace

std::string Counters::Summary() const {
  std::string s;
  each(*this, [&](const char* name, const C& v) {
    if (!s.empty()) s += ' ';
    s += name;
    s += '=';
    s += std::to_string(v.load(std::memory_order_relaxed));
  });
  return s;
}

uint64_t Counters::Sum() const {
  uint64_t sum = 0;
  each(*this, [&](const char*, const C& v) { sum += v.load(std::memory_order_relaxed); });
  return sum;
}

}  // namespace quovel::proxy
