/*
 * Connects libfuse's C callbacks to one ManageFsFake object, which holds the files, their rules
 * and the logs. An open creates a Handle whose address travels in fi->fh; writes append to it, the
 * first read after a write picks the reply, and the release frees it. The file list is fixed
 * before the loop's thread starts and is read without a lock, while mu_ guards the two logs that
 * the test's thread copies out.
 */
#include "test/managefs/managefs_fake.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace vyr::test {
namespace {

// fuse_new gets the fake as its user data, and with no init callback set libfuse hands that same
// pointer to the callbacks.
ManageFsFake* Self() { return static_cast<ManageFsFake*>(fuse_get_context()->private_data); }
ManageFsFake::Handle* HandleOf(fuse_file_info* fi) {
  return reinterpret_cast<ManageFsFake::Handle*>(fi->fh);
}

int FsGetAttr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (!Self()->Find(path)) return -ENOENT;
  // st_size stays 0; direct_io, set at open, lets reads reach the fake in spite of that size.
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  return 0;
}

int FsOpen(const char* path, fuse_file_info* fi) {
  if (!Self()->Find(path)) return -ENOENT;
  fi->direct_io = 1;  // no page cache: every read and write reaches the fake
  // The handle keeps the name without its leading slash; Write, Read and Answer put it back for
  // Find.
  fi->fh = reinterpret_cast<uint64_t>(Self()->Open(path + 1));
  return 0;
}

int FsTruncate(const char* path, off_t, fuse_file_info*) {
  return Self()->Find(path) ? 0 : -ENOENT;
}

int FsWrite(const char*, const char* data, size_t size, off_t, fuse_file_info* fi) {
  return Self()->Write(*HandleOf(fi), data, size);
}

int FsRead(const char*, char* out, size_t size, off_t offset, fuse_file_info* fi) {
  return Self()->Read(*HandleOf(fi), out, size, offset);
}

int FsRelease(const char*, fuse_file_info* fi) {
  ManageFsFake::Handle* h = HandleOf(fi);
  // Release reads the handle, so it must run before Close frees it.
  Self()->Release(*h);
  Self()->Close(h);
  return 0;
}

}  // namespace

std::unique_ptr<ManageFsFake> ManageFsFake::Mount(const std::string& dir,
                                                  std::vector<FakeFile> files, std::string* why) {
  struct stat st;
  if (::stat("/dev/fuse", &st) != 0) {
    *why = "no /dev/fuse";
    return nullptr;
  }
  std::unique_ptr<ManageFsFake> fake(new ManageFsFake());
  fake->dir_ = dir;
  fake->files_ = std::move(files);
  static const fuse_operations ops = [] {
    fuse_operations o{};
    o.getattr = FsGetAttr;
    o.open = FsOpen;
    o.truncate = FsTruncate;
    o.read = FsRead;
    o.write = FsWrite;
    o.release = FsRelease;
    return o;
  }();
  char prog[] = "managefs_fake";
  char* argv[] = {prog, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  fake->fuse_ = fuse_new(&args, &ops, sizeof ops, fake.get());
  fuse_opt_free_args(&args);  // fuse_new may have added to them
  if (!fake->fuse_) {
    *why = "fuse_new failed";
    return nullptr;
  }
  if (fuse_mount(fake->fuse_, dir.c_str()) != 0) {
    *why = "cannot mount on " + dir;
    fuse_destroy(fake->fuse_);
    // With fuse_ null again the destructor returns early and does not destroy it twice.
    fake->fuse_ = nullptr;
    return nullptr;
  }
  fake->loop_ = std::thread([f = fake->fuse_] { fuse_loop(f); });
  return fake;
}

ManageFsFake::~ManageFsFake() {
  if (!fuse_) return;
  // The unmount wakes a loop that waits for a request, so the join can finish. fuse_destroy comes
  // last because the loop uses fuse_ until then.
  fuse_exit(fuse_);
  fuse_unmount(fuse_);
  if (loop_.joinable()) loop_.join();
  fuse_destroy(fuse_);
}

const FakeFile* ManageFsFake::Find(const std::string& path) const {
  for (const FakeFile& f : files_) {
    if (path == "/" + f.name) return &f;
  }
  return nullptr;
}

int ManageFsFake::Write(Handle& h, const char* data, std::size_t size) {
  const FakeFile* file = Find("/" + h.name);
  if (file->fail_write) return -EIO;
  // With accept_bytes 10, a write of 83 bytes stores 10 and returns 10.
  if (file->accept_bytes > 0 && size > file->accept_bytes) size = file->accept_bytes;
  h.written.append(data, size);
  // The bytes in written stay, so the next reply is chosen from everything written since the open.
  h.answered = false;
  return static_cast<int>(size);
}

void ManageFsFake::Answer(Handle& h) {
  if (h.answered) return;
  h.answered = true;
  h.reply.clear();
  for (const FakeRule& rule : Find("/" + h.name)->rules) {
    // An empty rule text is found in any request, so that rule matches whatever was written.
    if (h.written.find(rule.contains) != std::string::npos) {
      h.reply = rule.reply;
      break;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  requests_[h.name].push_back(h.written);
}

int ManageFsFake::Read(Handle& h, char* out, std::size_t size, off_t offset) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Logged before the failure check, so a read that ends in EIO counts, as does the one that
    // returns 0 at the end of the reply.
    reads_[h.name].push_back(size);
  }
  if (Find("/" + h.name)->fail_read) return -EIO;
  Answer(h);
  const auto at = static_cast<std::size_t>(offset);
  if (at >= h.reply.size()) return 0;
  const std::size_t n = std::min(size, h.reply.size() - at);
  std::memcpy(out, h.reply.data() + at, n);
  return static_cast<int>(n);
}

ManageFsFake::Handle* ManageFsFake::Open(std::string name) {
  auto h = std::make_unique<Handle>(Handle{std::move(name), "", "", false});
  Handle* raw = h.get();
  handles_.emplace(raw, std::move(h));
  return raw;
}

void ManageFsFake::Close(Handle* h) { handles_.erase(h); }

void ManageFsFake::Release(Handle& h) {
  // When a read followed the last write, Answer has already logged these bytes.
  if (!h.answered && !h.written.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_[h.name].push_back(h.written);
  }
}

std::vector<std::string> ManageFsFake::Requests(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = requests_.find(name);
  return it == requests_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::size_t> ManageFsFake::ReadSizes(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = reads_.find(name);
  return it == reads_.end() ? std::vector<std::size_t>{} : it->second;
}

}  // namespace vyr::test
