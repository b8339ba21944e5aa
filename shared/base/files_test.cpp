#include "shared/base/files.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/lines.h"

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
  std::set<std::string> Names() const { return NamesIn(dir_); }
  static std::set<std::string> NamesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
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

// Data is read only from regular files: a FIFO without a writer would hold
// the open for ever and /dev/zero never ends. Both readers fail at once, and
// the refusal is the open's failure, as a missing file is.
TEST_F(FilesTest, ReadersTakeOnlyRegularFiles) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", Path("zero").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  // A socket: its open fails with ENXIO.
  ASSERT_EQ(::mknod(Path("sock").c_str(), S_IFSOCK | 0600, 0), 0);
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"fifo", "read " + Path("fifo") + ": not a regular file"},
      {"zero", "read " + Path("zero") + ": not a regular file"},
      {"dir", "read " + Path("dir") + ": is a directory"},
      {"sock", "read " + Path("sock") + ": not a regular file"},
      {"missing", "open " + Path("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> whole = ReadFile(Path(c.name));
    EXPECT_EQ(ErrorText(whole.err), c.want);
    EXPECT_TRUE(IsOpenFailure(whole.err));
    int lines = 0;
    const LinesRead read = ReadLines(Path(c.name), [&](std::string_view) {
      ++lines;
      return error();
    });
    EXPECT_EQ(ErrorText(read.open_err), c.want);
    EXPECT_EQ(read.err, nullptr);
    EXPECT_EQ(lines, 0);
  }

  // A file that opens but cannot be read (this process's memory at
  // address 0) fails the read, not the open.
  const Result<std::string> unreadable = ReadFile("/proc/self/mem");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(ErrorText(unreadable.err), "read /proc/self/mem: input/output error");
  EXPECT_FALSE(IsOpenFailure(unreadable.err));
  const LinesRead lines = ReadLines("/proc/self/mem", [](std::string_view) { return error(); });
  EXPECT_EQ(lines.open_err, nullptr);
  EXPECT_EQ(ErrorText(lines.err), "read /proc/self/mem: input/output error");
  EXPECT_FALSE(IsOpenFailure(nullptr));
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

// Mounts made from here on are seen by this test process only.
bool PrivateMounts() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A folder the writer cannot create files in. Root ignores permission bits,
// so as root the folder becomes a read-only mount in a private mount
// namespace of this test process.
bool MakeReadOnly(const std::string& dir) {
  if (::geteuid() != 0) return ::chmod(dir.c_str(), 0555) == 0;
  return PrivateMounts() && ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// A folder and a file that cannot be written (a writable file in such a
// folder is rewritten in place: see the replace table).
TEST_F(FilesTest, ReadOnlyFolderFailsWithTargetUnchanged) {
  Put("f", "old");
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(Path("f").c_str(), 0444), 0);
  }
  if (!MakeReadOnly(dir_)) GTEST_SKIP() << "cannot make a read-only folder here";
  const error err = WriteFileAtomic(Path("f"), "new");
  if (::geteuid() == 0) ::umount2(dir_.c_str(), MNT_DETACH);
  ASSERT_NE(err, nullptr);
  const std::string text = ErrorText(err);
  // Without root the file is read-only too, and that refusal comes first.
  const std::string op = ::geteuid() == 0 ? "create temporary file for " : "open ";
  EXPECT_EQ(text.rfind(op + Path("f") + ": ", 0), 0U) << text;
  EXPECT_TRUE(text.ends_with("read-only file system") || text.ends_with("permission denied"))
      << text;
  EXPECT_EQ(ReadFile(Path("f")).value, "old");
  EXPECT_EQ(Names(), std::set<std::string>{"f"});
}

// Root's right to ignore permission bits, taken away and given back in the
// effective set of this thread only.
bool SetDacOverride(bool on) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const uint32_t bit = 1U << CAP_DAC_OVERRIDE;
  data[0].effective = on ? data[0].effective | bit : data[0].effective & ~bit;
  return ::syscall(SYS_capset, &header, data) == 0;
}

