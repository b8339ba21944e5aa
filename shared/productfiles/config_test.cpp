/*
 * Checks the configuration and status readers against literal inputs, mostly as tables of cases
 * whose name, line or key is printed when one fails. The store line is tested at three levels: one
 * line through StoreLineValue, whole content through ParseConfig or a ConfigScanner fed in pieces,
 * and real files through ReadConfigFile. Tests that need files make them in the test temp folder
 * under a name holding the process id, and remove them at the end.
 */
#include "shared/productfiles/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/json_writer.h"

namespace vyr::productfiles {
namespace {

// Each case compares zk, kafka and es at once through the defaulted operator== of InfraAddrs. The
// pair to keep apart is "no store line", where all three are empty, and "an empty value", where
// the ports still appear behind an empty host.
TEST(ConfigFile, StoreLineAndDerivedAddresses) {
  struct Case {
    const char* name;
    std::string content;
    InfraAddrs want;
  };
  const std::vector<Case> cases = {
      {"one host: Kafka on 9092",
       "ZK_URI = zk1:2282\n",
       {"zk1:2282", "zk1:9092", "zk1:9400"}},
      {"several hosts: Kafka on 9094",
       "ZK_URI = zk1:2282,zk2:2282,zk3:2282\n",
       {"zk1:2282,zk2:2282,zk3:2282", "zk1:9094,zk2:9094,zk3:9094", "zk1:9400,zk2:9400,zk3:9400"}},
      {"blanks around = and after the list are trimmed",
       "  ZK_URI   =   zk1:2282,zk2:2282 \t \r\n",
       {"zk1:2282,zk2:2282", "zk1:9094,zk2:9094", "zk1:9400,zk2:9400"}},
      {"the last store line wins, a commented-out one too",
       "ZK_URI = old:2282\nOTHER = x\n# ZK_URI = new:2282\n",
       {"new:2282", "new:9092", "new:9400"}},
      {"the value ends at a second =",
       "ZK_URI=a:2282=b\n",
       {"a:2282", "a:9092", "a:9400"}},
      {"a host without port",
       "ZK_URI = host\n",
       {"host", "host:9092", "host:9400"}},
      {"a last line without line end counts",
       "X=1\nZK_URI = zk9:2282",
       {"zk9:2282", "zk9:9092", "zk9:9400"}},
      {"a store line without = is passed over",
       "ZK_URI = zk1:2282\n# ZK_URI is written by nodeswap\n",
       {"zk1:2282", "zk1:9092", "zk1:9400"}},
      {"no store line", "A = b\n\n", {}},
      // An empty value is one empty host; it replaces an earlier value.
      {"an empty value", "ZK_URI = zk1:2282\nZK_URI =  \n", {"", ":9092", ":9400"}},
      {"an empty value before the second =", "ZK_URI ==zk1:2282\n", {"", ":9092", ":9400"}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    auto got = ParseConfig(c.content);
    // The value is compared only after a successful parse; a failed one ends the test here with
    // the name of its case.
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got.value, c.want) << c.name;
  }
}

// The one reader of a store line, for every tool that reads the file.
TEST(ConfigFile, StoreLineValueOfOneLine) {
  struct Case {
    const char* line;
    std::optional<std::string> want;
  };
  // Worked through for "ZK_URI= a:2282 =x": the text after the first "=" is " a:2282 =x", the cut
  // at the next "=" leaves " a:2282 ", and trimming gives "a:2282". An expected "" and an expected
  // nullopt are different results: the first replaces an earlier value, the second does not.
  const std::vector<Case> cases = {
      {"ZK_URI = a:2282,b:2282", "a:2282,b:2282"},
      {"  ZK_URI\t=\t a:2282 \r", "a:2282"},
      {"#ZK_URI = b:2282", "b:2282"},             // commented out: still a store line
      {"ZK_URI_OLD = c:2282", "c:2282"},          // "ZK_URI" anywhere in the line
      {"NOTE = see ZK_URI", "see ZK_URI"},
      {"ZK_URI= a:2282 =x", "a:2282"},            // up to a second "="
      {"ZK_URI =", ""},                           // an empty value is a value
      {"ZK_URI ==a:2282", ""},
      {"# ZK_URI is written by nodeswap", std::nullopt},  // no "=": no value
      {"ZK_URI", std::nullopt},
      {"zk_uri = a:2282", std::nullopt},          // the key is case-sensitive
      {"ZK_UR = a:2282", std::nullopt},
      {"A = b", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StoreLineValue(c.line), c.want) << c.line;
  }
}

// The dashboard refuses a store line without "=" wherever it stands; the
// other readers pass it over (above).
TEST(ConfigFile, AStoreLineWithoutValueFailsWhenAValueIsRequired) {
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"after the store line", "ZK_URI = zk1:2282\n# ZK_URI is written by nodeswap\n", false},
      {"before it", "ZK_URI\nZK_URI = zk1:2282\n", false},
      {"a last line without line end", "ZK_URI = zk1:2282\nZK_URI", false},
      {"with a carriage return", "ZK_URI = zk1:2282\r\nZK_URI\r\n", false},
      {"every store line has one", "ZK_URI = zk1:2282\n#ZK_URI=\nA = b\nB\n", true},
      {"no store line", "A = b\nno value here\n", true},
  };
  for (const Case& c : cases) {
    // The same content must pass under the default rule, so a failure in the next check can come
    // only from kValueRequired.
    EXPECT_TRUE(ParseConfig(c.content).ok()) << c.name;
    EXPECT_EQ(ParseConfig(c.content, StoreLineRule::kValueRequired).ok(), c.ok) << c.name;
  }

