// The option parser: Go flag syntax for the command's four options, and the
// child's leading "--detach=false" that counts over later detaching options.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/quovel/flags.h"
#include "cmd/quovel/options.h"

namespace {

using quovel::cmd::FlagSet;
using quovel::cmd::Options;
using quovel::cmd::ParsedOptions;
using quovel::cmd::ParseOptions;

// One table row: the arguments, then the values the parser must give for them. The last three
// fields are all plain bools, so the compiler can't catch a swap: "x", false, true, false after
// the arguments means server "x", insecure off, detach on and no version request.
struct Case {
  std::vector<std::string> args;
  std::string server;
  bool insecure;
  bool detach;
  bool version;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Case. The quotes keep an empty argument visible in a failure message, as in '-server' ''.
void PrintTo(const Case& c, std::ostream* os) {
  for (const std::string& a : c.args) *os << " '" << a << "'";
}

class ParseOk : public ::testing::TestWithParam<Case> {};

TEST_P(ParseOk, Values) {
  const Case& c = GetParam();
  ParsedOptions p = ParseOptions(c.args);
  // A status of -1 means that the parse neither failed nor met a help option, so the program may
  // go on. The check is fatal because the option values below mean nothing after a parse that
  // ended early; the output printed with it holds the complaint.
  ASSERT_EQ(p.exitStatus, -1) << p.output;
  EXPECT_EQ(p.output, "");
  EXPECT_EQ(p.opts.server, c.server);
  EXPECT_EQ(p.opts.insecure, c.insecure);
  EXPECT_EQ(p.opts.detach, c.detach);
  EXPECT_EQ(p.opts.showVersion, c.version);
}

// Detach is on by default, so a row that leaves it alone still has to expect true in the second
// bool. In the row with "-insecure", "-", "-server", "x", the first option sets insecure, the lone
// hyphen ends the parse, and server keeps its empty default.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseOk,
    ::testing::Values(
        // Defaults.
        Case{{}, "", false, true, false},
        // One or two hyphens; joined or separate text values.
        Case{{"-server", "grpc://h:1"}, "grpc://h:1", false, true, false},
        Case{{"--server", "grpc://h:1"}, "grpc://h:1", false, true, false},
        Case{{"-server=grpc://h:1"}, "grpc://h:1", false, true, false},
        Case{{"--server=grpc://h:1"}, "grpc://h:1", false, true, false},
        // Only the first "=" splits; the value keeps the rest.
        Case{{"-server=a=b"}, "a=b", false, true, false},
        // A separate value is taken whatever it looks like.
        Case{{"-server", "-detach"}, "-detach", false, true, false},
        Case{{"-server", "--"}, "--", false, true, false},
        Case{{"-server", ""}, "", false, true, false},
        Case{{"-server="}, "", false, true, false},
        // Last one wins.
        Case{{"-server", "a", "--server=b"}, "b", false, true, false},
        Case{{"-detach=false", "-detach"}, "", false, true, false},
        Case{{"-detach", "-detach=false"}, "", false, false, false},
        // Bare booleans are true; values only in the joined form.
        Case{{"-insecure"}, "", true, true, false},
        Case{{"-version"}, "", false, true, true},
        Case{{"-insecure=T", "-version=1"}, "", true, true, true},
        Case{{"-insecure=t"}, "", true, true, false},
        Case{{"-insecure=TRUE"}, "", true, true, false},
        Case{{"-insecure=true"}, "", true, true, false},
        Case{{"-insecure=True"}, "", true, true, false},
        Case{{"-detach=0"}, "", false, false, false},
        Case{{"-detach=f"}, "", false, false, false},
        Case{{"-detach=F"}, "", false, false, false},
        Case{{"-detach=FALSE"}, "", false, false, false},
        Case{{"-detach=false"}, "", false, false, false},
        Case{{"-detach=False"}, "", false, false, false},
        // "-detach false": the bare option, then a word that ends parsing.
        Case{{"-detach", "false", "-server", "x"}, "", false, true, false},
        // A non-option stops parsing; a lone "-" is a non-option.
        Case{{"word", "-server", "x"}, "", false, true, false},
        Case{{"-insecure", "-", "-server", "x"}, "", true, true, false},
        // "--" stops parsing just after itself.
        Case{{"-server", "a", "--", "-server", "b"}, "a", false, true, false},
        Case{{"--", "-x"}, "", false, true, false},
        // The launcher's child: its leading "--detach=false" counts over any
        // detaching option that follows.
        Case{{"--detach=false", "-server", "x", "-detach=true"}, "x", false, false, false},
        Case{{"--detach=false", "-detach", "-server", "x", "-detach"}, "x", false, false, false},
        Case{{"--detach=false", "-server", "-detach"}, "-detach", false, false, false},
        // ... but only in the first place.
        Case{{"-server", "x", "--detach=false", "-detach"}, "x", false, true, false}));

// The complaint is just the first line of the expected output, without its line feed; the test
// adds the line feed and the usage text.
struct BadCase {
  std::vector<std::string> args;
  std::string complaint;
};

void PrintTo(const BadCase& c, std::ostream* os) {
  for (const std::string& a : c.args) *os << " '" << a << "'";
}

class ParseBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(ParseBad, ComplainsThenUsageWithStatus2) {
  const BadCase& c = GetParam();
  ParsedOptions p = ParseOptions(c.args);
  EXPECT_EQ(p.exitStatus, 2);
  // The whole output is compared, so anything extra before the complaint, between it and the
  // usage, or after the usage fails the row.
  EXPECT_EQ(p.output, c.complaint + "\n" + quovel::cmd::Usage());
}

// An unknown option is named with one hyphen and without its value, so "--x=1" is reported as
// "-x". A syntax complaint repeats the argument as typed instead, as with "---server". Names are
// case-sensitive: "-Server" is unknown although "-server" was accepted two arguments earlier.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseBad,
    ::testing::Values(
        BadCase{{"-x"}, "flag provided but not defined: -x"},
        BadCase{{"--x=1"}, "flag provided but not defined: -x"},
        BadCase{{"-server", "a", "-Server", "b"}, "flag provided but not defined: -Server"},
        BadCase{{"-server"}, "flag needs an argument: -server"},
        BadCase{{"-insecure", "--server"}, "flag needs an argument: -server"},
        BadCase{{"-detach=maybe"}, "invalid boolean value \"maybe\" for -detach: parse error"},
        BadCase{{"-detach="}, "invalid boolean value \"\" for -detach: parse error"},
        BadCase{{"-insecure=yes"}, "invalid boolean value \"yes\" for -insecure: parse error"},
        BadCase{{"-version=tRUE"}, "invalid boolean value \"tRUE\" for -version: parse error"},
        // An error after a good option still fails the whole parse.
        BadCase{{"-server", "x", "-nope"}, "flag provided but not defined: -nope"},
        BadCase{{"---server", "x"}, "bad flag syntax: ---server"},
        BadCase{{"-=x"}, "bad flag syntax: -=x"}));

