/*
 * Exercises the exchange against plain files, a device, a directory and a named pipe in place of a
 * real service, then checks reply decoding on its own. The fixture gives each of its tests a fresh
 * directory and captures standard output, where the log lines are expected. A plain file is
 * overwritten from its start and read back whole, so a test chooses its reply by what it puts
 * behind the request's length. Log checks go through Messages, which ends the running capture and
 * starts another.
 */
#include "shared/manage/manage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/vtserr/vtserr.h"

namespace vyr::manage {
namespace vlog_internal = vyr::vlog::internal;
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Binary mode and rdbuf keep the bytes as they are, so the result can be compared with a golden
// request exactly.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A capture is running from SetUp to TearDown. A helper that takes the output must start a new
// capture, as Messages does, or the closing GetCapturedStdout would have none to end.
class ManageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array rather than a pointer to a literal, because mkdtemp replaces the X
    // characters in place.
    char dir[] = "/tmp/manage_testXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    vlog_internal::ResetForTesting();
    vlog::Logger request{nullptr, "debug", ""};
    CaptureStdout();
    ASSERT_EQ(vlog::VlogInit(request), nullptr);
  }
  void TearDown() override {
    GetCapturedStdout();
    vlog_internal::ResetForTesting();
    (void)std::system(("rm -rf " + dir_).c_str());
  }
  // A plain file with `content`: it answers with what it holds after the
  // request overwrote its start.
  std::string PlainFile(const std::string& content) {
    // The name is fixed, so a second call within one test replaces the earlier file.
    const std::string path = dir_ + "/manage.cmd";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before an exchange opens it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // The log lines so far, without the "source" field.
  static std::vector<std::string> Messages() {
    // Taking the output also ends the capture, so a second call returns only the lines logged
    // since the first.
    std::istringstream lines(GetCapturedStdout());
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) {
      // If the field is absent, find gives npos and substr keeps the whole line.
      const auto source = line.find(" source=");
      out.push_back(line.substr(0, source));
    }
    CaptureStdout();
    return out;
  }
  std::string dir_;
};

TEST_F(ManageTest, RequestBytesAreHeaderAndEnvelopeOnly) {
  struct Case {
    std::string name;
    std::function<Result<std::string>(const std::string&)> call;
    std::string golden;
  };
  const std::vector<Case> cases = {
      {"qak",
       [](const std::string& p) {
         return DoQAKRequest("LISTVOL",
                             "<pool><getPoolInfo><poolName>P1</poolName><volumes/>"
                             "</getPoolInfo></pool>",
                             p);
       },
       "<virtualIO><datastream name=\"command\"/></virtualIO><qakRequest><pool><getPoolInfo>"
       "<poolName>P1</poolName><volumes/></getPoolInfo></pool></qakRequest>"},
      {"quv",
       [](const std::string& p) {
         return DoQUVRequest(p, "LISTVOL",
                             "<clusterConfig><listClusterResources/></clusterConfig>");
       },
       "<virtualIO><datastream name=\"command\"/></virtualIO><quvRequest><clusterConfig>"
       "<listClusterResources/></clusterConfig></quvRequest>"},
      // The request text goes in verbatim: nothing escaped, nothing added.
      {"verbatim",
       [](const std::string& p) { return DoQAKRequest("LISTVOL", "a&b <\n\"x\"", p); },
       "<virtualIO><datastream name=\"command\"/></virtualIO><qakRequest>a&b <\n\"x\""
       "</qakRequest>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty file, what remains after the call is the request alone, so one stray
    // byte would break the comparison.
    const std::string path = PlainFile("");
    auto reply = c.call(path);
    EXPECT_EQ(Slurp(path), c.golden);
    // The plain file echoes the request: its first element is no reply.
    EXPECT_FALSE(reply.ok());
  }
}

TEST_F(ManageTest, LogLines) {
  const std::string path = PlainFile("");
  (void)DoQAKRequest("LISTVOL", "<x/>", path);
  // The reply's quotation marks show up in the log line with a backslash before them, hence the
  // doubled escaping here.
  const std::string req =
      "<virtualIO><datastream name=\\\"command\\\"/></virtualIO><qakRequest><x/></qakRequest>";
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{
                "level=\"info\" msg=\"Sending request <qakRequest><x/></qakRequest>\"",
                "level=\"error\" msg=\"Error decoding qak reply, err: expected element "
                "<qakReply> but have <virtualIO>, data: " +
                    req + "\""}));
  (void)DoQUVRequest(path, "LISTVOL", "<y/>");
  // The file still holds the qak request, but the quv request has the same length and covers it
  // completely.
  const std::vector<std::string> quv = Messages();
  ASSERT_EQ(quv.size(), 1u);  // no "Sending request" line
  // Cut before the data field: the echoed reply was already compared in full for qak above.
  EXPECT_EQ(quv[0].substr(0, quv[0].find(" data:")),
            "level=\"error\" msg=\"Error decoding quv reply, err: expected element <quvReply> "
            "but have <virtualIO>,");
}

