#include "shared/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "shared/base/unique_fd.h"

namespace vyr::base {
namespace {

constexpr char kAclAttr[] = "system.posix_acl_access";

std::string Reason(int errno_value) {
  char buf[256];
  std::string text = strerror_r(errno_value, buf, sizeof buf);  // GNU form
  // "No such file or directory" -> "no such file or directory", but keep
  // words that are all capitals ("RPC ...").
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string RandomSuffix() {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device rd;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Removes the temporary file unless it has been renamed into place. The
// name is in the folder `dir_fd`, which its owner holds open.
class TempFile {
 public:
  TempFile(int fd, int dir_fd, std::string name)
      : fd_(fd), dir_fd_(dir_fd), name_(std::move(name)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    // Removed before its lock goes with the descriptor (the member is
    // closed after this body).
    if (!name_.empty()) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }
  const std::string& name() const { return name_; }
  int Close() { return ::close(fd_.Release()); }
  void Release() { name_.clear(); }

 private:
  UniqueFd fd_;
  int dir_fd_;
  std::string name_;
};

// Our temporary files are "<prefix><16 hex digits>", prefix ".<name>.tmp".
bool IsTempName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 16 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes the temporary files of this target that a killed run left behind
// in the folder `dir_fd`. A live temporary file is locked (flock) by its
// writer from its creation until it is renamed or removed, so a file that
// can be locked here is nobody's. Best effort: whatever cannot be read or
// removed stays.
void RemoveStaleTempFiles(int dir_fd, const std::string& prefix) {
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* d = ::fdopendir(list_fd);
  if (d == nullptr) {
    ::close(list_fd);
    return;
  }
  std::vector<std::string> names;
  while (const struct dirent* e = ::readdir(d)) {
    if (IsTempName(e->d_name, prefix)) names.emplace_back(e->d_name);
  }
  for (const std::string& name : names) {
    const int fd =
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    struct stat held {};
    struct stat named {};
    // Unlinked only while the name still leads to the file we hold locked.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      ::unlinkat(dir_fd, name.c_str(), 0);
    }
    ::close(fd);
  }
  ::closedir(d);
}

// Creates a temporary file "<prefix><random>" in the folder `dir_fd`
// exclusively and locks it (see RemoveStaleTempFiles). Returns the
// descriptor, or -1 with errno set.
int CreateTempFile(int dir_fd, const std::string& prefix, mode_t mode, std::string* temp_name) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    *temp_name = prefix + RandomSuffix();
    const int fd = ::openat(dir_fd, temp_name->c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Taken by a cleaner between our create and our lock: it removes the
      // file. Any other refusal (a file system without locks) leaves the
      // file unlocked, and a cleaner cannot lock it either.
      if (errno == EWOULDBLOCK) {
        ::close(fd);
        continue;
      }
      return fd;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {  // a cleaner removed it before our lock
      ::close(fd);
      continue;
    }
    return fd;
  }
  errno = EEXIST;
  return -1;
}

// Whether the file held by `fd` is itself a mount point.
bool IsMountRoot(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &stx) != 0) return false;
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Where the extended attributes of the file being replaced are read: the
// look-up's own descriptor of it, by its /proc name, which the kernel
// resolves to that very file (an O_PATH descriptor takes no f*xattr call,
// and an ACL is read without read permission on the file).
struct AttrSource {
  std::string proc_name;
  explicit AttrSource(int fd) : proc_name("/proc/self/fd/" + std::to_string(fd)) {}
  ssize_t List(char* names, size_t size) const {
    return ::listxattr(proc_name.c_str(), names, size);
  }
  ssize_t Get(const char* name, void* value, size_t size) const {
    return ::getxattr(proc_name.c_str(), name, value, size);
  }
};

// The value of attribute `name`; 0 or the errno of the failure.
int GetXattr(const AttrSource& from, const char* name, std::string* value) {
  for (;;) {
    const ssize_t size = from.Get(name, nullptr, 0);
    if (size < 0) return errno;
    value->assign(static_cast<size_t>(size), '\0');
    const ssize_t n = from.Get(name, value->data(), value->size());
    if (n >= 0) {
      value->resize(static_cast<size_t>(n));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}

// Gives the temporary file `fd` the extended attributes of `from`, the file
// it replaces; an ACL is one (system.posix_acl_access). A security label that
// the caller may not set stays as the system gave it to the new file; any
// other attribute that cannot be carried over fails the write, an ACL above
// all: dropping it would change who may read the file.
error CopyXattrs(const AttrSource& from, int fd, const std::string& path) {
  std::string names;
  for (;;) {
    const ssize_t size = from.List(nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return nullptr;
      return PathError("list extended attributes of", path, errno);
    }
    names.assign(static_cast<size_t>(size), '\0');
    const ssize_t n = from.List(names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<size_t>(n));
      break;
    }
    if (errno != ERANGE) return PathError("list extended attributes of", path, errno);
  }
  bool has_acl = false;
  for (size_t at = 0; at < names.size();) {
    const std::string name = names.c_str() + at;
    at += name.size() + 1;
    if (name.empty()) continue;
    std::string value;
    if (const int e = GetXattr(from, name.c_str(), &value)) {
      if (e == ENODATA) continue;  // removed meanwhile
      return PathError("read extended attribute " + name + " of", path, e);
    }
    if (name == kAclAttr) has_acl = true;
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
      if (name.starts_with("security.") && (errno == EPERM || errno == EACCES || errno == ENOTSUP))
        continue;
      return PathError("copy extended attribute " + name + " of", path, errno);
    }
  }
  // A new file takes an ACL from its folder's default ACL; the file it
  // replaces had none, so neither does the new one.
  if (!has_acl && ::fremovexattr(fd, kAclAttr) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return PathError("remove inherited ACL of", path, errno);
  }
  return nullptr;
}

// Writes all of `data` to `fd` from where it stands.
error WriteAll(int fd, const std::string& path, std::string_view data) {
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return nullptr;
}

// Rewrites the open file `fd` where it is, so it keeps its inode, links,
// mount, owner, mode and extended attributes. The space the new content
// needs beyond the old is reserved first, so a full disk fails before any
// old byte is overwritten (where the file system can reserve space; a
// copy-on-write one can still run out part-way). The new content then goes
// over the old from the start and the file is cut to its length: a reader
// meanwhile, or a failure part-way, sees new bytes followed by old ones.
// Writers in this process take turns.
error WriteInPlace(UniqueFd fd, const std::string& path, std::string_view data) {
  static std::mutex in_place_mutex;
  std::lock_guard lock(in_place_mutex);
  const auto size = static_cast<off_t>(data.size());
  if (size > 0) {
    int rc;
    do {
      rc = ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, size);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != ENOTSUP && errno != ENOSYS) return PathError("write", path, errno);
  }
  if (error err = WriteAll(fd.get(), path, data)) return err;  // a fresh open: from the start
  if (::ftruncate(fd.get(), size) != 0) return PathError("truncate", path, errno);
  if (::fsync(fd.get()) != 0) return PathError("sync", path, errno);
  if (::close(fd.Release()) != 0) return PathError("close", path, errno);
  return nullptr;
}

