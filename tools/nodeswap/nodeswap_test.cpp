/*
 * Exercises the node-list rules as plain string functions first, then the operations that read and
 * write files, which run in a scratch folder of their own. The fixture points Files at that
 * folder, so the configuration, the status file and the lock beside it stay away from the
 * product's paths. No test carries a change through to the end, as that needs a running store:
 * each ends at a refusal, a lock, a read or the store connection, and then checks what was left
 * untouched. Standard output is captured around calls that may print, and the capture must be
 * closed before the checks.
 */
#include "tools/nodeswap/nodeswap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shared/base/clock.h"
#include "shared/base/file_lock.h"
#include "shared/base/files.h"

namespace vyr::nodeswap {
namespace {

using ::testing::HasSubstr;

TEST(NodeswapParse, StoreLineRules) {
  struct Case {
    const char* name;
    std::string config;
    std::string hosts;  // or, with `fails`, the error
    bool fails = false;
  };
  // Shared by the three failing rows, so they must fail with this exact text and not merely fail.
  const std::string without_value = "config store line without \"=\"";
  // Commented-out lines count as well: "#ZK_URI = b:2282" comes last and wins. In
  // "a:22820,b:2282,c" the last five characters of the first entry are "22820", not ":2282", so it
  // stays whole; "b:2282" loses its port, and "c" is shorter than the suffix and is skipped.
  const Case cases[] = {
      {"written form", "A=1\nZK_URI = a:2282,b:2282\nB=2\n", "a,b"},
      {"last store line wins", "ZK_URI = a:2282\n#ZK_URI = b:2282\n", "b"},
      {"value ends at a second =", "ZK_URI= a:2282 =x\n", "a"},
      {"no store line", "A=1\n", ""},
      // A line naming ZK_URI without "=" leaves the list unknown: the read
      // fails (taking it as empty would drop every host on the next add).
      {"store line without =", "ZK_URI = a:2282\nZK_URI\n", without_value, true},
      {"store line with a tab for =", "ZK_URI\tinfra1.vyr.test:2282\n", without_value, true},
      {"comment naming ZK_URI after the store line",
       "ZK_URI = a:2282,b:2282\n# ZK_URI is written by nodeswap\n", without_value, true},
      {"port only taken off where it is the port", "ZK_URI = a:22820,b:2282,c\n", "a:22820,b,c"},
      {"no final line end", "ZK_URI = a:2282", "a"},
      {"blanks trimmed around the value", "ZK_URI =\t a:2282 \r\n", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> hosts = ParseInfraNodes(c.config);
    if (c.fails) {
      EXPECT_EQ(ErrorText(hosts.err), c.hosts);
    } else {
      // A failed result has no list to compare, so this stops the whole test, later rows included.
      ASSERT_TRUE(hosts.ok()) << ErrorText(hosts.err);
      EXPECT_EQ(hosts.value, c.hosts);
    }
  }
}

TEST(NodeswapParse, InfraUriAddsThePortToEveryEntry) {
  EXPECT_EQ(getInfraURI("a,b,c", 9094), "a:9094,b:9094,c:9094");
  EXPECT_EQ(getInfraURI("a", 9400), "a:9400");
}

TEST(NodeswapRewrite, ReplacesEveryStoreLineAndKeepsTheRest) {
  // A line is a store line if it contains ZK_URI anywhere, so "#ZK_URI=old" turns into a live line
  // too. Both then carry the same list, and a reader that takes the last one gets the new nodes.
  EXPECT_EQ(RewriteConfig("A=1\nZK_URI = a:2282\n#ZK_URI=old\nB=2\n", "a:2282,c:2282"),
            "A=1\nZK_URI = a:2282,c:2282\nZK_URI = a:2282,c:2282\nB=2\n");
  // The end of the file comes back as it was.
  EXPECT_EQ(RewriteConfig("ZK_URI = a:2282", "c:2282"), "ZK_URI = c:2282");
  // With no store line the content comes back unchanged; none is appended.
  EXPECT_EQ(RewriteConfig("A=1\n", "c:2282"), "A=1\n");
}

TEST(NodeswapRewrite, StatusFileKeepsOtherKeysSortedAndCompact) {
  // The three lists are all strings and go in the order store, kafka, search. A swapped pair would
  // still compile; the different ports in the expected text reveal it.
  auto out = RewriteConfigStatus(
      R"({"vyrConfigSuccess":true,"configType":"core","zkURI":"old","n":1.5,"html":"<a&b>"})",
      "a:2282,c:2282", "a:9094,c:9094", "a:9400,c:9400");
  ASSERT_TRUE(out.ok()) << ErrorText(out.err);
  EXPECT_EQ(out.value,
            R"({"configType":"core","esURI":"a:9400,c:9400","html":"\u003ca\u0026b\u003e",)"
            R"("kafkaURI":"a:9094,c:9094","n":1.5,"vyrConfigSuccess":true,"zkURI":"a:2282,c:2282"})");
}

TEST(NodeswapRewrite, StatusFileThatIsNotAnObjectFails) {
  // The explicit lengths keep the NUL in the string: 21 bytes of object, the NUL and 7 of
  // "garbage" make 29. Without them the constructor would stop at the NUL and leave a valid
  // object.
  for (const std::string& content :
       {std::string(""), std::string("null"), std::string("[1,2]"), std::string("{\"a\":"),
        std::string("\"text\""),
        // An object followed by a NUL and more: the rest would be lost.
        std::string("{\"configType\":\"core\"}\0garbage", 29), std::string("{}\0", 3)}) {
    SCOPED_TRACE(content);
    EXPECT_FALSE(RewriteConfigStatus(content, "a", "b", "c").ok());
  }
}

TEST(NodeswapValidate, Entries) {
  struct Case {
    std::string value;
    bool ok;
  };
  // A colon is no host name character, so ports and an unbracketed IPv6 address fail by the same
  // check, while "[fd00::1]:2282" fails because it does not end in "]". "a," splits into "a" and
  // an empty entry, which is refused. A line feed would start a new line in the configuration
  // file, where the list is written on one line.
  const Case cases[] = {
      {"zk1.example.com", true},
      {"zk1,zk2.example.com", true},
      {"10.0.0.4", true},
      {"[fd00::1]", true},
      {"under_score-host", true},
      // Ports are added to every entry: an entry that brings one would get
      // a second.
      {"zk1:2282", false},
      {"zk1,zk2:2282", false},
      {"10.0.0.4:9400", false},
      {"[fd00::1]:2282", false},
      {"", false},
      {"a,,b", false},
      {"a,", false},
      {"a b", false},
      {"a=b", false},
      {"a\nZK_URI = evil", false},
      {"a\tb", false},
      {"a:", false},
      {"a:99999", false},
      {"a:22x", false},
      {"fd00::1", false},
      {"[fd00::1", false},
      {"-flag", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    error err = ValidateNodeList("infra", c.value);
    EXPECT_EQ(err == nullptr, c.ok) << ErrorText(err);
  }
  // The option name only labels the message. The control character must appear as the four visible
  // characters \x01.
  EXPECT_THAT(ErrorText(ValidateNodeList("old", "a\x01")), HasSubstr("\"a\\x01\" for -old"));
  // "b" passes, so the message quotes only the entry at fault, not the whole value.
  EXPECT_EQ(ErrorText(ValidateNodeList("infra", "b,c:2282")),
            "invalid value \"c:2282\" for -infra: each entry must be a host name or address "
            "without a port, blanks, control characters or \"=\"");
}

TEST(NodeswapAdd, AddedNodesFollowTheCurrentList) {
  struct Case {
    const char* current;
    const char* infra;
    const char* hosts;
  };
  // The lists are joined as text, with no look at the entries, which is why a duplicate survives.
  const Case cases[] = {
      {"a,b", "c", "a,b,c"},
      {"a", "c,d", "a,c,d"},
      {"a", "a", "a,a"},  // a node already listed is added again
      // No store line, or an empty one: no empty first entry.
      {"", "c", "c"},
      {"", "c,d", "c,d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    EXPECT_EQ(AddedHostList(c.current, c.infra), c.hosts);
  }
}

class NodeswapFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and the tests of one run out of each
    // other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("nodeswap_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The lock path is derived from this one, so it moves into the folder with it.
    files_.config = (dir_ / "config").string();
    files_.status = (dir_ / "configurationStatus.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& path, const std::string& content) {
    // Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
    // statement, so the content is on file before the next call reads it.
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string Read(const std::string& path) { return base::ReadFile(path).value; }

  std::filesystem::path dir_;
  Files files_;
};

TEST_F(NodeswapFilesTest, ReplaceOfAnUnknownNodeChangesNothing) {
  Write(files_.config, "ZK_URI = a:2282,b:2282\n");
  ::testing::internal::CaptureStdout();
  error err = ReplaceNode("x", "d", files_);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ErrorText(err), "Old infra node not found in config file");
  EXPECT_EQ(Read(files_.config), "ZK_URI = a:2282,b:2282\n");
}

TEST_F(NodeswapFilesTest, ReplaceTakesOnlyTheFirstMatch) {
  Write(files_.config, "ZK_URI = a:2282,b:2282,c:2282,b:2282\n");
  ::testing::internal::CaptureStdout();
  // Called directly because ReplaceNode would go on to the store after a match. The search returns
  // at the first "b", so a,b,c,b becomes a,d,c,b.
  auto hosts = replaceInfraNode("b", "d", files_);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(hosts.ok());
  EXPECT_EQ(hosts.value, "a,d,c,b");
}

TEST_F(NodeswapFilesTest, MissingArgumentsAndFiles) {
  // These three are refused before the lock is taken and before anything is printed, so no capture
  // is needed.
  EXPECT_EQ(ErrorText(AddNodes("", files_)), "No infra node entry found");
  EXPECT_EQ(ErrorText(ReplaceNode("", "d", files_)), "Old infra node value is missing");
  EXPECT_EQ(ErrorText(ReplaceNode("a", "", files_)), "New infra node value is missing");

  ::testing::internal::CaptureStdout();
  // No configuration file was written: the lock is taken, then the read of the list fails.
  error err = AddNodes("c", files_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(out, HasSubstr("Error reading config file "));
}

// What a reader cannot take whole fails the change before anything is
// written: a store line without "=" (the list is unknown) and a status
// object followed by more than white space (the rest would be lost).
TEST_F(NodeswapFilesTest, ContentThatCannotBeTakenWholeChangesNothing) {
  // The node to be replaced does stand in this line, so the failure comes from the missing "=" and
  // not from an unknown node.
  const std::string config = "A=1\nZK_URI\tinfra1.vyr.test:2282\n";
  const std::string status = std::string(R"({"zkURI":"infra1.vyr.test:2282"})") +
                             std::string("\0garbage", 8);
  Write(files_.config, config);
  Write(files_.status, status);
  for (const bool add : {true, false}) {
    SCOPED_TRACE(add ? "add" : "replace");
    ::testing::internal::CaptureStdout();
    error err = add ? AddNodes("infra3.vyr.test", files_)
                    : ReplaceNode("infra1.vyr.test", "infra3.vyr.test", files_);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ErrorText(err), "config store line without \"=\"");
    EXPECT_EQ(out, "Error reading config file config store line without \"=\"\n");
  }
  EXPECT_EQ(Read(files_.config), config);

  ::testing::internal::CaptureStdout();
  // Both changes above stopped at the configuration file, so the status file's rule has to be
  // tried on its own.
  error err = updateConfigStatus("a:2282", "a:9094", "a:9400", files_);
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(ErrorText(err), HasSubstr("NUL"));
  EXPECT_EQ(Read(files_.status), status);
}

TEST_F(NodeswapFilesTest, StoreDownChangesNoFile) {
  Write(files_.config, "ZK_URI = 127.0.0.1:2282\n");
  Write(files_.status, R"({"zkURI":"127.0.0.1:2282"})");
  ::setenv("ZK_DIGEST_PASSWORD", "test-only", 1);
  ::testing::internal::CaptureStdout();
  // Nothing listens on the store port of this machine's loopback.
  error err = UpdateZK("127.0.0.1", files_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(out, HasSubstr("Error initialising zk client "));
  // UpdateZK sets the variable before it connects; its scope guard must clear it on the early
  // return as well.
  EXPECT_EQ(std::getenv("ZK_URI"), nullptr);
  // The store comes first and the files last, so a failed connection leaves both as they were.
  EXPECT_EQ(Read(files_.config), "ZK_URI = 127.0.0.1:2282\n");
  EXPECT_EQ(Read(files_.status), R"({"zkURI":"127.0.0.1:2282"})");
}

// Whether another run could take the lock now (gives it back at once).
bool LockFree(const std::string& path) {
  // A wait of zero makes a held lock fail at once. The lock taken lives in a temporary that ends
  // with this statement.
  return base::FileLock::Take(path, "probe", {std::chrono::milliseconds(0)}).ok();
}

TEST_F(NodeswapFilesTest, ChangesGiveUpOnALockHeldTooLong) {
  Write(files_.config, "ZK_URI = a:2282,b:2282\n");
  Result<base::FileLock> other = base::FileLock::Take(files_.lock(), "nodeswap");
  ASSERT_EQ(other.err, nullptr);
  const std::string want = "another nodeswap run holds the lock " + files_.lock() +
                           "; gave up after 60 s";
  for (const bool add : {true, false}) {
    SCOPED_TRACE(add ? "add" : "replace");
    // Records the sleeps instead of sleeping, so the 60 s pass at once. A new one for each pass
    // starts the total at zero.
    base::ScopedFakeSleeper sleeper;
    ::testing::internal::CaptureStdout();
    error err = add ? AddNodes("c", files_) : ReplaceNode("b", "d", files_);
    // The lock comes before the read of the list, so the failure is only returned, not printed.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(ErrorText(err), want);
    EXPECT_EQ(sleeper.Total(), kLockWait);
  }
  EXPECT_EQ(Read(files_.config), "ZK_URI = a:2282,b:2282\n");
}

TEST_F(NodeswapFilesTest, ChangeWaitsForTheLockAndLeavesItFree) {
  Write(files_.config, "ZK_URI = a:2282,b:2282\n");
  Result<base::FileLock> other = base::FileLock::Take(files_.lock(), "nodeswap");
  ASSERT_EQ(other.err, nullptr);
  // The other run ends while this one waits.
  int polls = 0;
  base::Sleeper previous = base::SetSleeperForTesting([&](std::chrono::nanoseconds) {
    // Assigning an empty lock releases the held one during the third sleep; the next try then
    // succeeds, hence exactly three polls.
    if (++polls == 3) other.value = base::FileLock();
  });
  ::testing::internal::CaptureStdout();
  error err = ReplaceNode("x", "d", files_);
  ::testing::internal::GetCapturedStdout();
  // Put back before the checks, since the replacement refers to local variables of this test.
  base::SetSleeperForTesting(previous);
  // It went on to read the list once the lock was free.
  EXPECT_EQ(ErrorText(err), "Old infra node not found in config file");
  EXPECT_EQ(polls, 3);
  // The error return must release the lock too, as it belongs to a local of ReplaceNode.
  EXPECT_TRUE(LockFree(files_.lock()));
}

TEST_F(NodeswapFilesTest, LockFileIsMadeBesideTheConfigFile) {
  Write(files_.config, "ZK_URI = a:2282\n");
  ASSERT_FALSE(std::filesystem::exists(files_.lock()));
  ::testing::internal::CaptureStdout();
  // An unknown node is enough here: the lock is taken before the list is searched, and the store
  // is never reached.
  error err = ReplaceNode("x", "d", files_);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ErrorText(err), "Old infra node not found in config file");
  EXPECT_EQ(files_.lock(), (dir_ / "config.lock").string());
  struct stat st {};
  ASSERT_EQ(::stat(files_.lock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask drops the file type and keeps all permission bits, so any extra one fails the check.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // It stays after the run, and no one holds it.
  EXPECT_TRUE(LockFree(files_.lock()));
}

}  // namespace
}  // namespace vyr::nodeswap
