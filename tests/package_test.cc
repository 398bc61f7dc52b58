// The Debian package: built with cpack from this build tree into a scratch
// directory, unpacked into a scratch root with dpkg-deb, and checked for
// the programs, the man pages and the systemd unit; the unpacked programs
// must run, and the man pages must document every option that the programs'
// own help lists.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_exit.h"
#include "tests/support/file_io.h"
#include "tests/support/search_path.h"
#include "tests/support/spawn_to_files.h"

namespace {

namespace fs = std::filesystem;
using namespace quovel::test;
using namespace std::chrono_literals;

struct Result {
  int status = -1;  // exit status, or -1 (signal, timeout, no start)
  std::string out;  // stdout
  std::string err;  // stderr
};

// Runs argv (looked up on PATH) with stdin on /dev/null and `dir` as the
// working directory, for at most `limit`.
Result run(const std::vector<std::string>& argv, const std::string& scratch,
           std::chrono::seconds limit = 120s, const std::string& dir = "") {
  Result r;
  const std::string outPath = scratch + "/.out", errPath = scratch + "/.err";
  pid_t pid = SpawnToFiles(argv, outPath, errPath, FileMode::kTruncate, dir);
  if (pid < 0) {
    r.err = "cannot start " + argv[0];
    return r;
  }
  int status = 0;
  bool done = WaitOrKill(pid, limit, &status);
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  if (done && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

// Every distinct match of group 1 of `re` in `text`.
std::set<std::string> matches(const std::string& text, const std::string& re) {
  std::set<std::string> out;
  std::regex r(re);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), r); it != std::sregex_iterator();
       ++it) {
    out.insert((*it)[1]);
  }
  return out;
}

class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string missing = FirstMissing({"cmake", "cpack", "dpkg-deb", "groff"});
    if (!missing.empty()) {
      skip_ = missing + " is not installed";
      return;
    }
    char tmpl[] = "/tmp/quovel-package-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    // What `cpack -G DEB` does in a built tree, in two steps so that the
    // test never rebuilds the tree (cpack's own install step first brings
    // every target of the build up to date): the project's install rules
    // into a staging root, then cpack packs that root.
    ::setenv("DESTDIR", (dir_ + "/stage").c_str(), 1);
    Result r = run({"cmake", "--install", QUOVEL_BINARY_DIR, "--prefix", "/usr", "--strip"}, dir_);
    ::unsetenv("DESTDIR");
    if (r.status != 0) {
      error_ = "cmake --install failed:\n" + r.out + r.err;
      return;
    }
    r = run({"cpack", "-G", "DEB", "-B", dir_ + "/out", "--config",
             std::string(QUOVEL_BINARY_DIR) + "/CPackConfig.cmake", "-D",
             "CPACK_INSTALL_CMAKE_PROJECTS=", "-D",
             "CPACK_INSTALLED_DIRECTORIES=" + dir_ + "/stage;."},
            dir_, 300s, dir_);
    if (r.status != 0) {
      error_ = "cpack failed:\n" + r.out + r.err;
      return;
    }
    for (const auto& e : fs::directory_iterator(dir_ + "/out")) {
      if (e.path().extension() == ".deb") deb_ = e.path();
    }
    if (deb_.empty()) {
      error_ = "cpack made no .deb:\n" + r.out;
      return;
    }
    root_ = dir_ + "/root";
    r = run({"dpkg-deb", "-x", deb_, root_}, dir_);
    if (r.status != 0) error_ = "dpkg-deb -x failed: " + r.err;
  }

  static void TearDownTestSuite() {
    if (!dir_.empty() && !::getenv("QUOVEL_KEEP_TEST_DIR")) fs::remove_all(dir_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(error_.empty()) << error_;
  }

  // A man page from the unpacked package, rendered as plain text.
  std::string manText(const std::string& page) {
    Result z = run({"sh", "-c", "gzip -dc \"$1\" | groff -man -Tutf8 -P-c -P-b -P-u", "sh",
                    root_ + "/usr/share/man/" + page + ".gz"},
                   dir_);
    EXPECT_EQ(z.status, 0) << z.err;
    // groff prints hyphens as U+2010 in UTF-8 output; compare plain ones.
    std::string text;
    for (size_t i = 0; i < z.out.size(); ++i) {
      if (z.out.compare(i, 3, "\xe2\x80\x90") == 0 || z.out.compare(i, 3, "\xe2\x88\x92") == 0) {
        text += '-';
        i += 2;
      } else {
        text += z.out[i];
      }
    }
    return text;
  }

  // The checks, in one test: ctest runs every test in a process of its
  // own, and building the package is the expensive part.
  void HoldsProgramsManPagesAndUnit();
  void ControlNamesPackageAndDependsOnMosh();
  void InstalledProgramsRun();
  void UnitStartsTheInstalledProxyHardened();
  void ManPagesRenderCleanly();
  void ManPagesDocumentEveryOption();

  static std::string skip_, error_, dir_, deb_, root_;
};