  const std::string file =
      ::testing::TempDir() + "productfiles-storeline-" + std::to_string(::getpid());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read below.
  std::ofstream(file) << "ZK_URI = zk1:2282\nZK_URI\n";
  // The file reader must follow the rule as ParseConfig does: the second line is passed over by
  // default, and is reported as kScan, not kOpen, when a value is required.
  EXPECT_EQ(ReadConfigFile(file).failure, ConfigRead::Failure::kNone);
  EXPECT_EQ(ReadConfigFile(file, StoreLineRule::kValueRequired).failure,
            ConfigRead::Failure::kScan);
  std::filesystem::remove(file);
}

TEST(ConfigFile, LinesFromSixtyFourKibibytesOnAreReadErrors) {
  // The limit counts the "\n": 65535 bytes plus the line end make 65536 and fit, while 65536 bytes
  // before the line end are one too many.
  const std::string fits(kMaxConfigLine - 1, 'x');  // with its "\n": 65536 bytes
  const std::string too_long(kMaxConfigLine, 'x');
  EXPECT_TRUE(ParseConfig(fits + "\nZK_URI = a:2282\n").ok());
  // The long line is also tried last and without "\n", where its end is found only by Finish.
  EXPECT_TRUE(ParseConfig("ZK_URI = a:2282\n" + fits).ok());
  EXPECT_FALSE(ParseConfig(too_long + "\nZK_URI = a:2282\n").ok());
  EXPECT_FALSE(ParseConfig("ZK_URI = a:2282\n" + too_long).ok());

  // Fed in small pieces the limit is the same.
  ConfigScanner scanner;
  // 65535 bytes go in as 65 pieces of 1000 and one of 535, since substr stops at the end of the
  // text. No piece holds a line end, so the scanner has to add up the length across calls.
  for (size_t i = 0; i < fits.size(); i += 1000) {
    ASSERT_FALSE(scanner.Feed(std::string_view(fits).substr(i, 1000)));
  }
  // This "\n" completes the longest line allowed. The next line starts counting from zero, or the
  // store line below would be refused.
  EXPECT_FALSE(scanner.Feed("\n"));
  // With no line end yet, the store line reaches the scanner's value only through Finish.
  ASSERT_FALSE(scanner.Feed("ZK_URI = a:2282"));
  EXPECT_FALSE(scanner.Finish());
  EXPECT_EQ(scanner.Addrs().zk, "a:2282");
  // A line is refused as soon as it reaches the limit, without waiting for its "\n" or for Finish.
  EXPECT_TRUE(scanner.Feed(too_long));
}

