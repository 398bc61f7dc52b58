// The detaching launcher, run through the command's real start-up in the
// cmd_probe driver (the same Run as quovel, with a stand-in session), and
// in-process for the failures it reports itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "cmd/quovel/launcher.h"
#include "tests/support/run_program.h"
#include "tests/support/subreaper.h"

namespace {

using quovel::test::ProgramResult;
using quovel::test::ReapChildren;
using quovel::test::RunProgram;

const std::string kProbe = std::string(QUOVEL_DRIVER_DIR) + "/cmd_probe";

// "key=value" lines; "arg" lines are collected in order under args.
struct Report {
  // A repeated key keeps its last value. Looking up a missing key with [] gives an empty string,
  // so a field the probe did not print fails its comparison instead of crashing the test.
  std::map<std::string, std::string> kv;
  std::vector<std::string> args;
};

Report parseReport(const std::string& text) {
  Report r;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // The split is at the first "=", so "arg=--detach=false" gives the key "arg" and the value
    // "--detach=false" whole.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "arg") {
      r.args.push_back(v);
    } else {
      r.kv[k] = v;
    }
  }
  return r;
}

// Returns the path of a new file, which the caller has to unlink. The probe is given a path
// because a command-line argument cannot carry NUL bytes.
std::string tempFileWith(const std::string& content) {
  char path[] = "/tmp/quovel-launcher-test-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(quovel::log::WriteAll(fd, content));
  ::close(fd);
  return path;
}

class LauncherTest : public ::testing::Test {
 protected:
  // As a subreaper, this process inherits children orphaned when a launcher exits, so the tests
  // can count and reap them.
  void SetUp() override { quovel::test::BecomeSubreaper(); }
  void TearDown() override { ReapChildren(10); }
};

TEST_F(LauncherTest, ChildRunsOnceInNewSessionWithNullStdinAndOnlyStdFds) {
  // An inheritable descriptor in the launcher must not reach the child.
  int leak = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  // Above the three standard streams, so it would show up in the probe's "fds" line if the child
  // inherited it.
  ASSERT_GE(leak, 3);
  // Both detaching options are there to tempt the child into launching again; the leading
  // "--detach=false" has to win over them.
  ProgramResult r = RunProgram(kProbe, {"-server", "report", "-detach=true", "-detach"});
  ::close(leak);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  Report rep = parseReport(r.out);

  // The launcher's own child printed this (not a grandchild of a second
  // launcher), and nobody else was started.
  EXPECT_EQ(rep.kv["ppid"], std::to_string(r.pid)) << r.out;
  EXPECT_EQ(ReapChildren(10), 1) << "exactly one process besides the launcher";

  EXPECT_EQ(rep.kv["sid"], rep.kv["pid"]) << "child leads a new session";
  EXPECT_EQ(rep.kv["stdin"], "devnull-rdonly");
  EXPECT_EQ(rep.kv["fds"], "0,1,2");
  EXPECT_EQ(rep.kv["sighup"], "ignored");
  EXPECT_EQ(rep.kv["detach"], "0");
  EXPECT_EQ(rep.args, (std::vector<std::string>{"--detach=false", "-server", "report",
                                                "-detach=true", "-detach"}));
}

