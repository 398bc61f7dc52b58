// Where the proxy keeps its sessions so that they outlive the process: the
// one interface of the two back-ends, the state directory on this machine
// (SQLite, sqlite_session_store.h) and etcd, shared by a fleet of proxies
// (etcd_session_store.h).
//
// The model is the same for both: the threads that serve quovel and relay
// datagrams only queue their changes (Add) and never wait for the store; a
// thread of the store's own writes them in batches, nothing per datagram.
// The answer that hands out a new session waits until its record is
// written (AfterSave). The session manager reads the stored sessions once
// at start (Load) and reads back what it kept at a stop (StoredPorts).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "proxy/stored_session.h"

namespace quovel::proxy {

class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // Where the sessions are, for log lines: the file, or etcd's endpoints,
  // prefix and this instance's public address.
  virtual const std::string& Where() const = 0;

  // The sessions to bring back at start; records that fail the sanity
  // check go to *bad.
  virtual Err Load(std::vector<StoredSession>* good, std::vector<BadRow>* bad) = 0;
  // Writes `changes` now, before anything is served (the records of
  // sessions dropped at start).
  virtual Err Apply(const std::vector<StateChange>& changes) = 0;

  // Starts the writing thread.
  virtual void Start() = 0;
  // Queues changes, in order; never blocks on the store. Ignored after Stop.
  virtual void Add(StateChange c) = 0;
  virtual void Add(std::vector<StateChange> cs) = 0;
  // Runs done(true) once the record of the new session on `port` (queued
  // with StateChange::Save before the call) is written; done(false) when
  // the store cannot take it and the session must be refused (etcd: not
  // reachable, or the port is another instance's). The state directory
  // never refuses: while its writes fail the session goes on without its
  // row (NotDurable). At once on the caller's thread or later on the
  // store's; `done` must be quick (send an answer).
  virtual void AfterSave(int port, std::function<void(bool stored)> done) = 0;
  // Returns once everything queued before the call has been tried and the
  // AfterSave callbacks before it have run.
  virtual void Flush() = 0;
  // Tries once more what is pending and ends the writing (idempotent).
  virtual void Stop() = 0;

  // The ports of the sessions in the store that this proxy keeps, read
  // back from it.
  virtual Err StoredPorts(std::vector<int64_t>* out) = 0;
  // Open sessions whose record is missing because writing it failed. No lock.
  virtual uint64_t NotDurable() const = 0;
  // Why the last write failed; empty when it succeeded.
  virtual std::string Failure() const = 0;

  // Whether a new session cannot be recorded now (etcd out of reach): then
  // the request is refused with UNAVAILABLE, *retryAfterSeconds and *why.
  virtual bool RefusesNewSessions(uint32_t* retryAfterSeconds, std::string* why) const {
    (void)retryAfterSeconds;
    (void)why;
    return false;
  }
  // Whether `port` is held by a session of another proxy of the fleet, so
  // that a new session here must take another one.
  virtual bool PortHeldElsewhere(int port) const {
    (void)port;
    return false;
  }
  // How often the last activity of busy sessions is written, with this idle
  // timeout (0: never expires); zero: not at all.
  virtual std::chrono::milliseconds ActivityEvery(std::chrono::milliseconds idleTimeout) const = 0;
  // How much older than the truth a stored last activity may be: a stored
  // session is dropped at start only when it has been idle for longer than
  // the idle timeout plus this.
  virtual std::chrono::milliseconds IdleSlack(std::chrono::milliseconds idleTimeout) const {
    (void)idleTimeout;
    return std::chrono::milliseconds(0);
  }
};

}  // namespace quovel::proxy