std::string Package::skip_, Package::error_, Package::dir_, Package::deb_, Package::root_;

void Package::HoldsProgramsManPagesAndUnit() {
  struct Entry {
    std::string path;
    mode_t mode;
  };
  const Entry entries[] = {
      {"usr/bin/quovel", 0755},
      {"usr/bin/quovel-client", 0755},
      {"usr/bin/quovel-mosh", 0755},
      {"usr/share/man/man1/quovel-client.1.gz", 0644},
      {"usr/sbin/quovel-proxy", 0755},
      {"usr/share/man/man1/quovel.1.gz", 0644},
      {"usr/share/man/man8/quovel-proxy.8.gz", 0644},
      {"usr/lib/systemd/system/quovel-proxy.service", 0644},
      {"usr/share/doc/quovel/copyright", 0644},
  };
  Result list = run({"dpkg-deb", "-c", deb_}, dir_);
  ASSERT_EQ(list.status, 0) << list.err;
  for (const auto& e : entries) {
    SCOPED_TRACE(e.path);
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "/" + e.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, e.mode);
    // Owned by root in the archive, whoever built it.
    EXPECT_TRUE(std::regex_search(list.out, std::regex("root/root .* \\./" + e.path + "\n")))
        << list.out;
  }
  // Debian's copyright file names the licence and carries its text.
  std::string copyright = ReadFile(root_ + "/usr/share/doc/quovel/copyright");
  EXPECT_NE(copyright.find("\nLicense: MIT\n"), std::string::npos) << copyright;
  EXPECT_NE(copyright.find(" Permission is hereby granted, free of charge"), std::string::npos)
      << copyright;
}

void Package::ControlNamesPackageAndDependsOnMosh() {
  Result r = run({"dpkg-deb", "-f", deb_, "Package", "Version", "Maintainer", "Depends",
                  "Description", "Architecture"},
                 dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Package: quovel\n"), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("Depends: (.*, )?mosh(,|\n| )"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("Maintainer: \\S.*<\\S+@\\S+>"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("Description: \\S"))) << r.out;
  Result arch = run({"dpkg", "--print-architecture"}, dir_);
  EXPECT_NE(r.out.find("Architecture: " + arch.out), std::string::npos) << r.out;
}

void Package::InstalledProgramsRun() {
  Result built = run({QUOVEL_BIN, "-version"}, dir_);
  Result installed = run({root_ + "/usr/bin/quovel", "-version"}, dir_);
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_FALSE(installed.out.empty());
  EXPECT_EQ(installed.out, built.out);

  Result client = run({root_ + "/usr/bin/quovel-client", "--help"}, dir_);
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_NE(client.out.find("Usage: quovel-client"), std::string::npos) << client.out;
  Result wrapper = run({"sh", "-n", root_ + "/usr/bin/quovel-mosh"}, dir_);
  EXPECT_EQ(wrapper.status, 0) << wrapper.err;

  Result help = run({root_ + "/usr/sbin/quovel-proxy", "--help"}, dir_);
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("--listen"), std::string::npos) << help.out;
}

