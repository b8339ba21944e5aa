// A fake of the storage server's management files, mounted with FUSE on a
// folder of the test's own. Each file answers from rules: per open handle
// it keeps the bytes written, and the first read after writing picks the
// reply of the first rule whose text occurs in them (no rule: an empty
// reply). Every request is logged byte for byte. A file can also accept
// only part of a write, or fail writes or reads with EIO.
//
// The file system runs on a thread of its own, single-threaded, so a test
// may use the files from its main thread. Needs /dev/fuse and the right to
// mount (root).
#pragma once

#include <fuse3/fuse.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vyr::test {

struct FakeRule {
  std::string contains;  // found anywhere in the request
  std::string reply;
};

struct FakeFile {
  std::string name;  // directly in the mount folder
  std::vector<FakeRule> rules;
  std::size_t accept_bytes = 0;  // > 0: each write takes at most this many bytes
  bool fail_write = false;       // EIO on write
  bool fail_read = false;        // EIO on read
};

class ManageFsFake {
 public:
  // Mounts `files` on `dir`; null (with `why` set) when FUSE is not usable.
  static std::unique_ptr<ManageFsFake> Mount(const std::string& dir, std::vector<FakeFile> files,
                                             std::string* why);
  ~ManageFsFake();

  // The requests written to `name` so far, one per open handle that wrote.
  std::vector<std::string> Requests(const std::string& name) const;
  // The sizes of the reads asked of `name` so far.
  std::vector<std::size_t> ReadSizes(const std::string& name) const;

  // The file system's calls (public for the C callbacks).
  struct Handle {
    std::string name;
    std::string written;
    std::string reply;
    bool answered = false;
  };
  const FakeFile* Find(const std::string& path) const;
  // A handle lives from its open to its release; the kernel sends a release
  // after the file is closed, so one may still be pending at unmount: the
  // fake owns every handle and frees what is left when it goes.
  Handle* Open(std::string name);
  void Close(Handle* h);
  int Write(Handle& h, const char* data, std::size_t size);
  int Read(Handle& h, char* out, std::size_t size, off_t offset);
  void Release(Handle& h);

 private:
  ManageFsFake() = default;
  void Answer(Handle& h);

  std::string dir_;
  std::vector<FakeFile> files_;
  struct fuse* fuse_ = nullptr;
  std::thread loop_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> requests_;
  std::map<std::string, std::vector<std::size_t>> reads_;
  std::map<Handle*, std::unique_ptr<Handle>> handles_;  // the loop's thread only
};

}  // namespace vyr::test
