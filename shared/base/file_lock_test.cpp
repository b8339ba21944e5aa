/*
 * Exercises FileLock::Take on real lock files in a fresh folder under /tmp for each test. A second
 * open file description in the same process plays the other run, which works because flock ties a
 * lock to the description and not to the process. Where a test has to wait, the sleeper behind
 * base::Sleep is replaced, so even the default 60 s limit is counted up rather than waited out.
 * The umask is process-wide, so the fixture sets it before each test and puts it back afterwards.
 */
#include "shared/base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "shared/base/clock.h"

namespace vyr::base {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/base_file_lock_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    lock_ = dir_ + "/run.lock";
    // 022 takes no bits from 0600, so the mode check on the lock file does not depend on the umask
    // the tests were started with.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }

  // The lock as another process takes it: an open file description of its
  // own, so flock sees two holders even within this process.
  static int HoldOther(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }
  // Whether another process could take the lock now (gives it back).
  static bool Free(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file counts as not free: without O_CREAT the probe cannot make the lock file it is
    // asked about.
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  std::string dir_;
  std::string lock_;
  mode_t old_umask_ = 0;
};

TEST_F(FileLockTest, HeldWhileItLivesAndTheFileStays) {
  {
    Result<FileLock> lock = FileLock::Take(lock_, "tool");
    ASSERT_EQ(lock.err, nullptr) << ErrorText(lock.err);
    EXPECT_TRUE(lock.value.held());
    EXPECT_FALSE(Free(lock_));
    // A move hands the lock on; it is not let go.
    FileLock moved = std::move(lock.value);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(Free(lock_));
  }
  EXPECT_TRUE(Free(lock_));
  struct stat st {};
  // lstat does not follow links, so the checks below are about the entry at the path itself.
  ASSERT_EQ(::lstat(lock_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // An existing lock file is used as it is.
  Result<FileLock> again = FileLock::Take(lock_, "tool");
  EXPECT_EQ(again.err, nullptr) << ErrorText(again.err);
}

TEST_F(FileLockTest, GivesUpAfterTheWaitWhileAnotherHoldsIt) {
  const int other = HoldOther(lock_);
  struct Case {
    LockWait wait;
    std::string seconds;
    size_t sleeps;
  };
  // Take sleeps until the counted sleeps reach the limit. 60000 ms in steps of 100 makes 600
  // sleeps. 2500 ms in steps of 1000 sleeps at 0, 1000 and 2000, so 3 times, and the message cuts
  // 2.5 s to 2. A limit of zero tries the lock once and gives up without sleeping.
  const Case cases[] = {
      {LockWait{}, "60", 600},
      {LockWait{milliseconds(2500), milliseconds(1000)}, "2", 3},
      {LockWait{milliseconds(0), milliseconds(100)}, "0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    ScopedFakeClock clock;
    ScopedFakeSleeper sleeper(&clock);
    Result<FileLock> lock = FileLock::Take(lock_, "nodeswap", c.wait);
    EXPECT_EQ(ErrorText(lock.err), "another nodeswap run holds the lock " + lock_ +
                                       "; gave up after " + c.seconds + " s");
    EXPECT_FALSE(lock.value.held());
    EXPECT_EQ(sleeper.Sleeps().size(), c.sleeps);
    EXPECT_GE(sleeper.Total(), c.wait.limit);
    // The last sleep is not shortened to fit, so the total may pass the limit, but by less than
    // one poll: 3000 ms for a limit of 2500.
    EXPECT_LT(sleeper.Total(), c.wait.limit + c.wait.poll);
  }
  ::close(other);
}

TEST_F(FileLockTest, TakenOnceTheOtherLetsGo) {
  int other = HoldOther(lock_);
  int polls = 0;
  Sleeper previous = SetSleeperForTesting([&](std::chrono::nanoseconds d) {
    EXPECT_EQ(d, milliseconds(100));
    // Closing the only descriptor of that description drops its lock during the third sleep, so
    // Take's fourth try succeeds.
    if (++polls == 3) {
      ::close(other);
      other = -1;
    }
  });
  Result<FileLock> lock = FileLock::Take(lock_, "tool");
  // Restored before the assertion, which returns from the test on failure; the replacement refers
  // to this function's locals.
  SetSleeperForTesting(previous);
  ASSERT_EQ(lock.err, nullptr) << ErrorText(lock.err);
  EXPECT_EQ(polls, 3);
  EXPECT_FALSE(Free(lock_));
}

// Whatever stands at the lock's path, the lock is taken only on a regular
// file opened there, never through a link, and the open never waits.
TEST_F(FileLockTest, OnlyARegularFileAtThePathIsLocked) {
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "keep";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string error;  // after "<op> <path>: "
  };
  // O_NOFOLLOW refuses both links and O_RDWR refuses the folder in the open itself; the FIFO is
  // turned away by the file type check after it.
  const Case cases[] = {
      {"link to a file", [&](const std::string& p) { fs::create_symlink(target, p); },
       "too many levels of symbolic links"},
      {"link to nothing",
       [&](const std::string& p) { fs::create_symlink(dir_ + "/made-through-link", p); },
       "too many levels of symbolic links"},
      {"FIFO without a reader", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"folder", [](const std::string& p) { fs::create_directory(p); }, "is a directory"},
      {"missing folder", [](const std::string&) {}, "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        std::string(c.name) == "missing folder" ? dir_ + "/absent/x.lock" : dir_ + "/" + c.name;
    c.make(path);
    ScopedFakeSleeper sleeper;
    Result<FileLock> lock = FileLock::Take(path, "tool");
    EXPECT_EQ(ErrorText(lock.err), "open " + path + ": " + c.error);
    EXPECT_FALSE(lock.value.held());
    // These failures return before Take reaches its flock loop, so it never sleeps.
    EXPECT_TRUE(sleeper.Sleeps().empty());
  }
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep");
  // Had the open followed the dangling link, O_CREAT would have made this file.
  EXPECT_FALSE(fs::exists(dir_ + "/made-through-link"));
}

}  // namespace
}  // namespace vyr::base