void Package::UnitStartsTheInstalledProxyHardened() {
  std::string unit = ReadFile(root_ + "/usr/lib/systemd/system/quovel-proxy.service");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(unit, m, std::regex("\nExecStart=(/\\S+)"))) << unit;
  EXPECT_EQ(m[1], "/usr/sbin/quovel-proxy");
  EXPECT_EQ(::access((root_ + m[1].str()).c_str(), X_OK), 0);
  for (const char* line :
       {"DynamicUser=yes", "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes",
        "PrivateTmp=yes", "PrivateDevices=yes",
        "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX", "CapabilityBoundingSet=\n",
        "SystemCallFilter=@system-service", "WantedBy=multi-user.target",
        "StateDirectory=quovel-proxy\n",
        "ExecStart=/usr/sbin/quovel-proxy --state-dir /var/lib/quovel-proxy "}) {
    EXPECT_NE(unit.find(std::string("\n") + line), std::string::npos) << line;
  }
  if (OnPath("systemd-analyze")) {
    // Checks the syntax; the unpacked binary stands in for the installed one.
    std::string copy = dir_ + "/quovel-proxy.service";
    std::ofstream(copy) << std::regex_replace(unit, std::regex("/usr/sbin/quovel-proxy"),
                                              root_ + "/usr/sbin/quovel-proxy");
    Result v = run({"systemd-analyze", "verify", "--man=no", copy}, dir_);
    EXPECT_EQ(v.status, 0) << v.out << v.err;
  }
}

void Package::ManPagesRenderCleanly() {
  for (const char* page : {"man1/quovel.1", "man1/quovel-client.1", "man8/quovel-proxy.8"}) {
    SCOPED_TRACE(page);
    Result r = run({"sh", "-c", "gzip -dc \"$1\" | groff -man -Tutf8 -ww -z", "sh",
                    root_ + "/usr/share/man/" + std::string(page) + ".gz"},
                   dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "") << "groff warnings";
  }
}

void Package::ManPagesDocumentEveryOption() {
  // quovel's usage summary lists options as "  -name ..." lines.
  Result q = run({QUOVEL_BIN, "-h"}, dir_);
  ASSERT_EQ(q.status, 0);
  std::set<std::string> qopts = matches(q.err, "\n  (-[a-z][a-z-]*)");
  ASSERT_GE(qopts.size(), 4u) << q.err;
  std::string qman = manText("man1/quovel.1");
  for (const auto& o : qopts) EXPECT_NE(qman.find(o), std::string::npos) << "quovel(1) lacks " << o;

  // quovel-client's usage lists its forms and options as "-c", "--name".
  Result c = run({QUOVEL_CLIENT_BIN, "--help"}, dir_);
  ASSERT_EQ(c.status, 0);
  std::set<std::string> copts = matches(c.out, "[ |](--?[a-z#][a-z-]*)");
  ASSERT_GE(copts.size(), 5u) << c.out;
  std::string cman = manText("man1/quovel-client.1");
  for (const auto& o : copts) {
    EXPECT_NE(cman.find(o), std::string::npos) << "quovel-client(1) lacks " << o;
  }

  Result p = run({QUOVEL_PROXY_BIN, "--help"}, dir_);
  ASSERT_EQ(p.status, 0);
  std::set<std::string> popts = matches(p.out, "(--[a-z][a-z-]*)");
  ASSERT_GE(popts.size(), 10u) << p.out;
  std::string pman = manText("man8/quovel-proxy.8");
  for (const auto& o : popts) {
    EXPECT_NE(pman.find(o), std::string::npos) << "quovel-proxy(8) lacks " << o;
  }
}

TEST_F(Package, BuildsInstallsAndDocuments) {
  {
    SCOPED_TRACE("HoldsProgramsManPagesAndUnit");
    HoldsProgramsManPagesAndUnit();
  }
  {
    SCOPED_TRACE("ControlNamesPackageAndDependsOnMosh");
    ControlNamesPackageAndDependsOnMosh();
  }
  {
    SCOPED_TRACE("InstalledProgramsRun");
    InstalledProgramsRun();
  }
  {
    SCOPED_TRACE("UnitStartsTheInstalledProxyHardened");
    UnitStartsTheInstalledProxyHardened();
  }
  {
    SCOPED_TRACE("ManPagesRenderCleanly");
    ManPagesRenderCleanly();
  }
  {
    SCOPED_TRACE("ManPagesDocumentEveryOption");
    ManPagesDocumentEveryOption();
  }
}

}  // namespace
