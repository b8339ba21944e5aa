#include "shared/manage/manage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "shared/base/files.h"
#include "shared/base/xml_lenient.h"
#include "shared/vtserr/vtserr.h"

namespace vyr::manage {
namespace {

constexpr std::size_t kChunk = 4096;

vlog::LogFields Log(const vlog::Vlogop& op) { return {vlog::kModQevAgent, op, nullptr}; }

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::string> Exchange(const std::string& path, const vlog::Vlogop& op,
                             std::string_view envelope, std::string_view element,
                             std::string_view what) {
  auto reply = doCmdRequest(path, op, envelope, kRequestHeader);
  if (!reply.ok()) return reply.err;
  auto inner = DecodeReply(reply.value, element);
  if (!inner.ok()) {
    Log(op).Errorf(std::string("Error decoding ") + std::string(what) +
                       " reply, err: %s, data: %s",
                   inner.err, reply.value);
    return inner.err;
  }
  return inner;
}

}  // namespace

Result<std::string> doCmdRequest(const std::string& path, const vlog::Vlogop& op,
                                 std::string_view envelope, std::string_view header) {
  const Fd file{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
  if (file.fd < 0) {
    error err = base::PathError("open", path, errno);
    Log(op).Errorf("Open file %s failed, error = %s", path, err);
    return err;
  }
  std::string request;
  request.reserve(header.size() + envelope.size());
  request.append(header).append(envelope);
  ssize_t written;
  do {
    written = ::write(file.fd, request.data(), request.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    error err = base::PathError("write", path, errno);
    Log(op).Errorf("write file %s failed, error = %s", path, err);
    return err;
  }
  if (static_cast<std::size_t>(written) < request.size()) {
    Log(op).Errorf("%s: %s, written: %d, requested: %d", "Error writing request to file", path,
                   static_cast<long long>(written), static_cast<long long>(request.size()));
    return vtserr::New(vtserr::ErrInternalError, "Error writing request to file");
  }
  (void)::lseek(file.fd, 0, SEEK_SET);
  std::string reply;
  char chunk[kChunk];
  for (;;) {
    const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      error err = base::PathError("read", path, errno);
      Log(op).Errorf("read file %s failed, error = %s", path, err);
      return err;
    }
    if (n == 0) break;
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  return reply;
}

Result<std::string> DecodeReply(std::string_view reply, std::string_view element) {
  auto doc = base::XmlDocument::Parse(reply);
  if (!doc.ok()) return doc.err;
  const base::XmlNode& root = doc.value.Root();
  if (base::XmlLocalName(root.name) != element) {
    return NewError("expected element <" + std::string(element) + "> but have <" + root.name +
                    ">");
  }
  return std::string(doc.value.Inner(root));
}

Result<std::string> DoQAKRequest(const vlog::Vlogop& op, std::string_view request,
                                 const std::string& path) {
  const std::string envelope = qakRequestT{std::string(request)}.Marshal();
  Log(op).Infof("Sending request %s", envelope);
  return Exchange(path, op, envelope, "qakReply", "qak");
}

Result<std::string> DoQUVRequest(const std::string& path, const vlog::Vlogop& op,
                                 std::string_view request) {
  return Exchange(path, op, quvRequestT{std::string(request)}.Marshal(), "quvReply", "quv");
}

}  // namespace vyr::manage