TEST(ParseHelp, UsageOnlyWithStatus0) {
  // Help counts after a good option too, and a value joined to it, as in "-help=1", makes no
  // difference.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-server", "x", "-h"}, {"-help=1"}}) {
    ParsedOptions p = ParseOptions(args);
    EXPECT_EQ(p.exitStatus, 0) << args[0];
    // No complaint comes before the usage here. That and status 0 are what tell requested help
    // from a mistake, which gives status 2.
    EXPECT_EQ(p.output, quovel::cmd::Usage()) << args[0];
  }
  // Help that comes after a parse stop is not seen.
  EXPECT_EQ(ParseOptions({"word", "-h"}).exitStatus, -1);
}

TEST(Usage, ListsEveryOptionWithItsTextAndDefault) {
  // The text is compared byte for byte, tabs included, so a change to an option's wording or
  // default has to be made here as well. Options come in name order. Neighbouring literals join,
  // so the long descriptions split over two source lines are one line of output.
  EXPECT_EQ(quovel::cmd::Usage(),
            "Usage: quovel -server TARGET [options]\n"
            "Runs mosh-server behind a proxy server and relays its datagrams.\n\n"
            "  -detach\n"
            "    \tWhether to detach from parent. (default true)\n"
            "  -insecure\n"
            "    \tAllow insecure TLS connections (skip certificate verification) when using "
            "grpcs:// (default false)\n"
            "  -server string\n"
            "    \tAddress of proxy server. (no default)\n"
            "  -tls-cert string\n"
            "    \tClient certificate (PEM file) to show the proxy server when using grpcs://; "
            "needs -tls-key (no default)\n"
            "  -tls-key string\n"
            "    \tPrivate key (PEM file) of the -tls-cert certificate (no default)\n"
            "  -version\n"
            "    \tPrint version and exit (default false)\n"
            "\nTARGET is one of:\n"
            "  grpcs://HOST[:PORT]  gRPC over TLS (port 443 when none is given)\n"
            "  grpc://HOST[:PORT]   gRPC in plaintext (port 443 when none is given)\n"
            "  udp://HOST:PORT      datagrams; HOST:PORT alone means the same\n");
}