// The most links one look-up follows, as the kernel allows.
constexpr int kMaxLinks = 40;

// A sticky, world-writable folder such as /tmp, where other users may put
// names.
bool SharedFolder(const struct stat& folder) {
  return (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

// The kernel's rule for following a link when its guard for shared folders
// (fs.protected_symlinks) is on: in a shared folder a link is followed only
// when its owner is the caller or the folder's owner. A link planted in
// /tmp by another user thus never leads a write elsewhere. The same owners
// are the only ones whose existing files there are written
// (fs.protected_regular).
bool OwnerTrusted(const struct stat& folder, const struct stat& entry) {
  if (!SharedFolder(folder)) return true;
  return entry.st_uid == ::geteuid() || entry.st_uid == folder.st_uid;
}

// Whether the folder `fd` belongs to /proc, whose links (a process's
// descriptors and folders) name objects that only the kernel can reach:
// their text, such as "pipe:[123]" or "/x (deleted)", is no path.
bool OnProc(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// "a/b/" -> {"a", "b", "."}: a trailing slash asks for a folder.
void PushComponents(std::string_view path, std::vector<std::string>* pending) {
  std::vector<std::string> parts;
  for (size_t at = 0; at < path.size();) {
    const size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) parts.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  if (!parts.empty() && path.back() == '/') parts.emplace_back(".");
  pending->insert(pending->end(), parts.rbegin(), parts.rend());
}

// What a look-up of a path to be written finds. Everything after the
// look-up works from what it holds: the folder, and the file as it found it.
struct Place {
  UniqueFd dir;             // the folder that holds the file (O_PATH)
  struct stat folder {};    // of `dir`
  std::string name;         // the last component, a link only when kernel_link
  bool exists = false;
  bool kernel_link = false;  // `name` is a link of /proc, for the kernel to follow
  UniqueFd file;            // `name` (O_PATH), when it exists and is no link
  struct stat st {};        // of `file`, or of what the kernel's link leads to
  int err = 0;              // the look-up failed with this errno
  bool no_folder = false;   // err is ENOENT on the way to the folder
};

// Looks `path` up the way the kernel does with its guard for shared folders
// on, whatever the machine's own setting: every link on the way, the last
// component's included, is followed only where OwnerTrusted allows (else
// EACCES, as the kernel refuses). Each step is taken from the folder
// reached so far, held open, and each name is opened before it is judged,
// so what is judged is what is used. A link of /proc is followed by the
// kernel and never read. A path that names a folder ("/", "x/.") fails with
// EISDIR.
Place LookUpPlace(const std::string& path) {
  Place place;
  if (path.empty()) {
    place.err = ENOENT;
    return place;
  }
  const int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  UniqueFd cur(::open(path[0] == '/' ? "/" : ".", kDirFlags));
  if (cur.get() < 0) {
    place.err = errno;
    return place;
  }
  std::vector<std::string> pending;  // the components still to walk, next last
  PushComponents(path, &pending);
  int links = 0;
  while (!pending.empty()) {
    const std::string comp = std::move(pending.back());
    pending.pop_back();
    const bool last = pending.empty();
    if (comp == ".") continue;
    if (comp == "..") {
      cur.Reset(::openat(cur.get(), "..", kDirFlags));
      if (cur.get() < 0) {
        place.err = errno;
        return place;
      }
      continue;
    }
    UniqueFd node(::openat(cur.get(), comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (node.get() < 0 || ::fstat(node.get(), &st) != 0) {
      place.err = errno;
      if (errno == ENOENT && last) {
        place.err = 0;
        place.dir = std::move(cur);
        place.name = comp;
        if (::fstat(place.dir.get(), &place.folder) != 0) place.err = errno;
      }
      place.no_folder = place.err == ENOENT;
      return place;
    }
    if (S_ISLNK(st.st_mode)) {
      struct stat folder {};
      if (++links > kMaxLinks) {
        place.err = ELOOP;
        return place;
      }
      if (::fstat(cur.get(), &folder) != 0) {
        place.err = errno;
        return place;
      }
      if (!OwnerTrusted(folder, st)) {
        place.err = EACCES;
        return place;
      }
      if (OnProc(cur.get())) {
        if (last) {
          if (::fstatat(cur.get(), comp.c_str(), &place.st, 0) != 0) {
            place.err = errno;
            return place;
          }
          place.dir = std::move(cur);
          place.folder = folder;
          place.name = comp;
          place.exists = true;
          place.kernel_link = true;
          return place;
        }
        cur.Reset(::openat(cur.get(), comp.c_str(), kDirFlags));
        if (cur.get() < 0) {
          place.err = errno;
          place.no_folder = errno == ENOENT;
          return place;
        }
        continue;
      }
      char text[PATH_MAX];
      const ssize_t n = ::readlinkat(node.get(), "", text, sizeof text);
      if (n < 0 || n == 0 || static_cast<size_t>(n) >= sizeof text) {
        place.err = n < 0 ? errno : n == 0 ? ENOENT : ENAMETOOLONG;
        place.no_folder = place.err == ENOENT;
        return place;
      }
      const std::string_view target(text, static_cast<size_t>(n));
      if (target[0] == '/') {
        cur.Reset(::open("/", kDirFlags));
        if (cur.get() < 0) {
          place.err = errno;
          return place;
        }
      }
      PushComponents(target, &pending);
      continue;
    }
    if (last) {
      place.name = comp;
      place.exists = true;
      place.file = std::move(node);
      place.st = st;
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      place.err = ENOTDIR;
      return place;
    }
    cur = std::move(node);
  }
  if (place.name.empty()) {  // the path names a folder
    place.err = EISDIR;
    return place;
  }
  place.dir = std::move(cur);
  if (::fstat(place.dir.get(), &place.folder) != 0) place.err = errno;
  return place;
}

// Clears O_NONBLOCK, which an open that must not wait set, so the writes
// that follow wait as writes do.
bool Blocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

// Opens the file the look-up found for a rewrite in place: from the folder
// it holds, never through a link, never waiting (a FIFO put there meanwhile
// fails at once), and only while the name still leads to the same file.
error OpenFoundFile(const Place& place, const std::string& path, UniqueFd* out) {
  UniqueFd fd(::openat(place.dir.get(), place.name.c_str(),
                       O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return PathError("open", path, errno);
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return PathError("stat", path, errno);
  if (now.st_dev != place.st.st_dev || now.st_ino != place.st.st_ino) {
    return NewError("open " + path + ": replaced by another file meanwhile");
  }
  if (!Blocking(fd.get())) return PathError("open", path, errno);
  *out = std::move(fd);
  return nullptr;
}

// Why the atomic replace handed over to a rewrite in place.
enum class InPlace {
  kNo,
  kFolderRefused,   // the folder took no temporary file
  kRenameRefused,   // the rename cannot replace the target (a mount point)
};

// The atomic replace. Sets *in_place, with nothing changed, where the file
// must be rewritten in place instead; the error returned is then the
// folder's refusal, to report should the file not be writable either.
error ReplaceByRename(const Place& place, const std::string& path, const std::string& prefix,
                      std::string_view data, mode_t default_mode, InPlace* in_place) {
  const int dir_fd = place.dir.get();
  const struct stat* old = place.exists ? &place.st : nullptr;
  // Only the caller can read the data until it has the final mode.
  std::string temp_name;
  const int fd = CreateTempFile(dir_fd, prefix, old != nullptr ? 0600 : default_mode, &temp_name);
  if (fd < 0) {
    const int create_errno = errno;
    if (old != nullptr &&
        (create_errno == EACCES || create_errno == EPERM || create_errno == EROFS)) {
      *in_place = InPlace::kFolderRefused;
    }
    return PathError("create temporary file for", path, create_errno);
  }
  TempFile temp(fd, dir_fd, temp_name);

  if (error err = WriteAll(fd, path, data)) return err;
  if (old != nullptr) {
    struct stat mine {};
    if (::fstat(fd, &mine) != 0) return PathError("stat", path, errno);
    // Owner first: a change of owner clears set-user-ID bits (and file
    // capabilities) that the attributes and the mode then restore.
    if ((mine.st_uid != old->st_uid || mine.st_gid != old->st_gid) &&
        ::fchown(fd, old->st_uid, old->st_gid) != 0) {
      return PathError("chown", path, errno);
    }
    if (error err = CopyXattrs(AttrSource(place.file.get()), fd, path)) return err;
    if (::fchmod(fd, old->st_mode & 07777) != 0) return PathError("chmod", path, errno);
  }
  if (::fsync(fd) != 0) return PathError("sync", path, errno);
  // The lock stays until the rename is done.
  if (::renameat(dir_fd, temp.name().c_str(), dir_fd, place.name.c_str()) != 0) {
    if (old != nullptr && (errno == EBUSY || errno == EXDEV)) {
      *in_place = InPlace::kRenameRefused;
      return nullptr;
    }
    return PathError("rename", path, errno);
  }
  temp.Release();
  temp.Close();  // the content was synced before the rename

  // Make the rename itself durable. File systems that cannot sync a folder
  // say so with EINVAL; that is no failure of the replace.
  UniqueFd sync_fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (sync_fd.get() < 0) return PathError("open folder of", path, errno);
  if (::fsync(sync_fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return PathError("sync folder of", path, errno);
  }
  return nullptr;
}

// A link of /proc (/dev/stdout leads to one) is opened for writing as the
// kernel resolves it, without waiting: a FIFO without a reader or a socket
// fails at once. A regular file it leads to is rewritten in place (the
// folder it is in is unknown, and it may be deleted); a pipe, a terminal or
// another device is written to.
error WriteThroughKernelLink(const Place& place, const std::string& path, std::string_view data) {
  UniqueFd fd(::openat(place.dir.get(), place.name.c_str(),
                       O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  if (!Blocking(fd.get())) return PathError("open", path, errno);
  if (S_ISREG(st.st_mode)) return WriteInPlace(std::move(fd), path, data);
  if (error err = WriteAll(fd.get(), path, data)) return err;
  if (::close(fd.Release()) != 0) return PathError("close", path, errno);
  return nullptr;
}

}  // namespace

error PathError(std::string_view op, std::string_view path, int errno_value) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += Reason(errno_value);
  return NewError(std::move(text));
}

namespace {

// A failure of OpenDataFile, handed on by ReadFile: the same text, marked
// as the open's.
class OpenFailure final : public ErrorValue {
 public:
  explicit OpenFailure(error cause) : cause_(std::move(cause)) {}
  std::string Error() const override { return cause_->Error(); }

 private:
  const error cause_;
};

// The failure of `file`, marked as the open's.
DataFileOpen MarkedAsOpen(DataFileOpen file) {
  file.fd.Close();
  file.err = std::make_shared<OpenFailure>(std::move(file.err));
  return file;
}

}  // namespace

bool IsOpenFailure(const error& err) {
  return dynamic_cast<const OpenFailure*>(err.get()) != nullptr;
}

DataFileOpen OpenDataFile(const std::string& path, int flags, mode_t mode) {
  DataFileOpen file;
  // What the file is read or written for names its failures.
  const std::string_view use = (flags & O_ACCMODE) == O_RDONLY ? "read" : "open";
  const auto not_regular = [&] { return NewError(std::string(use) + " " + path + ": not a regular file"); };
  // O_NONBLOCK: a FIFO without its other end, or a device, must not hold
  // the open.
  file.fd.Reset(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
  if (file.fd.get() < 0) {
    // Only a FIFO without a reader, a socket or a device without its
    // driver say ENXIO.
    file.err = errno == ENXIO ? not_regular() : PathError("open", path, errno);
    return MarkedAsOpen(std::move(file));
  }
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) {
    file.err = PathError("stat", path, errno);
  } else if (S_ISDIR(st.st_mode)) {
    file.err = PathError(use, path, EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    file.err = not_regular();
  } else if (!Blocking(file.fd.get())) {
    file.err = PathError(use, path, errno);
  }
  if (file.err) return MarkedAsOpen(std::move(file));
  file.size = st.st_size;
  return file;
}

Result<std::string> ReadFile(const std::string& path) {
  DataFileOpen file = OpenDataFile(path);
  if (file.err) return file.err;
  const UniqueFd fd = std::move(file.fd);
  // Bounded by what it holds, not by what it says it holds: a sparse file
  // can claim any size, and a file can grow while it is read.
  if (file.size > static_cast<off_t>(kMaxDataFileSize)) return PathError("read", path, EFBIG);
  std::string content;
  content.reserve(static_cast<size_t>(file.size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > kMaxDataFileSize) {
      return PathError("read", path, EFBIG);
    }
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

error WriteFileAtomic(const std::string& path, std::string_view data, mode_t default_mode) {
  // The file a link leads to is replaced and the link stays; a link that
  // leads nowhere has its target made.
  const Place place = LookUpPlace(path);
  if (place.no_folder) return PathError("create temporary file for", path, ENOENT);
  if (place.err == EISDIR) return PathError("open", path, EISDIR);
  if (place.err != 0) return PathError("stat", path, place.err);
  if (place.kernel_link) return WriteThroughKernelLink(place, path, data);
  const bool exists = place.exists;
  const struct stat& st = place.st;
  if (exists && S_ISDIR(st.st_mode)) return PathError("open", path, EISDIR);
  if (exists && !S_ISREG(st.st_mode)) return NewError("open " + path + ": not a regular file");
  // In a shared folder another user's file is not written (their file
  // would stay theirs, and writable by them), and a file with several links
  // is replaced, never rewritten in place: its other name may be anywhere.
  const bool shared = SharedFolder(place.folder);
  const bool may_rewrite = !(shared && exists && st.st_nlink > 1);
  if (exists) {
    if (!OwnerTrusted(place.folder, st)) return PathError("open", path, EACCES);
    // A file the caller may not write is not replaced either, whatever the
    // folder allows.
    if (::faccessat(place.file.get(), "", W_OK, AT_EACCESS | AT_EMPTY_PATH) != 0 &&
        (errno == EACCES || errno == EPERM)) {
      return PathError("open", path, errno);
    }
  }

  const std::string prefix = "." + place.name.substr(0, 200) + ".tmp";
  RemoveStaleTempFiles(place.dir.get(), prefix);

  // A rename would break a hard link, and cannot replace a mount point.
  InPlace in_place = InPlace::kNo;
  error err;
  if (exists && may_rewrite && (st.st_nlink > 1 || IsMountRoot(place.file.get()))) {
    in_place = InPlace::kRenameRefused;
  } else {
    err = ReplaceByRename(place, path, prefix, data, default_mode, &in_place);
    if (in_place == InPlace::kNo) return err;
    if (!may_rewrite) return err ? err : PathError("rename", path, EBUSY);
  }
  UniqueFd fd;
  if (error open_err = OpenFoundFile(place, path, &fd)) {
    // The folder took no temporary file and the file itself cannot be
    // written either: the first refusal is the one to report.
    return in_place == InPlace::kFolderRefused ? err : open_err;
  }
  return WriteInPlace(std::move(fd), path, data);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

PathLookUp LookUpPath(const std::string& path) {
  const Place place = LookUpPlace(path);
  if (place.no_folder || (place.err == 0 && !place.exists)) return PathLookUp::kAbsent;
  return place.err == 0 || place.err == EISDIR ? PathLookUp::kPresent : PathLookUp::kFailed;
}

}  // namespace vyr::base
