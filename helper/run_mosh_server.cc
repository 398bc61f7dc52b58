// Runs mosh-server for the session: picks a free local port, starts the
// relay toward it, rewrites mosh-server's connect line with the proxy's
// public address, releases our standard output and standard error once
// mosh-server has detached, and closes the session when the detached server
// is gone.
//
// When the proxy server ends the session first (the relay fires the
// session's end, session_end.h), the detached mosh-server is ended
// (stop_process.h) and the wait for it ends as usual; one line says why,
// on the logger and in the system log, since the logger writes to the
// null device by then.
#include "helper/run_mosh_server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/system_log.h"
#include "base/unique_fd.h"
#include "helper/child_process.h"
#include "helper/context.h"
#include "helper/grpc_conn.h"
#include "helper/helper.h"
#include "helper/line_reader.h"
#include "helper/mosh_patterns.h"
#include "helper/process_exit.h"
#include "helper/session_end.h"
#include "helper/stop_process.h"
#include "helper/udp_relay.h"
#include "net/udp_conn.h"

namespace quovel::helper {
namespace {

// Runs the registered actions on the way out, last registered first.
class OnExit {
 public:
  OnExit() = default;
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() {
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> fn) { actions_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> actions_;
};

// What the stderr reader hands to the main flow once `done` has fired.
struct StderrResult {
  int64_t pid = 0;
  std::vector<std::string> lines;
};

// Reads and discards the rest of a pipe, then closes it. mosh-server must
// never block on a full pipe that nobody reads any more.
void drainAndClose(quovel::UniqueFd fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
}

void readStderr(quovel::UniqueFd fd, std::shared_ptr<StderrResult> out, CancelFunc fireDone) {
  LineReader reader(fd.get());
  std::string line;
  while (reader.Next(&line)) {
    int64_t p = parseMoshServerPID(line);
    if (p > 0) out->pid = p;
    out->lines.push_back(line);
  }
  fireDone();
  // After an over-long line mosh-server may still be writing; it must not
  // hang on a full pipe while the main flow waits for it to exit.
  drainAndClose(std::move(fd));
}

// Makes `target` a descriptor for /dev/null opened for writing. The
// replacement is atomic (dup2), so no descriptor that another thread opens
// meanwhile can land on `target`. When the open fails, `target` is closed.
void pointAtDevNull(int target) {
  quovel::UniqueFd fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!fd) {
    ::close(target);
    return;
  }
  if (fd.get() == target) {  // only when `target` was already closed
    ::fcntl(fd.release(), F_SETFD, 0);
    return;
  }
  while (::dup2(fd.get(), target) < 0 && errno == EINTR) {
  }
}

// The one line that says why the proxy server's end of the session ends
// mosh-server: on the logger (the null device once the streams are
// released) and in the system log, where an operator finds it.
void noteSessionEnd(const std::string& line) {
  quovel::log::Print(line);
  quovel::log::ToSystemLog("quovel", line);
}

std::string endingText(int64_t pid) {
  return pid > 0 ? "ending mosh-server (pid " + std::to_string(pid) + ")"
                 : "mosh-server left no detached process";
}

}  // namespace

Err getFreeUDPPort(int* port) {
  net::UDPAddr addr;
  if (Err e = net::ResolveUDPAddr("localhost:0", &addr)) return e;
  std::shared_ptr<net::UDPConn> conn;
  if (Err e = net::UDPConn::Listen(addr, &conn)) return e;
  *port = conn->LocalAddr().Port();
  conn->Close().Ignore();  // only the port number was wanted
  return {};
}

Err Helper::RunMoshServer() {
  ::signal(SIGHUP, SIG_IGN);

  auto [runCtx, cancelRun] = Context::WithCancel(nullptr);
  OnExit onExit;
  onExit.Add(cancelRun);  // fired last, after every close
  if (useGRPC && grpcConn) {
    std::shared_ptr<GRPCConn> c = grpcConn;
    onExit.Add([c] { c->Close(); });
  }
  if (serverConn) {
    std::shared_ptr<net::UDPConn> c = serverConn;
    onExit.Add([c] { c->Close().Ignore(); });  // the session is over either way
  }

  int port = 0;
  if (Err e = getFreeUDPPort(&port)) return e;
  net::UDPAddr localAddr;
  if (Err e = net::ResolveUDPAddr("localhost:" + std::to_string(port), &localAddr)) return e;
  std::shared_ptr<net::UDPConn> localSocket;
  if (Err e = net::UDPConn::Dial(localAddr, &localSocket)) return e;
  onExit.Add([localSocket] { localSocket->Close().Ignore(); });

  // Fired by the relay when the proxy server has ended the session.
  auto ended = std::make_shared<SessionEnd>();
  if (useGRPC) {
    std::thread([this, runCtx = runCtx, localSocket, ended] {
      RunGRPCSupervisor(runCtx, localSocket, ended);
    }).detach();
  } else if (serverConn) {
    std::shared_ptr<net::UDPConn> server = serverConn;
    std::thread([server, localSocket, ended] { handleProtoSocket(server, localSocket, ended); })
        .detach();
    std::thread([server, localSocket, token = SessionToken] {
      handleRawSocket(localSocket, server, {token});
    }).detach();
  }

  ChildProcess child;
  if (Err e = startProcess("mosh-server",
                           {"new", "-c", "256", "-p", std::to_string(localAddr.Port()), "-l",
                            "LANG=en_US.UTF-8"},
                           &child))
    return e;

  auto [stderrDone, fireStderrDone] = Context::WithCancel(nullptr);
  auto stderrResult = std::make_shared<StderrResult>();
  std::thread(readStderr, std::move(child.stderrFd), stderrResult, fireStderrDone).detach();

  std::unique_ptr<RE2> connectRegex = compileConnectRegex();
  bool matched = false;
  // The proxy server ended the session before the connect lines were out:
  // the Mosh client must not be sent to a session that is gone.
  bool endedFirst = false;
  {
    LineReader reader(child.stdoutFd.get());
    std::string line, key;
    while (reader.Next(&line)) {
      if (!matchConnectLine(*connectRegex, line, nullptr, &key)) continue;
      matched = true;
      if (ended->Fired()) {
        endedFirst = true;
        break;
      }
      std::string host;
      uint32_t clientPort = 0;
      if (resp) {
        host = resp->client_addr().host();
        clientPort = resp->client_addr().port();
      }
      quovel::log::WriteAll(1, "MOSH IP " + host + "\nMOSH CONNECT " +
                                   std::to_string(clientPort) + " " + key + "\n");
      break;
    }
  }
  // Whatever mosh-server still writes on its standard output is discarded
  // unread. Leaving the pipe unread instead could block it on a full pipe
  // (after a very long line, say) before it closes its standard error, and
  // the wait below would never end. Both read ends are closed by the tasks
  // that drain them.
  std::thread(drainAndClose, std::move(child.stdoutFd)).detach();

  stderrDone->Wait();
  const StderrResult& stderrOut = *stderrResult;

  if (!matched) {
    for (const std::string& l : stderrOut.lines) quovel::log::Print("stderr: " + l);
    return Err::New("could not parse stdout of mosh-server");
  }

  const int64_t pid = stderrOut.pid;
  if (endedFirst) {
    // mosh-server has detached by now (its standard error has ended): end
    // it, and fail as when mosh-server does not start. The error reaches
    // the caller's standard error (the Mosh wrapper shows it); the system
    // log gets it too.
    std::string line = ended->Why() + " before mosh-server was ready; " + endingText(pid);
    quovel::log::ToSystemLog("quovel", line);
    stopProcess(pid, endTimes.moshServerGrace);
    waitProcess(child.pid).Ignore();  // only reaped: the error above is the one told
    return Err::New(line);
  }

  if (Err e = waitProcess(child.pid)) return Err::New("mosh-server failed: " + e.Text());

  // Release the caller's streams: whoever reads them sees their end now.
  pointAtDevNull(1);
  pointAtDevNull(2);
  quovel::log::SetOutput(2);

  // From here on, the proxy server's end of the session ends mosh-server,
  // and the wait below then ends as it does when the user's shell exits.
  // The ending runs on the relay's thread, which has nothing else to do
  // once the session is over (or here, when the end has already come).
  if (pid > 0) {
    const auto grace = endTimes.moshServerGrace;
    ended->OnFire([pid, grace](const std::string& why) {
      noteSessionEnd(why + "; " + endingText(pid));
      stopProcess(pid, grace);
    });
  }
  waitForProcessExit(pid);
  // mosh-server is gone: its number must not be signalled any more.
  ended->ClearOnFire();

  // A session that the proxy server has ended is not closed: the proxy
  // has already forgotten it, and would only drop the close envelopes as
  // of an unknown session (over gRPC, refuse CloseSession with NOT_FOUND).
  if (ended->Fired()) return {};
  if (Err e = CloseSession()) quovel::log::Print("Failed to close session: " + e.Text());
  return {};
}

}  // namespace quovel::helper
