// The keys a fleet of proxies keeps in etcd under its prefix P (--etcd-prefix,
// "/quovel/" by default) and the text of their values:
//
//   P/members/<instance id>   with the instance's lease: a member record
//   P/slots/<public address>  with the owner's lease: the owner's instance id
//                             (and " restarting" while it stops to start again)
//   P/sessions/<public port>  no lease (outlives its owner): a session record
//
// A slot is one public address (an instance's --public-host) with the public
// ports of its sessions; it is owned by one instance at a time, and a
// session's owner is its slot's owner. Public ports are unique across the
// fleet, so a token ("PORT.secret") leads any instance to its session's
// record, slot and owner. An instance may hold the slots of lost instances
// besides its own (etcd_slot_claimer.h); their records keep naming them.
//
// Records are one line of space-separated name=value fields, readable with
// etcdctl; values never hold spaces. Unknown fields are skipped, so that a
// newer proxy may add some. A session record:
//
//   v=1 slot=192.0.2.10 via=udp sha256=<64 hex digits> source=198.51.100.7
//   quovel=198.51.100.7:40123 local=192.0.2.10 created=<Unix ms> active=<Unix ms>
//
// (one line; quovel and local are empty for gRPC sessions). The token itself
// is never stored, only its SHA-256. A member record:
//
//   v=1 peer=10.0.0.5:7443 slot=192.0.2.10 version=1.4.0 started=<Unix ms>
//   host=proxy-a boot=<boot id> pidns=<inode> pid=<pid>
//
// host, boot, pidns and pid tell whether a member is this machine's own
// earlier run (see EtcdMembership).
#pragma once

#include <cstdint>
#include <string>

#include "proxy/stored_session.h"

namespace quovel::proxy {

class EtcdKeys {
 public:
  // `prefix` ends with "/".
  explicit EtcdKeys(std::string prefix) : prefix_(std::move(prefix)) {}
  const std::string& Prefix() const { return prefix_; }
  std::string Members() const { return prefix_ + "members/"; }
  std::string Member(const std::string& id) const { return Members() + id; }
  std::string Slots() const { return prefix_ + "slots/"; }
  std::string Slot(const std::string& slot) const { return Slots() + slot; }
  std::string Sessions() const { return prefix_ + "sessions/"; }
  std::string Session(int port) const { return Sessions() + std::to_string(port); }
  // The port of a key under Sessions(); -1 when it is none.
  int SessionPort(const std::string& key) const;

 private:
  std::string prefix_;
};

// The record of `s` in slot `slot` (s.bind is not stored: a slot's sessions
// are bound wherever its owner binds the slot's address).
std::string EncodeSessionRecord(const StoredSession& s, const std::string& slot);
// Parses the record of the session on `port`: empty on success, else why it
// is unusable. out->bind is left unset.
std::string DecodeSessionRecord(const std::string& text, int port, StoredSession* out,
                                std::string* slot);
// One field of a record ("slot", "sha256"...); empty when it has none.
std::string RecordField(const std::string& text, const std::string& name);

struct MemberRecord {
  std::string peer;     // --peer-listen, HOST:PORT; may be empty
  std::string slot;
  std::string version;
  int64_t startedMs = 0;
  std::string host;     // the machine's host name
  std::string boot;     // /proc/sys/kernel/random/boot_id
  uint64_t pidNs = 0;   // inode of /proc/self/ns/pid
  int64_t pid = 0;

  // This process's own record (host, boot, pid namespace and pid filled in).
  static MemberRecord Own(std::string peer, std::string slot, std::string version);
  // Whether `other` was written by a process of this machine, in this pid
  // namespace, since its last boot, that no longer exists: the earlier run
  // of a proxy that was killed.
  bool IsDeadRunOfThisMachine(const MemberRecord& other) const;
};
std::string EncodeMemberRecord(const MemberRecord& m);
// Empty on success, else why the text is unusable.
std::string DecodeMemberRecord(const std::string& text, MemberRecord* out);

}  // namespace quovel::proxy
