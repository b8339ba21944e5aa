#include "shared/base/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace vyr::base {
namespace {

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

int CloseRetainingErrno(int fd) {
  const int saved = errno;
  const int rc = ::close(fd);
  errno = saved;
  return rc;
}

// Removes the temporary file unless it has been renamed into place.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) CloseRetainingErrno(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void Release() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

error PathError(std::string_view op, std::string_view path, int errno_value) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += Reason(errno_value);
  return NewError(std::move(text));
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string content;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    content.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error err = PathError("read", path, errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

error WriteFileAtomic(const std::string& path, std::string_view data, mode_t default_mode) {
  // Replace what a symbolic link points to, not the link.
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return PathError("stat", path, errno);
  if (exists && S_ISDIR(st.st_mode)) return PathError("open", path, EISDIR);
  if (exists && !S_ISREG(st.st_mode)) return NewError("open " + path + ": not a regular file");

  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

  int fd = -1;
  std::string temp_path;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp_path = dir + "/." + base.substr(0, 200) + ".tmp" + RandomSuffix();
    // Only the caller can read the data until it has the final mode.
    fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                exists ? 0600 : default_mode);
    if (fd < 0 && errno != EEXIST) return PathError("create temporary file for", path, errno);
  }
  if (fd < 0) return PathError("create temporary file for", path, EEXIST);
  TempFile temp(fd, temp_path);

  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  if (exists) {
    struct stat mine {};
    if (::fstat(fd, &mine) != 0) return PathError("stat", temp_path, errno);
    // Owner first: a change of owner clears set-user-ID bits that the mode
    // then restores.
    if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
        ::fchown(fd, st.st_uid, st.st_gid) != 0) {
      return PathError("chown", path, errno);
    }
    if (::fchmod(fd, st.st_mode & 07777) != 0) return PathError("chmod", path, errno);
  }
  if (::fsync(fd) != 0) return PathError("sync", path, errno);
  if (temp.Close() != 0) return PathError("close", path, errno);
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return PathError("rename", path, errno);
  temp.Release();

  // Make the rename itself durable. File systems that cannot sync a folder
  // say so with EINVAL; that is no failure of the replace.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return PathError("open", dir, errno);
  if (::fsync(dir_fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
    error err = PathError("sync", dir, errno);
    ::close(dir_fd);
    return err;
  }
  ::close(dir_fd);
  return nullptr;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

}  // namespace vyr::base
