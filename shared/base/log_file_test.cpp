#include "shared/base/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "shared/base/files.h"

namespace vyr::base {
namespace {

constexpr std::chrono::milliseconds kShortWait{20};

// A lock that another open of the log keeps (a writer that would hold it
// for ever) costs a line the wait, not the process: the line is dropped,
// the file unchanged, and the next line after the holder lets go is written.
TEST(LogFileTest, ALockHeldElsewhereHoldsALineOnlyForTheWait) {
  char path[] = "/tmp/log_file_lock.XXXXXX";
  const UniqueFd holder(::mkstemp(path));
  ASSERT_GE(holder.get(), 0);
  ASSERT_EQ(::write(holder.get(), "old\n", 4), 4);
  auto log = OpenLogFile(path, 0600);
  ASSERT_TRUE(log.ok()) << ErrorText(log.err);

  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  EXPECT_EQ(ErrorText(AppendLogLine(log.value.get(), "new\n", kShortWait)),
            "the log file stayed locked");
  EXPECT_EQ(ReadFile(path).value, "old\n");

  ASSERT_EQ(::flock(holder.get(), LOCK_UN), 0);
  EXPECT_EQ(AppendLogLine(log.value.get(), "new\n", kShortWait), nullptr);
  EXPECT_EQ(ReadFile(path).value, "old\nnew\n");
  ::unlink(path);
}

// A FIFO whose reader takes nothing holds a line only for the wait.
TEST(LogFileTest, AFifoThatTakesNothingHoldsALineOnlyForTheWait) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  const UniqueFd reader(ends[0]);
  const UniqueFd writer(ends[1]);
  const std::string block(4096, 'x');
  while (::write(writer.get(), block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(ErrorText(AppendLogLine(writer.get(), "line\n", kShortWait)),
            "Resource temporarily unavailable");

  char buf[8192];
  while (::read(reader.get(), buf, sizeof buf) > 0) {
  }
  EXPECT_EQ(AppendLogLine(writer.get(), "line\n", kShortWait), nullptr);
  EXPECT_EQ(::read(reader.get(), buf, sizeof buf), 5);
}

}  // namespace
}  // namespace vyr::base