TEST(FlagSet, RemainingArgsAndTextDefaults) {
  std::string name;
  bool v = false, q = true;
  FlagSet fs("prog");
  // Registering an option stores its default in the caller's variable at once, before any parse,
  // which is why name is checked right after the three registrations. The variables must outlive
  // the parses that write through these pointers.
  fs.String(&name, "name", "some \"x\"", "Who.\nSecond line.");
  fs.Bool(&v, "v", false, "Verbose.");
  fs.Bool(&q, "quiet", true, "Quiet.");
  EXPECT_EQ(name, "some \"x\"");
  EXPECT_TRUE(q);
  // "-v" sets v, "--quiet=0" clears q and "-name" takes "n". "rest" is no option, so the parse
  // ends there, and "-v=false" is left over as an argument instead of switching v off again.
  ASSERT_EQ(fs.Parse({"-v", "--quiet=0", "-name", "n", "rest", "-v=false"}), FlagSet::Result::kOk);
  EXPECT_TRUE(v);
  EXPECT_FALSE(q);
  EXPECT_EQ(name, "n");
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "-v=false"}));
  // The same set can be parsed again. The unknown "-a" fails before "--" is reached, so the
  // terminator does not excuse an error in front of it.
  ASSERT_EQ(fs.Parse({"-a", "--", "b"}), FlagSet::Result::kError);
  EXPECT_EQ(fs.Complaint(), "flag provided but not defined: -a");
  // A good parse after a failed one works and replaces the leftover arguments: "rest" from the
  // first parse is gone. The "--" is consumed, while "-b" behind it is kept as a plain argument.
  ASSERT_EQ(fs.Parse({"-v", "--", "-b"}), FlagSet::Result::kOk);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"-b"}));
  // Go's layout: a one-letter boolean on one line, text defaults quoted,
  // later usage lines indented.
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -name string\n"
            "    \tWho.\n"
            "    \tSecond line. (default \"some \\\"x\\\"\")\n"
            "  -quiet\n"
            "    \tQuiet. (default true)\n"
            "  -v\tVerbose. (default false)\n");
}

TEST(ParseBool, AcceptsExactlyGosSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts at the opposite of the expected result, so the check on b proves that ParseBool wrote
    // it. The next loop starts at true for the same reason.
    bool b = false;
    EXPECT_TRUE(quovel::cmd::ParseBool(t, &b)) << t;
    EXPECT_TRUE(b) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool b = true;
    EXPECT_TRUE(quovel::cmd::ParseBool(f, &b)) << f;
    EXPECT_FALSE(b) << f;
  }
  // Near misses: the empty text, everyday words, mixed case, another digit, and spaces that must
  // not be trimmed. Just the refusal is checked, not what b holds afterwards.
  for (const char* bad : {"", "yes", "no", "on", "tRUE", "2", " true", "true "}) {
    bool b = false;
    EXPECT_FALSE(quovel::cmd::ParseBool(bad, &b)) << bad;
  }
}

}  // namespace