// The header is 51 bytes and the envelope 26, so the request takes 77. With the 10000-byte tail
// the file holds 10077 bytes: two full chunks of 4096 and one of 1885.
TEST_F(ManageTest, ReplyIsTheWholeFileReadInChunks) {
  const std::string envelope = "<qakRequest>v</qakRequest>";
  const std::string request = std::string(kRequestHeader) + envelope;
  std::string tail;
  // Rising numbers make the tail differ from place to place, so a chunk lost, repeated or swapped
  // would change the text. The loop stops at exactly 10000 bytes, after "2221,".
  for (int i = 0; tail.size() < 10000; ++i) tail += std::to_string(i) + ",";
  // The dashes are as long as the request and are all overwritten; one left in the reply would
  // mean a short or misplaced write.
  const std::string path = PlainFile(std::string(request.size(), '-') + tail);
  auto reply = doCmdRequest(path, "LISTVOL", envelope, kRequestHeader);
  ASSERT_TRUE(reply.ok()) << ErrorText(reply.err);
  EXPECT_EQ(reply.value, request + tail);
  EXPECT_GT(reply.value.size(), 2 * 4096u);
}

TEST_F(ManageTest, OpenAndWriteFailures) {
  const std::string missing = dir_ + "/absent.cmd";
  auto reply = DoQAKRequest("LISTVOL", "<x/>", missing);
  EXPECT_EQ(ErrorText(reply.err), "open " + missing + ": no such file or directory");
  struct stat st;
  // Holds because the open passes no O_CREAT; a mistyped path must give an error, not a new file.
  EXPECT_NE(::stat(missing.c_str(), &st), 0);  // never created
  EXPECT_EQ(Messages().back(), "level=\"error\" msg=\"Open file " + missing +
                                   " failed, error = open " + missing +
                                   ": no such file or directory\"");

  // This device opens normally and fails each write with ENOSPC, which reaches the write stage
  // without filling a disk.
  reply = doCmdRequest("/dev/full", "LISTVOL", "<x/>", kRequestHeader);
  EXPECT_EQ(ErrorText(reply.err), "write /dev/full: no space left on device");
  EXPECT_EQ(Messages().back(),
            "level=\"error\" msg=\"write file /dev/full failed, error = write /dev/full: no "
            "space left on device\"");

  // A directory cannot be opened for writing, so this fails at the open with EISDIR.
  reply = doCmdRequest(dir_, "LISTVOL", "<x/>", kRequestHeader);
  EXPECT_EQ(ErrorText(reply.err), "open " + dir_ + ": is a directory");
}

// A named pipe opened for reading and writing hands back the request and
// then never reaches its end: a service that never answers. The exchange
// ends at its limit with a time-out, and a later exchange still works.
TEST_F(ManageTest, AServiceThatNeverAnswersTimesOut) {
  // The exchange's own descriptor counts as a writer, so the pipe stays open at that end: once the
  // request has been read back, the next read blocks instead of returning 0. The seek fails on a
  // pipe, and its result is ignored.
  const std::string fifo = dir_ + "/silent.cmd";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  SetExchangeLimitForTesting(std::chrono::milliseconds(300));
  auto reply = DoQAKRequest("LISTVOL", "<x/>", fifo);
  // The limit is global to the process, so it is put back before the checks; otherwise later
  // exchanges would run under 300 ms.
  SetExchangeLimitForTesting(std::chrono::seconds(300));
  EXPECT_EQ(ErrorText(reply.err), "read " + fifo + ": connection timed out");
  EXPECT_EQ(Messages().back(), "level=\"error\" msg=\"read file " + fifo +
                                   " failed, error = read " + fifo +
                                   ": connection timed out\"");

  // The first exchange's thread may still be blocked on the pipe; this one has its own thread and
  // descriptor and must not be held up by it.
  const std::string envelope = "<qakRequest>v</qakRequest>";
  // The file already begins with the very bytes the exchange writes, so its content stays the same
  // and comes back whole.
  const std::string path = PlainFile(std::string(kRequestHeader) + envelope + "tail");
  auto next = doCmdRequest(path, "LISTVOL", envelope, kRequestHeader);
  ASSERT_TRUE(next.ok()) << ErrorText(next.err);
  EXPECT_EQ(next.value, std::string(kRequestHeader) + envelope + "tail");
}

TEST(DecodeReplyTest, InnerXmlOfTheNamedFirstElement) {
  struct Case {
    std::string reply;
    std::string inner;  // the error text when `ok` is false
    bool ok;
  };
  // References and unclosed inner tags must come back undecoded and unrepaired. In the last case
  // "<qakReply>" is 10 bytes and "<pool>" 6, so the input ends at byte 16, and the error names the
  // root rather than the innermost open element.
  const std::vector<Case> cases = {
      {"<qakReply><pool><a>&#112;ool</a></pool></qakReply>", "<pool><a>&#112;ool</a></pool>",
       true},
      {"<?xml version=\"1.0\"?>\n<!-- c --><qakReply> x </qakReply><other/>", " x ", true},
      {"<qakReply/>", "", true},
      {"<v:qakReply>y</v:qakReply>", "y", true},
      {"<qakReply><a><b></qakReply>", "<a><b>", true},
      {"", "XML syntax error: no element", false},
      {"no markup", "XML syntax error: no element", false},
      {"<quvReply>x</quvReply>", "expected element <qakReply> but have <quvReply>", false},
      {"<QakReply>x</QakReply>", "expected element <qakReply> but have <QakReply>", false},
      {"<qakReply><pool>",
       "XML syntax error at byte 16: unexpected end of input inside <qakReply>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto inner = DecodeReply(c.reply, "qakReply");
    EXPECT_EQ(inner.ok(), c.ok);
    // One column serves both outcomes: `ok` decides whether it is compared with the inner XML or
    // with the error text.
    EXPECT_EQ(c.ok ? inner.value : ErrorText(inner.err), c.inner);
  }
}

}  // namespace
}  // namespace vyr::manage
