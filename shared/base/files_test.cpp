#include "shared/base/files.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace vyr::base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/base_files_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    ::chmod(dir_.c_str(), 0755);
    fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  void Put(const std::string& name, const std::string& content) {
    ASSERT_EQ(WriteFileAtomic(Path(name), content), nullptr);
  }

  // Names in the test folder, to see that no temporary file stays behind.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
    return names;
  }

  static struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }

  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, ReadFileErrorsNameOperationPathAndReason) {
  auto missing = ReadFile(Path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(ErrorText(missing.err), "open " + Path("missing") + ": no such file or directory");

  auto folder = ReadFile(dir_);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(ErrorText(folder.err), "read " + dir_ + ": is a directory");

  const std::string binary("a\0b\n\xff", 5);
  Put("bin", binary);
  EXPECT_EQ(ReadFile(Path("bin")).value, binary);
}

TEST_F(FilesTest, NewFileGetsDefaultModeLessUmask) {
  ASSERT_EQ(WriteFileAtomic(Path("a"), "x", 0640), nullptr);
  EXPECT_EQ(Stat(Path("a")).st_mode & 07777, 0640U);
  ASSERT_EQ(WriteFileAtomic(Path("b"), "", 0666), nullptr);
  EXPECT_EQ(Stat(Path("b")).st_mode & 07777, 0644U);
  EXPECT_EQ(ReadFile(Path("b")).value, "");
  EXPECT_EQ(Names(), (std::set<std::string>{"a", "b"}));
}

TEST_F(FilesTest, ReplaceKeepsModeAndOwner) {
  Put("f", "old content that is longer than the new one");
  const std::string f = Path("f");
  ASSERT_EQ(::chmod(f.c_str(), 0604), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(f.c_str(), 1234, 5678), 0);
  }
  const ino_t before = Stat(f).st_ino;

  ASSERT_EQ(WriteFileAtomic(f, "new", 0600), nullptr);
  const struct stat st = Stat(f);
  EXPECT_EQ(ReadFile(f).value, "new");
  EXPECT_EQ(st.st_mode & 07777, 0604U);
  EXPECT_NE(st.st_ino, before) << "replaced by rename, not rewritten in place";
  if (root) {
    EXPECT_EQ(st.st_uid, 1234U);
    EXPECT_EQ(st.st_gid, 5678U);
  }
  EXPECT_EQ(Names(), std::set<std::string>{"f"});
}

TEST_F(FilesTest, SymbolicLinkIsFollowed) {
  Put("real", "old");
  ASSERT_EQ(::symlink("real", Path("link").c_str()), 0);
  ASSERT_EQ(WriteFileAtomic(Path("link"), "new"), nullptr);
  EXPECT_TRUE(fs::is_symlink(Path("link")));
  EXPECT_EQ(ReadFile(Path("real")).value, "new");
}

TEST_F(FilesTest, FailuresLeaveTargetAndFolderUnchanged) {
  auto no_folder = WriteFileAtomic(Path("none/f"), "x");
  EXPECT_EQ(ErrorText(no_folder),
            "create temporary file for " + Path("none/f") + ": no such file or directory");

  fs::create_directory(Path("sub"));
  EXPECT_EQ(ErrorText(WriteFileAtomic(Path("sub"), "x")), "open " + Path("sub") + ": is a directory");

  // A write that fails half-way (file size limit): the old content stays.
  Put("f", "old");
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const error err = WriteFileAtomic(Path("f"), std::string(5000, 'n'));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(ErrorText(err), "write " + Path("f") + ": file too large");
  EXPECT_EQ(ReadFile(Path("f")).value, "old");
  EXPECT_EQ(Names(), (std::set<std::string>{"f", "sub"}));
}

// A folder the writer cannot create files in. Root ignores permission bits,
// so as root the folder becomes a read-only mount in a private mount
// namespace of this test process.
bool MakeReadOnly(const std::string& dir) {
  if (::geteuid() != 0) return ::chmod(dir.c_str(), 0555) == 0;
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

TEST_F(FilesTest, ReadOnlyFolderFailsWithTargetUnchanged) {
  Put("f", "old");
  if (!MakeReadOnly(dir_)) GTEST_SKIP() << "cannot make a read-only folder here";
  const error err = WriteFileAtomic(Path("f"), "new");
  if (::geteuid() == 0) ::umount2(dir_.c_str(), MNT_DETACH);
  ASSERT_NE(err, nullptr);
  const std::string text = ErrorText(err);
  EXPECT_EQ(text.rfind("create temporary file for " + Path("f") + ": ", 0), 0U) << text;
  EXPECT_TRUE(text.ends_with("read-only file system") || text.ends_with("permission denied"))
      << text;
  EXPECT_EQ(ReadFile(Path("f")).value, "old");
  EXPECT_EQ(Names(), std::set<std::string>{"f"});
}

TEST_F(FilesTest, FileExistsIsFalseOnlyForMissingPaths) {
  Put("f", "x");
  ASSERT_EQ(::symlink("loop", Path("loop").c_str()), 0);
  EXPECT_TRUE(FileExists(Path("f")));
  EXPECT_TRUE(FileExists(dir_));
  EXPECT_FALSE(FileExists(Path("missing")));
  EXPECT_FALSE(FileExists(Path("f/child")));  // ENOTDIR
  // Other failures of the look-up count as existing.
  EXPECT_TRUE(FileExists(Path("loop")));                   // ELOOP
  EXPECT_TRUE(FileExists(Path(std::string(300, 'n'))));    // ENAMETOOLONG
}

}  // namespace
}  // namespace vyr::base
