// The user docs held against what they describe: the systemd drop-ins in
// README.md and quovel-proxy(8) keep everything the unit passes (a drop-in
// that replaced ExecStart without --state-dir ended every session at each
// restart), and every metric family of the metrics page is in README's
// table and in the man page. Reads the files of the source tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/counters.h"
#include "proxy/metrics.h"
#include "proxy/options.h"
#include "proxy/process_stats.h"
#include "tests/support/file_io.h"

namespace {

using quovel::test::ReadFile;

const std::string kSource = QUOVEL_SOURCE_DIR;
// What systemd makes of %d (the credentials directory) for the unit.
const std::string kCredentials = "/run/credentials/quovel-proxy.service";
// Options from /etc/default/quovel-proxy, as the guide's example has them.
const std::string kDefaultOpts =
    "--listen 0.0.0.0:7000 --grpc-listen 0.0.0.0:7001 --public-host 203.0.113.7";

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The man page source as its reader sees the text of a .nf block: roff's
// escapes for '-' and '\' undone.
std::string deroff(std::string text) {
  text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  text = std::regex_replace(text, std::regex(R"(\\e)"), "\\");
  text = std::regex_replace(text, std::regex(R"(\\%)"), "");
  return text;
}

// The code blocks of a document: ``` fences in Markdown, .nf/.fi in roff.
std::vector<std::string> codeBlocks(const std::string& doc, bool roff) {
  std::vector<std::string> out;
  std::regex block(roff ? R"(\n\.nf\n([\s\S]*?)\n\.fi\n)" : R"(\n```[a-z]*\n([\s\S]*?)\n```\n)");
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), block); it != std::sregex_iterator();
       ++it) {
    out.push_back(roff ? deroff((*it)[1]) : (*it)[1].str());
  }
  return out;
}

struct DropIn {
  std::string text;
  std::vector<std::string> execStart;          // empty: the unit's stays
  std::map<std::string, std::string> environment;
};

// The [Service] drop-ins among a document's code blocks.
std::vector<DropIn> dropIns(const std::string& doc, bool roff) {
  std::vector<DropIn> out;
  for (const std::string& b : codeBlocks(doc, roff)) {
    if (b.rfind("[Service]\n", 0) != 0) continue;
    DropIn d;
    d.text = b;
    // Backslash-newline continues a line, as systemd reads it.
    std::string joined = std::regex_replace(b, std::regex(R"(\\\n\s*)"), " ");
    std::istringstream in(joined);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ExecStart=", 0) == 0) {
        d.execStart = words(line.substr(10));  // "ExecStart=" alone resets it
      } else if (line.rfind("Environment=", 0) == 0) {
        std::string v = line.substr(12);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        size_t eq = v.find('=');
        if (eq == std::string::npos) {
          ADD_FAILURE() << "Environment= without a name: " << line;
          continue;
        }
        // Specifiers: %d is the credentials directory, %% a percent sign.
        std::string value = std::regex_replace(v.substr(eq + 1), std::regex("%d"), kCredentials);
        d.environment[v.substr(0, eq)] = std::regex_replace(value, std::regex("%%"), "%");
      }
    }
    out.push_back(d);
  }
  return out;
}

// The unit's ExecStart, as words.
std::vector<std::string> unitExecStart(const std::string& unit) {
  std::smatch m;
  if (!std::regex_search(unit, m, std::regex(R"(\nExecStart=([^\n]+)\n)"))) return {};
  return words(m[1]);
}

// Whether `part` appears in `all` in the same order (other words between).
bool inOrder(const std::vector<std::string>& part, const std::vector<std::string>& all) {
  size_t i = 0;
  for (const std::string& w : all) {
    if (i < part.size() && w == part[i]) ++i;
  }
  return i == part.size();
}

