/*
 * Builds a group of etcd processes in a fresh temporary directory, on random loopback ports probed
 * beforehand. Start writes all the configurations first, then starts every member, then waits for
 * their health; a failed wait discards the whole attempt and tries again with a new directory and
 * new ports. The cluster object owns both the processes and the directory, so dropping it on any
 * early return cleans up what was made so far.
 */
#include "tests/support/etcd_cluster.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>

#include "tests/support/loopback_ports.h"

namespace quovel::test {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr int kStartAttempts = 4;

// Whether a TCP listener could bind 127.0.0.1:port now (as etcd binds it,
// with SO_REUSEADDR).
bool tcpPortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  // The probe's socket is closed again before returning, so the port is not reserved and the
  // answer holds only for this moment.
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

// A free TCP port below the ephemeral range (which starts at 32768) not
// in `taken`; -1 when none was found.
int pickPort(std::minstd_rand& rng, std::set<int>* taken) {
  constexpr int kLow = 20000, kHigh = 32000;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The remainder runs from 0 to 11999, which gives ports 20000 to 31999; kHigh itself is never
    // picked.
    int p = kLow + static_cast<int>(rng() % static_cast<unsigned>(kHigh - kLow));
    if (!taken->count(p) && tcpPortFree(p)) {
      taken->insert(p);
      return p;
    }
  }
  return -1;
}

}  // namespace

std::string EtcdCluster::Start(const EtcdClusterOptions& opts, std::unique_ptr<EtcdCluster>* out) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quovel-etcd-XXXXXX";
  // Mixing the process id with the clock makes test processes that start together try different
  // ports.
  std::minstd_rand rng(static_cast<unsigned>(::getpid()) ^
                       static_cast<unsigned>(
                           std::chrono::steady_clock::now().time_since_epoch().count()));
  std::string why;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    std::unique_ptr<EtcdCluster> c(new EtcdCluster);
    if (!::mkdtemp(tmpl.data())) return "mkdtemp " + tmpl + " failed";
    c->dir_ = tmpl;
    // mkdtemp replaced the X's in place, and it needs them back for the next attempt.
    tmpl.replace(tmpl.size() - 6, 6, "XXXXXX");

    std::set<int> taken;
    std::vector<EtcdMemberConfig> cfgs;
    std::string initial;
    for (int i = 0; i < opts.members; ++i) {
      EtcdMemberConfig cfg;
      cfg.name = "m" + std::to_string(i);
      cfg.dataDir = c->dir_ + "/" + cfg.name + ".etcd";
      cfg.logFile = c->dir_ + "/" + cfg.name + ".log";
      cfg.clientPort = pickPort(rng, &taken);
      cfg.peerPort = pickPort(rng, &taken);
      cfg.metricsPort = pickPort(rng, &taken);
      if (cfg.clientPort < 0 || cfg.peerPort < 0 || cfg.metricsPort < 0) {
        return "no free loopback ports for etcd";
      }
      // The directory's random name doubles as the token, which sets this cluster apart from those
      // of other tests.
      cfg.clusterToken = std::filesystem::path(c->dir_).filename().string();
      cfg.certFile = opts.certFile;
      cfg.keyFile = opts.keyFile;
      cfg.clientCA = opts.clientCA;
      initial += (i ? "," : "") + cfg.name + "=http://127.0.0.1:" + std::to_string(cfg.peerPort);
      cfgs.push_back(std::move(cfg));
    }
    for (EtcdMemberConfig& cfg : cfgs) {
      cfg.initialCluster = initial;
      c->members_.push_back(std::make_unique<EtcdProcess>(std::move(cfg)));
    }
    why.clear();
    for (auto& m : c->members_) {
      if (std::string e = m->Start(); !e.empty()) return e;
    }
    // Waiting begins after all have started: members of a larger cluster need a quorum to elect a
    // leader, so waiting for the first one alone would run into the limit.
    for (auto& m : c->members_) {
      if (std::string e = m->WaitReady(kStartLimit); !e.empty()) {
        why = e;
        break;
      }
    }
    if (why.empty()) {
      *out = std::move(c);
      return "";
    }
    // Most likely another program took one of the ports meanwhile: again,
    // on other ports.
  }
  return why;
}

EtcdCluster::~EtcdCluster() {
  // The members go first, so that no etcd is still writing into the directory while it is removed.
  members_.clear();
  if (!dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string EtcdCluster::Endpoints() const {
  std::string s;
  for (const auto& m : members_) s += (s.empty() ? "" : ",") + m->Endpoint();
  return s;
}

std::string EtcdCluster::Restart(size_t i, std::chrono::milliseconds limit) {
  EtcdProcess& m = member(i);
  if (m.Running()) return "etcd member " + m.config().name + " is still running";
  if (std::string e = m.Start(); !e.empty()) return e;
  // A member that misses the limit is left running, so it must be stopped or killed before another
  // Restart.
  return m.WaitReady(limit);
}

}  // namespace quovel::test