TEST_F(LauncherTest, ChildArgsAreDetachOffThenOwnArgs) {
  ProgramResult r = RunProgram(kProbe, {"-server", "report"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parseReport(r.out).args,
            (std::vector<std::string>{"--detach=false", "-server", "report"}));
  EXPECT_EQ(quovel::cmd::ChildArgs({"-server", "T"}),
            (std::vector<std::string>{"--detach=false", "-server", "T"}));
}

TEST_F(LauncherTest, EndsWhenChildReleasesItsStreamsWhileChildLivesOn) {
  ProgramResult r = RunProgram(kProbe, {"-server", "linger"}, 60);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  // The child sleeps 30 s after closing its streams; the launcher must not
  // wait for it.
  EXPECT_LT(r.seconds, 15.0);
  Report rep = parseReport(r.out);
  pid_t child = static_cast<pid_t>(std::atoi(rep.kv["pid"].c_str()));
  // Stops here if no pid was reported: atoi gives 0 for an empty string, and kill with pid 0 would
  // signal the test's own process group.
  ASSERT_GT(child, 0) << r.out;
  EXPECT_EQ(::kill(child, 0), 0) << "the child keeps running after the launcher";
  ::kill(child, SIGKILL);
  // The kill has to come first, or the reaping would have to wait out the child's sleep.
  EXPECT_EQ(ReapChildren(10), 1);
}

TEST_F(LauncherTest, StdoutPassesThroughByteExact) {
  // Binary bytes, no final line feed, and more than a pipe holds.
  std::string content;
  // Since 7 is odd, each run of 256 bytes holds every byte value once, and i / 256 shifts the
  // pattern from run to run: byte 0 is 0, byte 256 is 1. Lost or swapped blocks therefore show.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>((i * 7 + i / 256) & 0xFF);
  // The explicit length is needed because the literal begins with a NUL, where the plain
  // constructor would stop.
  content += std::string("\0\xff\r\nend", 7);
  std::string path = tempFileWith(content);
  ProgramResult r = RunProgram(kProbe, {"-server", "emit-out:" + path});
  ::unlink(path.c_str());
  ASSERT_TRUE(r.exited);
  // The child's own status (3) does not matter: it wrote to stdout.
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared inside EXPECT_TRUE so that a failure prints two sizes, not 300 kB of binary data.
  EXPECT_TRUE(r.out == content) << "stdout differs: " << r.out.size() << " vs " << content.size();
  EXPECT_EQ(r.err, "");
}

TEST_F(LauncherTest, FailingChildStderrPassesThroughByteExactWithStatus1) {
  // The literal has 29 characters, so a length of 30 takes in its closing NUL as the last byte.
  std::string content = std::string("child failed\n\0\x01\xfe partial line", 30);
  std::string path = tempFileWith(content);
  ProgramResult r = RunProgram(kProbe, {"-server", "emit-err:" + path});
  ::unlink(path.c_str());
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err == content) << r.err;
  EXPECT_EQ(r.out, "");
}

// The status follows from whether anything came on stdout, not from the child's own exit status.
TEST_F(LauncherTest, SilentChildGivesStatus1EvenWhenItSucceeds) {
  ProgramResult r = RunProgram(kProbe, {"-server", "silent"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(LauncherTest, UnstartableChildIsReportedWithStatus1) {
  std::vector<std::string> lines;
  quovel::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  // Starts at -1 so that the 0 checked below must have been written by RunLauncher, as its sign
  // that no child exists.
  pid_t pid = -1;
  int status = quovel::cmd::RunLauncher("/nonexistent/quovel", {"-server", "x"}, 1, 2, &pid);
  // Removed before the first fatal check: an early return would otherwise leave the logger with a
  // sink that refers to the destroyed lines.
  quovel::log::SetSink(nullptr);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(pid, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Could not start child process: fork/exec /nonexistent/quovel: "
                          "no such file or directory\n"),
            std::string::npos)
      << lines[0];
}

TEST_F(LauncherTest, InProcessLauncherCopiesToGivenDescriptors) {
  // Memory files keep the output for reading afterwards and, unlike a pipe, need no reader while
  // the launcher runs.
  int out = ::memfd_create("out", MFD_CLOEXEC);
  int err = ::memfd_create("err", MFD_CLOEXEC);
  ASSERT_GE(out, 0);
  ASSERT_GE(err, 0);
  pid_t pid = 0;
  int status = quovel::cmd::RunLauncher(kProbe, {"-server", "report"}, out, err, &pid);
  EXPECT_EQ(status, 0);
  ASSERT_GT(pid, 0);
  std::string text(8192, '\0');
  // Reads from offset 0 explicitly, since the launcher's writes have moved the descriptor's own
  // position to the end.
  ssize_t n = ::pread(out, text.data(), text.size(), 0);
  ASSERT_GT(n, 0);
  text.resize(static_cast<size_t>(n));
  Report rep = parseReport(text);
  EXPECT_EQ(rep.kv["pid"], std::to_string(pid));
  // With no separate launcher process, the child's parent is the test itself.
  EXPECT_EQ(rep.kv["ppid"], std::to_string(::getpid()));
  EXPECT_EQ(rep.kv["sid"], std::to_string(pid));
  EXPECT_EQ(rep.kv["fds"], "0,1,2");
  ::close(out);
  ::close(err);
}

}  // namespace