TEST(ConfigFile, OpenAndReadFailuresAreTold) {
  const std::string dir = ::testing::TempDir() + "productfiles-config-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/config";
  // A good store line comes first, so the kScan expected below shows that a later bad line fails
  // the whole read.
  std::ofstream(file) << "ZK_URI = zk1:2282,zk2:2282\n" << std::string(kMaxConfigLine, 'y');

  EXPECT_EQ(ReadConfigFile(dir + "/missing").failure, ConfigRead::Failure::kOpen);
  // A folder or a FIFO is refused by the open.
  EXPECT_EQ(ReadConfigFile(dir).failure, ConfigRead::Failure::kOpen);
  // A plain blocking open of a FIFO for reading waits for a writer, and none exists here, so a
  // reader that did not refuse it could hang the test.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(ReadConfigFile(dir + "/fifo").failure, ConfigRead::Failure::kOpen);
  EXPECT_EQ(ReadConfigFile(file).failure, ConfigRead::Failure::kScan);  // too long a line

  // Opening the stream again truncates the file, so the overlong line is gone and the same path
  // now reads well.
  std::ofstream(file) << "ZK_URI = zk1:2282,zk2:2282\n";
  const ConfigRead read = ReadConfigFile(file);
  EXPECT_EQ(read.failure, ConfigRead::Failure::kNone);
  EXPECT_EQ(read.addrs.kafka, "zk1:9094,zk2:9094");
  std::filesystem::remove_all(dir);
}

TEST(ConfigStatusFile, ValuesAreReadInTheirTextForm) {
  auto status = ParseConfigStatus(R"({
    "configType": "standalone", "vyrConfigSuccess": true, "n": 1000000, "small": 0.00001,
    "plain": 123456, "half": 0.5, "list": ["a", 1, true], "obj": {"b": 1, "a": "x"},
    "nothing": null, "neg": -3})");
  ASSERT_TRUE(status.ok()) << ErrorText(status.err);
  struct Case {
    const char* key;
    const char* want;
  };
  // The numbers stand on both sides of the switch to an exponent: 123456 stays plain, 1000000
  // becomes "1e+06" and 0.00001 becomes "1e-05". The object is written with "b" first but comes
  // out as "map[a:x b:1]", in key order. A null and a missing key give the same "<nil>", so
  // callers can't tell them apart by the text.
  for (const Case& c : std::vector<Case>{
           {"configType", "standalone"},
           {"vyrConfigSuccess", "true"},
           {"n", "1e+06"},
           {"small", "1e-05"},
           {"plain", "123456"},
           {"half", "0.5"},
           {"neg", "-3"},
           {"list", "[a 1 true]"},
           {"obj", "map[a:x b:1]"},
           {"nothing", "<nil>"},
           {"missing", "<nil>"},
       }) {
    EXPECT_EQ(StatusText(status.value, c.key), c.want) << c.key;
  }
  // Undecodable: no object, or more than white space after it (a NUL too).
  const std::string kObject = R"({"configType":"core"})";
  // "[1]", "null" and "\"core\"" are valid JSON and fail only because they are not objects. The
  // last input gives its length, 9, because a string built from the bare literal would end at its
  // leading NUL and leave just the valid object.
  for (const std::string& bad :
       {std::string(), std::string("[1]"), std::string("null"), std::string("\"core\""),
        std::string("{"), kObject + " x", kObject + std::string(1, '\0'),
        kObject + std::string("\0{garbage", 9)}) {
    EXPECT_FALSE(ParseConfigStatus(bad).ok()) << base::QuoteJson(bad);
  }
  // White space on both sides is allowed, so the refusals above come from what follows the object
  // and not from the mere presence of more bytes.
  EXPECT_TRUE(ParseConfigStatus(" \t\r\n" + kObject + " \t\r\n").ok());
}

}  // namespace
}  // namespace vyr::productfiles