void AppendLe(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// An ACL as the kernel stores it in system.posix_acl_access/_default:
// owner rw, user 1234 r, group r, mask r, others nothing.
std::string AclValue() {
  std::string v;
  AppendLe(v, 2, 4);  // version
  const struct {
    uint16_t tag, perm;
    uint32_t id;
  } entries[] = {{0x01, 6, 0xFFFFFFFF},
                 {0x02, 4, 1234},
                 {0x04, 4, 0xFFFFFFFF},
                 {0x10, 4, 0xFFFFFFFF},
                 {0x20, 0, 0xFFFFFFFF}};
  for (const auto& e : entries) {
    AppendLe(v, e.tag, 2);
    AppendLe(v, e.perm, 2);
    AppendLe(v, e.id, 4);
  }
  return v;
}

std::string Xattr(const std::string& path, const char* name) {
  char buf[256];
  const ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? "<" + std::string(strerrorname_np(errno)) + ">"
               : std::string(buf, static_cast<size_t>(n));
}

// Content in short: its size and its first and last bytes.
std::string Summary(const std::string& s) {
  if (s.size() <= 16) return '"' + s + '"';
  return std::to_string(s.size()) + " bytes \"" + s.substr(0, 8) + "..." + s.substr(s.size() - 8) +
         '"';
}

// Fills the file system of `dir` up to the last byte.
void FillUp(const std::string& dir) {
  const int fd = ::open((dir + "/fill").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string chunk(4096, 'x');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
}

// Each case starts from a folder of its own holding "f" with 8 KiB of old
// content; the setup shapes the scene, the new content is written to "f",
// and then the file's identity, mode, owner and the folder's names are
// compared with what they were.
TEST_F(FilesTest, ReplaceTable) {
  struct Scene {
    std::string skip;             // why the case cannot run here
    std::function<void()> after;  // undoes what must not outlive the case
  };
  struct Case {
    std::string name;
    bool small_disk;  // the folder is a 64 KiB tmpfs
    std::function<Scene(const std::string& dir)> setup;
    size_t new_size;
    std::string error;  // "<op>|<reason>"; empty for success
    bool same_inode;
    std::function<void(const std::string& dir)> check;
    bool leads_nowhere = false;  // "f" is a link to nothing before the write
  };
  const bool root = ::geteuid() == 0;
  const std::string old_content(8192, 'o');
  const uid_t me = ::geteuid();
  const uid_t nobody = 65534;
  // The case folder with `mode` and `folder_owner`, "f" a link owned by
  // `owner` to "g", the old file.
  auto link_in_folder = [&](const std::string& d, mode_t mode, uid_t folder_owner, uid_t owner) {
    if (!root && (owner != me || folder_owner != me)) {
      return Scene{"other owners need root", nullptr};
    }
    EXPECT_EQ(::rename((d + "/f").c_str(), (d + "/g").c_str()), 0);
    EXPECT_EQ(::symlink("g", (d + "/f").c_str()), 0);
    EXPECT_EQ(::lchown((d + "/f").c_str(), owner, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(::chown(d.c_str(), folder_owner, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(::chmod(d.c_str(), mode), 0);
    return Scene{};
  };
  // "f" a link to `target`, which does not exist, with the folder "<d>-out".
  auto link_to_nothing = [](const std::string& d, const std::string& target) {
    EXPECT_EQ(::mkdir((d + "-out").c_str(), 0755), 0);
    EXPECT_EQ(::unlink((d + "/f").c_str()), 0);
    EXPECT_EQ(::symlink((d + target).c_str(), (d + "/f").c_str()), 0);
    return Scene{};
  };
  auto link_kept = [](const std::string& d) { EXPECT_TRUE(fs::is_symlink(d + "/f")); };
  // The case folder shared (01777) and owned by `folder_owner`, "f" owned
  // by `owner`, with a second link "g" when `two_links`.
  auto file_in_shared_folder = [&](const std::string& d, uid_t folder_owner, uid_t owner,
                                   bool two_links) {
    if (!root && (owner != me || folder_owner != me)) {
      return Scene{"other owners need root", nullptr};
    }
    if (two_links) {
      EXPECT_EQ(::link((d + "/f").c_str(), (d + "/g").c_str()), 0);
    }
    EXPECT_EQ(::chown((d + "/f").c_str(), owner, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(::chown(d.c_str(), folder_owner, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(::chmod(d.c_str(), 01777), 0);
    return Scene{};
  };
  const std::vector<Case> cases = {
      {"hard link is kept", false,
       [](const std::string& d) {
         EXPECT_EQ(::link((d + "/f").c_str(), (d + "/g").c_str()), 0);
         return Scene{};
       },
       100, "", true,
       [](const std::string& d) {
         EXPECT_EQ(Summary(ReadFile(d + "/g").value), Summary(std::string(100, 'n')));
         EXPECT_EQ(Stat(d + "/g").st_ino, Stat(d + "/f").st_ino);
       }},
      {"bind-mounted file", false,
       [&](const std::string& d) {
         if (!root) return Scene{"mounts need root", nullptr};
         EXPECT_EQ(WriteFileAtomic(d + "/src", old_content), nullptr);
         EXPECT_EQ(::mount((d + "/src").c_str(), (d + "/f").c_str(), nullptr, MS_BIND, nullptr), 0);
         return Scene{"", [d] { ::umount2((d + "/f").c_str(), MNT_DETACH); }};
       },
       100, "", true,
       [](const std::string& d) {
         EXPECT_EQ(Summary(ReadFile(d + "/src").value), Summary(std::string(100, 'n')));
       }},
      {"writable file in a folder that is not writable", false,
       [&](const std::string& d) {
         EXPECT_EQ(::chmod(d.c_str(), 0555), 0);
         if (root && !SetDacOverride(false)) return Scene{"cannot drop CAP_DAC_OVERRIDE", nullptr};
         return Scene{"", [d, root] {
                        if (root) SetDacOverride(true);
                        ::chmod(d.c_str(), 0755);
                      }};
       },
       100, "", true, nullptr},
      {"ACL and extended attribute kept", false,
       [](const std::string& d) {
         const std::string f = d + "/f";
         if (::setxattr(f.c_str(), "user.x", "kept", 4, 0) != 0) {
           return Scene{"no user extended attributes in /tmp: " + std::string(strerror(errno)),
                        nullptr};
         }
         if (::setxattr(f.c_str(), "system.posix_acl_access", AclValue().data(), AclValue().size(),
                        0) != 0) {
           return Scene{"no ACLs in /tmp: " + std::string(strerror(errno)), nullptr};
         }
         return Scene{};
       },
       100, "", false,
       [](const std::string& d) {
         EXPECT_EQ(Xattr(d + "/f", "user.x"), "kept");
         EXPECT_EQ(Xattr(d + "/f", "system.posix_acl_access"), AclValue());
         EXPECT_EQ(Stat(d + "/f").st_mode & 07777, 0640U);
       }},
      {"no ACL from the folder's default ACL", false,
       [](const std::string& d) {
         EXPECT_EQ(::chmod((d + "/f").c_str(), 0640), 0);  // the mask grants user 1234 read
         if (::setxattr(d.c_str(), "system.posix_acl_default", AclValue().data(), AclValue().size(),
                        0) != 0) {
           return Scene{"no ACLs in /tmp: " + std::string(strerror(errno)), nullptr};
         }
         // The default ACL does reach a new file here.
         const int fd =
             ::open((d + "/probe").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         EXPECT_GE(fd, 0);
         ::close(fd);
         EXPECT_NE(Xattr(d + "/probe", "system.posix_acl_access"), "<ENODATA>");
         return Scene{};
       },
       100, "", false,
       [](const std::string& d) {
         EXPECT_EQ(Xattr(d + "/f", "system.posix_acl_access"), "<ENODATA>");
       }},
      {"disk full, original whole", true,
       [](const std::string& d) {
         FillUp(d);
         return Scene{};
       },
       16384, "write|no space left on device", true, nullptr},
      {"disk full with a hard link, original whole", true,
       [](const std::string& d) {
         EXPECT_EQ(::link((d + "/f").c_str(), (d + "/g").c_str()), 0);
         FillUp(d);
         return Scene{};
       },
       16384, "write|no space left on device", true,
       [&](const std::string& d) {
         EXPECT_EQ(Summary(ReadFile(d + "/g").value), Summary(old_content));
       }},
      // A link in a shared folder such as /tmp is followed only when the
      // caller or the folder's owner made it.
      {"another user's link in a shared sticky folder is refused", false,
       [&](const std::string& d) { return link_in_folder(d, 01777, me, nobody); }, 100,
       "stat|permission denied", true, link_kept},
      {"the caller's own link in a shared sticky folder", false,
       [&](const std::string& d) { return link_in_folder(d, 01777, me, me); }, 100, "", false,
       link_kept},
      {"the folder owner's link in a shared sticky folder", false,
       [&](const std::string& d) { return link_in_folder(d, 01777, nobody, nobody); }, 100, "",
       false, link_kept},
      {"another user's link in a shared folder without the sticky bit", false,
       [&](const std::string& d) { return link_in_folder(d, 0777, me, nobody); }, 100, "", false,
       link_kept},
      {"a link that leads nowhere has its target made", false,
       [&](const std::string& d) { return link_to_nothing(d, "-out/new"); }, 100, "", false,
       [&](const std::string& d) {
         link_kept(d);
         EXPECT_EQ(NamesIn(d + "-out"), std::set<std::string>{"new"});
         EXPECT_EQ(Stat(d + "-out/new").st_mode & 07777, 0644U);
       },
       true},
      {"a link that leads into a missing folder", false,
       [&](const std::string& d) { return link_to_nothing(d, "-out/none/new"); }, 100,
       "create temporary file for|no such file or directory", false,
       [&](const std::string& d) {
         link_kept(d);
         EXPECT_EQ(NamesIn(d + "-out"), std::set<std::string>{});
       },
       true},
      // In a shared folder only the caller's and the folder owner's files
      // are written; a file there with two links is replaced, never
      // rewritten where its other name, which may be anywhere, sees it.
      {"another user's file in a shared sticky folder is refused", false,
       [&](const std::string& d) { return file_in_shared_folder(d, me, nobody, false); }, 100,
       "open|permission denied", true, nullptr},
      {"the folder owner's file in a shared sticky folder", false,
       [&](const std::string& d) { return file_in_shared_folder(d, nobody, nobody, false); }, 100,
       "", false, nullptr},
      {"a file with two links in a shared sticky folder is replaced", false,
       [&](const std::string& d) { return file_in_shared_folder(d, me, me, true); }, 100, "", false,
       [&](const std::string& d) {
         EXPECT_EQ(Summary(ReadFile(d + "/g").value), Summary(old_content));
       }},
      // A file the caller may not write is not replaced, though the folder
      // would allow it; root may write any file.
      {"the caller's own read-only file is refused", false,
       [&](const std::string& d) {
         EXPECT_EQ(::chmod((d + "/f").c_str(), 0444), 0);
         if (root && !SetDacOverride(false)) return Scene{"cannot drop CAP_DAC_OVERRIDE", nullptr};
         return Scene{"", [root] {
                        if (root) SetDacOverride(true);
                      }};
       },
       100, "open|permission denied", true, nullptr},
      {"root replaces a read-only file", false,
       [&](const std::string& d) {
         if (!root) return Scene{"needs root", nullptr};
         EXPECT_EQ(::chmod((d + "/f").c_str(), 0444), 0);
         return Scene{};
       },
       100, "", false, nullptr},
      // "f" leads to /proc/self/fd/N, whose text reads "<d>/victim
      // (deleted)": only the kernel can follow it, to the deleted file.
      {"a link to a deleted file's descriptor writes that file", false,
       [&](const std::string& d) {
         EXPECT_EQ(::rename((d + "/f").c_str(), (d + "/victim").c_str()), 0);
         const int fd = ::open((d + "/victim").c_str(), O_RDWR | O_CLOEXEC);
         EXPECT_GE(fd, 0);
         EXPECT_EQ(::unlink((d + "/victim").c_str()), 0);
         EXPECT_EQ(::symlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), (d + "/f").c_str()),
                   0);
         return Scene{"", [fd] { ::close(fd); }};
       },
       100, "", true, link_kept},
  };

  if (root) {
    ASSERT_TRUE(PrivateMounts());
  }
  std::vector<std::string> skipped;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = Path("case" + std::to_string(++n));
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    if (c.small_disk) {
      if (!root) {
        skipped.push_back(c.name + " (mounts need root)");
        continue;
      }
      ASSERT_EQ(::mount("tmpfs", d.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0);
    }
    const std::string f = d + "/f";
    ASSERT_EQ(WriteFileAtomic(f, old_content), nullptr);
    const Scene scene = c.setup(d);
    if (!scene.skip.empty()) {
      skipped.push_back(c.name + " (" + scene.skip + ")");
      if (c.small_disk) ::umount2(d.c_str(), MNT_DETACH);
      continue;
    }
    struct stat before {};
    if (!c.leads_nowhere) before = Stat(f);
    const std::set<std::string> names = NamesIn(d);
    const std::string new_content(c.new_size, 'n');

    const error err = WriteFileAtomic(f, new_content);

    if (c.error.empty()) {
      EXPECT_EQ(err, nullptr) << ErrorText(err);
      EXPECT_EQ(Summary(ReadFile(f).value), Summary(new_content));
    } else {
      const size_t bar = c.error.find('|');
      EXPECT_EQ(ErrorText(err), c.error.substr(0, bar) + " " + f + ": " + c.error.substr(bar + 1));
      if (c.leads_nowhere) {
        EXPECT_FALSE(ReadFile(f).ok());
      } else {
        EXPECT_EQ(Summary(ReadFile(f).value), Summary(old_content));
      }
    }
    if (!c.leads_nowhere) {
      const struct stat after = Stat(f);
      EXPECT_EQ(after.st_ino == before.st_ino, c.same_inode)
          << "inode " << before.st_ino << " -> " << after.st_ino;
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
    }
    EXPECT_EQ(NamesIn(d), names);
    if (c.check) c.check(d);
    if (scene.after) scene.after();
    if (c.small_disk) ::umount2(d.c_str(), MNT_DETACH);
  }
  for (const std::string& s : skipped) std::cerr << "skipped: " << s << "\n";
}

// The guard holds for every link a look-up meets: a folder reached through
// another user's link in a shared folder, and the second link of a chain
// that starts with the caller's own.
TEST_F(FilesTest, EveryLinkOnTheWayIsGuarded) {
  if (::geteuid() != 0) GTEST_SKIP() << "links of other users need root";
  const std::string shared = Path("shared"), home = Path("home");
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  Put("home/f", "old");
  auto link = [&](const std::string& target, const std::string& name, uid_t owner) {
    ASSERT_EQ(::symlink(target.c_str(), (shared + "/" + name).c_str()), 0);
    ASSERT_EQ(::lchown((shared + "/" + name).c_str(), owner, static_cast<gid_t>(-1)), 0);
  };
  link(home, "theirs-dir", 65534);
  link(home + "/f", "theirs", 65534);
  link(shared + "/theirs", "mine", 0);
  link(home, "mine-dir", 0);

  for (const std::string name : {"theirs-dir/f", "mine", "theirs-dir/../home/f"}) {
    SCOPED_TRACE(name);
    const std::string path = shared + "/" + name;
    EXPECT_EQ(ErrorText(WriteFileAtomic(path, "new")), "stat " + path + ": permission denied");
    EXPECT_EQ(LookUpPath(path), PathLookUp::kFailed);
  }
  EXPECT_EQ(ReadFile(home + "/f").value, "old");
  EXPECT_EQ(Names(), (std::set<std::string>{"shared", "home"}));
  EXPECT_EQ(NamesIn(home), std::set<std::string>{"f"});

  // The caller's own link to the folder is followed, ".." taken from where
  // it led.
  ASSERT_EQ(WriteFileAtomic(shared + "/mine-dir/../home/f", "new"), nullptr);
  EXPECT_EQ(ReadFile(home + "/f").value, "new");
  EXPECT_EQ(NamesIn(home), std::set<std::string>{"f"});
  EXPECT_EQ(LookUpPath(shared + "/mine-dir/f"), PathLookUp::kPresent);
  EXPECT_EQ(LookUpPath(shared + "/mine-dir/none"), PathLookUp::kAbsent);
}

// A link of /proc is followed by the kernel, never read as a path: a pipe
// behind /dev/fd/N is written into, and a FIFO without a reader fails at
// once instead of holding the write.
TEST_F(FilesTest, LinksOfProcLeadWhereTheKernelSays) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const std::string pipe_path = "/dev/fd/" + std::to_string(p[1]);
  EXPECT_EQ(LookUpPath(pipe_path), PathLookUp::kPresent);
  EXPECT_EQ(WriteFileAtomic(pipe_path, "chain\n"), nullptr);
  ::close(p[1]);
  char buf[16];
  const ssize_t n = ::read(p[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "chain\n");
  ::close(p[0]);

  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  const int held = ::open(Path("fifo").c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string fifo_path = "/proc/self/fd/" + std::to_string(held);
  EXPECT_EQ(ErrorText(WriteFileAtomic(fifo_path, "x")),
            "open " + fifo_path + ": no such device or address");
  ::close(held);
  EXPECT_EQ(Names(), std::set<std::string>{"fifo"});
}

// Data files are bounded: a file that claims a terabyte (a sparse one) is
// refused at once rather than reserved for, as is one byte over the bound.
TEST_F(FilesTest, ReadFileIsBounded) {
  const auto sized = [&](const std::string& name, off_t size) {
    const int fd = ::open(Path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  sized("terabyte", off_t{1} << 40);
  sized("over", static_cast<off_t>(kMaxDataFileSize) + 1);
  sized("limit", static_cast<off_t>(kMaxDataFileSize));
  for (const std::string name : {"terabyte", "over"}) {
    EXPECT_EQ(ErrorText(ReadFile(Path(name)).err), "read " + Path(name) + ": file too large");
  }
  const Result<std::string> limit = ReadFile(Path("limit"));
  ASSERT_TRUE(limit.ok()) << ErrorText(limit.err);
  EXPECT_EQ(limit.value.size(), kMaxDataFileSize);
}

// Exchanges `a` and `b` (RENAME_EXCHANGE) in a loop in one child process
// while another replaces `path` `times` times; true when the writer ended
// well (a write that waits for ever would hold it: it is given 10 seconds,
// for work that takes a fraction of one).
bool ReplacesEndDespiteSwaps(const std::string& a, const std::string& b, const std::string& path,
                             int times) {
  std::fflush(nullptr);
  const pid_t swapper = ::fork();
  if (swapper == 0) {
    for (;;) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  }
  const pid_t writer = ::fork();
  if (writer == 0) {
    for (int i = 0; i < times; ++i) WriteFileAtomic(path, "new");
    ::_exit(0);
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, writer, 0));
  struct pollfd ended {pidfd, POLLIN, 0};
  const bool in_time = pidfd >= 0 && ::poll(&ended, 1, 10000) == 1;
  if (!in_time) ::kill(writer, SIGKILL);
  ::kill(swapper, SIGKILL);
  int status = 0;
  ::waitpid(writer, &status, 0);
  ::waitpid(swapper, nullptr, 0);
  if (pidfd >= 0) ::close(pidfd);
  return in_time && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every step after the look-up works from what the look-up holds, so what
// is swapped in meanwhile is never written: a folder exchanged again and
// again with another user's link into a root-only folder, and a file with
// two links exchanged with a FIFO (whose open for writing would wait for a
// reader for ever).
TEST_F(FilesTest, SwapsDuringTheReplaceAreNeverWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "links of other users and mounts need root";
  // On a tmpfs a replace costs microseconds, so the race runs often.
  ASSERT_TRUE(PrivateMounts());
  ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=4m,mode=0755"), 0);
  const std::string shared = Path("shared"), secret = Path("secret");
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((shared + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::chown((shared + "/sub").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink(secret.c_str(), (shared + "/evil").c_str()), 0);
  ASSERT_EQ(::lchown((shared + "/evil").c_str(), 65534, 65534), 0);
  EXPECT_TRUE(
      ReplacesEndDespiteSwaps(shared + "/sub", shared + "/evil", shared + "/sub/chain", 4000));
  EXPECT_EQ(NamesIn(secret), std::set<std::string>{});

  const std::string flip = Path("flip");
  ASSERT_EQ(::mkdir(flip.c_str(), 0755), 0);
  ASSERT_EQ(WriteFileAtomic(flip + "/f", "old"), nullptr);
  ASSERT_EQ(::link((flip + "/f").c_str(), (flip + "/g").c_str()), 0);
  ASSERT_EQ(::mkfifo((flip + "/p").c_str(), 0600), 0);
  EXPECT_TRUE(ReplacesEndDespiteSwaps(flip + "/f", flip + "/p", flip + "/f", 1000));
  EXPECT_EQ(NamesIn(flip), (std::set<std::string>{"f", "g", "p"}));
  ::umount2(dir_.c_str(), MNT_DETACH);
}

// A temporary file of ours that no writer holds (left by a killed run) goes;
// one that is locked is some writer's and stays, and so does every name
// that is not exactly a temporary name of this target.
TEST_F(FilesTest, StaleTemporaryFilesOfTheTargetAreRemoved) {
  Put("f", "old");
  const std::vector<std::string> kept = {
      ".f.tmp0123456789ABCDEF", ".f.tmp0123456789abcde", ".f.tmp0123456789abcdef0",
      ".g.tmp0123456789abcdef", "f.tmp0123456789abcdef", ".ff.tmp0123456789abcdef",
  };
  for (const std::string& name : kept) Put(name, "x");
  Put(".f.tmp0123456789abcdef", std::string(100000, 's'));  // stale
  Put(".f.tmpfedcba9876543210", "live");
  const int live = ::open(Path(".f.tmpfedcba9876543210").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  ASSERT_EQ(::mkdir(Path(".f.tmp1111111111111111").c_str(), 0755), 0);  // not a file

  ASSERT_EQ(WriteFileAtomic(Path("f"), "new"), nullptr);
  ::close(live);

  std::set<std::string> want(kept.begin(), kept.end());
  want.insert({"f", ".f.tmpfedcba9876543210", ".f.tmp1111111111111111"});
  EXPECT_EQ(Names(), want);
  EXPECT_EQ(ReadFile(Path("f")).value, "new");
}

// Each replace clears stale temporary files; those of the other writers,
// mid-write, are locked and must survive it.
TEST_F(FilesTest, ConcurrentReplacesOfOnePathAllSucceed) {
  Put("f", "start");
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if (WriteFileAtomic(Path("f"), "writer " + std::to_string(t))) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  EXPECT_TRUE(ReadFile(Path("f")).value.starts_with("writer ")) << ReadFile(Path("f")).value;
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

TEST_F(FilesTest, LookUpPathIsAbsentOnlyForNoSuchFile) {
  Put("f", "x");
  ASSERT_EQ(::symlink("loop", Path("loop").c_str()), 0);
  EXPECT_EQ(LookUpPath(Path("f")), PathLookUp::kPresent);
  EXPECT_EQ(LookUpPath(Path("missing")), PathLookUp::kAbsent);
  EXPECT_EQ(LookUpPath(Path("missing/child")), PathLookUp::kAbsent);
  EXPECT_EQ(LookUpPath(Path("f/child")), PathLookUp::kFailed);  // ENOTDIR
  EXPECT_EQ(LookUpPath(Path("loop")), PathLookUp::kFailed);     // ELOOP
}

}  // namespace
}  // namespace vyr::base
