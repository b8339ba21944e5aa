#include "shared/base/flags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace vyr::base {
namespace {

// A temporary FILE* whose text can be read back.
class Capture {
 public:
  Capture() : file_(std::tmpfile(), &std::fclose) {}
  std::FILE* get() const { return file_.get(); }
  std::string Text() const {
    std::fflush(file_.get());
    std::rewind(file_.get());
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_.get())) > 0) text.append(buf, n);
    return text;
  }

 private:
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
};

// The options of the node tool plus an integer and a one-letter boolean.
struct Options {
  FlagSet flags{"nodeswap"};
  bool* add = flags.Bool("add", false, "Adds new nodes to the existing infrastructure server.");
  bool* replace = flags.Bool("replace", false, "Replaces the old ip/dns with the specified one.");
  std::string* infra =
      flags.String("infra", "", "Enter the new server which need to be added as part of infra");
  std::int64_t* n = flags.Int("n", 0, "a `count`");
  bool* v = flags.Bool("v", false, "verbose");
  Capture out;

  Options() {
    flags.SetOutput(out.get());
    flags.SetUsage([this] { std::fputs("USAGE\n", out.get()); });
  }
};

TEST(FlagSet, GoConventions) {
  struct Case {
    std::vector<std::string> args;
    bool add, replace;
    std::string infra;
    std::int64_t n;
    std::vector<std::string> rest;
  };
  const std::vector<Case> cases = {
      {{"-add", "-infra", "c"}, true, false, "c", 0, {}},
      {{"--add", "--infra=c"}, true, false, "c", 0, {}},
      {{"-infra=a", "-infra", "b"}, false, false, "b", 0, {}},  // last one wins
      {{"-infra="}, false, false, "", 0, {}},
      {{"-infra", "-add"}, false, false, "-add", 0, {}},  // a value may start with "-"
      {{"-add=false", "-replace=1"}, false, true, "", 0, {}},
      {{"-add=T", "-replace=FALSE"}, true, false, "", 0, {}},
      // A boolean never takes the next argument; parsing stops there.
      {{"-add", "false", "-replace"}, true, false, "", 0, {"false", "-replace"}},
      {{"-add", "--", "-replace"}, true, false, "", 0, {"-replace"}},
      {{"host", "-add"}, false, false, "", 0, {"host", "-add"}},
      {{"-", "-add"}, false, false, "", 0, {"-", "-add"}},
      {{"-n", "0x10"}, false, false, "", 16, {}},
      {{"-n=-5"}, false, false, "", -5, {}},
      {{"-n", "010", "-n", "0b11"}, false, false, "", 3, {}},
      {{"-n", "-9223372036854775808"}, false, false, "", INT64_MIN, {}},
  };
  for (const Case& c : cases) {
    Options o;
    const std::string what = ::testing::PrintToString(c.args);
    const ParseOutcome outcome = o.flags.Parse(c.args);
    ASSERT_TRUE(outcome.ok()) << what << ": " << outcome.report;
    EXPECT_EQ(outcome.ExitStatus(), 0);
    EXPECT_EQ(*o.add, c.add) << what;
    EXPECT_EQ(*o.replace, c.replace) << what;
    EXPECT_EQ(*o.infra, c.infra) << what;
    EXPECT_EQ(*o.n, c.n) << what;
    EXPECT_EQ(o.flags.Args(), c.rest) << what;
    EXPECT_EQ(o.out.Text(), "") << what;
  }

  Options o;
  ASSERT_TRUE(o.flags.Parse(std::vector<std::string>{"-add=false"}).ok());
  EXPECT_TRUE(o.flags.IsSet("add"));
  EXPECT_FALSE(o.flags.IsSet("replace"));
}