// The command line systemd runs: "$NAME" becomes the variable's words (none
// when unset), "${NAME}" its whole value as one word.
std::vector<std::string> expand(const std::vector<std::string>& cmd,
                                const std::map<std::string, std::string>& env) {
  auto value = [&](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  std::vector<std::string> out;
  std::regex braced(R"(\$\{([A-Za-z_][A-Za-z0-9_]*)\})");
  for (const std::string& w : cmd) {
    if (w.size() > 1 && w[0] == '$' && w[1] != '{') {
      for (const std::string& x : words(value(w.substr(1)))) out.push_back(x);
      continue;
    }
    std::string r;
    std::string::const_iterator last = w.begin();
    for (auto it = std::sregex_iterator(w.begin(), w.end(), braced); it != std::sregex_iterator();
         ++it) {
      r.append(last, (*it)[0].first);
      r += value((*it)[1]);
      last = (*it)[0].second;
    }
    r.append(last, w.end());
    out.push_back(r);
  }
  return out;
}

TEST(Docs, DropInsKeepTheUnitsCommandLine) {
  const std::string unit = ReadFile(kSource + "/packaging/quovel-proxy.service");
  const std::vector<std::string> unitCmd = unitExecStart(unit);
  ASSERT_GE(unitCmd.size(), 3u) << unit;
  ASSERT_EQ(unitCmd[0], "/usr/sbin/quovel-proxy");
  // What the unit itself insists on.
  ASSERT_TRUE(inOrder({"--state-dir", "/var/lib/quovel-proxy", "$QUOVEL_PROXY_OPTS"}, unitCmd))
      << unit;

  struct Doc {
    const char* path;
    bool roff;
  } docs[] = {{"/README.md", false}, {"/man/quovel-proxy.8", true}};
  for (const Doc& doc : docs) {
    SCOPED_TRACE(doc.path);
    const std::vector<DropIn> all = dropIns(ReadFile(kSource + doc.path), doc.roff);
    size_t tls = 0;
    for (const DropIn& d : all) {
      SCOPED_TRACE(d.text);
      const std::vector<std::string>& cmd = d.execStart.empty() ? unitCmd : d.execStart;
      // Every argument of the unit's ExecStart, in its order: a drop-in
      // that replaces ExecStart must not lose --state-dir (nor anything a
      // later unit adds).
      EXPECT_TRUE(inOrder(unitCmd, cmd)) << "a drop-in's ExecStart drops arguments of the unit's";
      // Every variable the drop-in sets reaches the command line.
      for (const auto& [name, v] : d.environment) {
        bool used = false;
        for (const std::string& w : cmd) {
          used = used || w == "$" + name || w.find("${" + name + "}") != std::string::npos;
        }
        EXPECT_TRUE(used) << name << " is set but not on the command line";
      }
      if (d.text.find("LoadCredential=") == std::string::npos) continue;
      // The TLS drop-in: the command line it makes is a valid proxy's, with
      // the state directory and the credentials.
      ++tls;
      std::map<std::string, std::string> env = d.environment;
      env["QUOVEL_PROXY_OPTS"] = kDefaultOpts;
      env["CREDENTIALS_DIRECTORY"] = kCredentials;
      std::vector<std::string> argv = expand(cmd, env);
      quovel::proxy::Options o;
      quovel::Err e =
          quovel::proxy::ParseOptions(std::vector<std::string>(argv.begin() + 1, argv.end()), &o);
      EXPECT_FALSE(e) << e.Text();
      EXPECT_EQ(o.stateDir, "/var/lib/quovel-proxy");
      EXPECT_EQ(o.tlsCert, kCredentials + "/tls.crt");
      EXPECT_EQ(o.tlsKey, kCredentials + "/tls.key");
      EXPECT_EQ(o.grpcListen, "0.0.0.0:7001");
    }
    EXPECT_EQ(tls, 1u) << "no TLS drop-in found";
  }
}

// The metric names in README's table: full names, and "_suffix" entries
// that stand for the row's first name with its last words replaced
// ("`quovel_proxy_sessions_opened_total`, `_closed_total`").
std::set<std::string> readmeMetrics(const std::string& readme) {
  std::set<std::string> out;
  size_t start = readme.find("| metric | type | labels |");
  if (start == std::string::npos) return out;
  size_t end = readme.find("\n\n", start);
  std::istringstream rows(readme.substr(start, end - start));
  std::regex name("`([a-z_]+)`");
  for (std::string row; std::getline(rows, row);) {
    std::string first;
    std::string cell = row.substr(0, row.find(" | "));
    for (auto it = std::sregex_iterator(cell.begin(), cell.end(), name);
         it != std::sregex_iterator(); ++it) {
      std::string n = (*it)[1];
      if (n[0] != '_') {
        first = n;
        out.insert(n);
        continue;
      }
      // Replace as many trailing words of the first name as n has.
      size_t parts = static_cast<size_t>(std::count(n.begin(), n.end(), '_'));
      size_t cut = first.size();
      for (size_t i = 0; i < parts && cut != std::string::npos; ++i) {
        cut = first.rfind('_', cut - 1);
      }
      if (cut != std::string::npos) out.insert(first.substr(0, cut) + n);
    }
  }
  return out;
}

TEST(Docs, EveryMetricIsInTheReadmeTableAndTheManPage) {
  quovel::proxy::Counters counters;
  quovel::proxy::ProcessStats ps;
  // With --etcd, whose gauges the page has only then.
  quovel::proxy::OpenNow open;
  open.etcd = true;
  const std::string page = quovel::proxy::RenderMetrics(counters, open, &ps);
  std::set<std::string> families;
  std::regex type(R"(# TYPE (\S+) )");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), type);
       it != std::sregex_iterator(); ++it) {
    families.insert((*it)[1]);
  }
  ASSERT_GE(families.size(), 20u) << page;

  const std::set<std::string> table = readmeMetrics(ReadFile(kSource + "/README.md"));
  const std::string man = deroff(ReadFile(kSource + "/man/quovel-proxy.8"));
  for (const std::string& f : families) {
    EXPECT_TRUE(table.count(f)) << "README's metrics table lacks " << f;
    EXPECT_NE(man.find(f), std::string::npos) << "quovel-proxy(8) lacks " << f;
  }
  // And the table names nothing the page does not have.
  for (const std::string& t : table) EXPECT_TRUE(families.count(t)) << "README names " << t;
}

}  // namespace