TEST(FlagSet, RejectionsReportThenShowUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string report;
  };
  const std::vector<Case> cases = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-add", "-x"}, "flag provided but not defined: -x"},
      {{"-infra"}, "flag needs an argument: -infra"},
      {{"-add=maybe"}, "invalid boolean value \"maybe\" for -add: parse error"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", "08"}, "invalid value \"08\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Options o;
    const ParseOutcome outcome = o.flags.Parse(c.args);
    EXPECT_EQ(outcome.kind, ParseOutcome::Kind::kError) << c.report;
    EXPECT_EQ(outcome.ExitStatus(), 2);
    EXPECT_EQ(outcome.report, c.report);
    EXPECT_EQ(o.out.Text(), c.report + "\nUSAGE\n");
  }

  for (const char* help : {"-h", "-help", "--help", "--h=1"}) {
    Options o;
    const ParseOutcome outcome = o.flags.Parse(std::vector<std::string>{"-add", help, "-replace"});
    EXPECT_EQ(outcome.kind, ParseOutcome::Kind::kHelp) << help;
    EXPECT_EQ(outcome.ExitStatus(), 2);
    EXPECT_EQ(o.out.Text(), "USAGE\n") << help;
    EXPECT_FALSE(*o.replace);
  }

  // A program that defines "h" itself gets it as an ordinary option.
  FlagSet own("p");
  bool* h = own.Bool("h", false, "host mode");
  ASSERT_TRUE(own.Parse(std::vector<std::string>{"-h"}).ok());
  EXPECT_TRUE(*h);
}

TEST(FlagSet, DefaultUsageListsOptionsSortedByName) {
  FlagSet flags("nodeswap");
  Capture out;
  flags.SetOutput(out.get());
  flags.String("old", "", "Enter the dns which you want to replace");
  flags.Bool("add", false, "Adds new nodes to the existing infrastructure server.");
  flags.String("mode", "fast", "how to \"run\"");
  flags.Int("retries", 3, "tries\nper host");
  flags.Bool("v", false, "verbose");
  flags.Bool("on", true, "read from `path`");
  const char* const argv[] = {"/usr/bin/nodeswap", "-nope"};
  EXPECT_EQ(flags.Parse(2, argv).report, "flag provided but not defined: -nope");
  EXPECT_EQ(out.Text(),
            "flag provided but not defined: -nope\n"
            "Usage of nodeswap:\n"
            "  -add\n"
            "    \tAdds new nodes to the existing infrastructure server.\n"
            "  -mode string\n"
            "    \thow to \"run\" (default \"fast\")\n"
            "  -old string\n"
            "    \tEnter the dns which you want to replace\n"
            "  -on path\n"
            "    \tread from path (default true)\n"
            "  -retries int\n"
            "    \ttries\n"
            "    \tper host (default 3)\n"
            "  -v\tverbose\n");
  EXPECT_EQ(flags.Defaults(), out.Text().substr(out.Text().find("  -add")));
}

TEST(FlagSet, ListOptionKeepsEveryValueInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> infra;
    std::string old_node;
  };
  const std::vector<Case> cases = {
      {{}, {}, ""},
      {{"-infra", "a", "--infra=b,c", "-infra", "d"}, {"a", "b,c", "d"}, ""},
      {{"-infra="}, {""}, ""},
      {{"-infra", "-old"}, {"-old"}, ""},
      // Other text options still keep their last value.
      {{"-old", "x", "-infra", "a", "-old", "y", "-infra", "a"}, {"a", "a"}, "y"},
  };
  for (const Case& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    FlagSet flags("nodeswap");
    std::vector<std::string>* infra = flags.StringList("infra", "new nodes");
    std::string* old_node = flags.String("old", "", "old node");
    ASSERT_TRUE(flags.Parse(c.args).ok()) << what;
    EXPECT_EQ(*infra, c.infra) << what;
    EXPECT_EQ(*old_node, c.old_node) << what;
    EXPECT_EQ(flags.IsSet("infra"), !c.infra.empty()) << what;
  }

  FlagSet flags("nodeswap");
  Capture out;
  flags.SetOutput(out.get());
  flags.StringList("infra", "Enter the new server which need to be added as part of infra");
  EXPECT_EQ(flags.Parse(std::vector<std::string>{"-infra", "a", "-infra"}).report,
            "flag needs an argument: -infra");
  // Listed as a text option, with no default.
  EXPECT_EQ(flags.Defaults(),
            "  -infra string\n"
            "    \tEnter the new server which need to be added as part of infra\n");
}

TEST(BaseName, LastPathElement) {
  EXPECT_EQ(BaseName("/usr/bin/nodeswap"), "nodeswap");
  EXPECT_EQ(BaseName("./nodeswap"), "nodeswap");
  EXPECT_EQ(BaseName("nodeswap"), "nodeswap");
  EXPECT_EQ(BaseName("/opt/x/"), "x");
  EXPECT_EQ(BaseName("//"), "/");
  EXPECT_EQ(BaseName(""), ".");
}

}  // namespace
}  // namespace vyr::base
