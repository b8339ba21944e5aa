/*
 * Carries one request and its reply through a file: header and envelope are joined and written,
 * the answer is read to end of file, and the reply element's inner XML is handed back.
 * DoQAKRequest and DoQUVRequest build the envelope and go through Exchange, which chains
 * doCmdRequest and DecodeReply. The blocking system calls sit in RunExchange on a detached thread,
 * while the caller waits, logs and turns the outcome into an error. The time limit is the one
 * value shared between calls.
 */
#include "shared/manage/manage.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "shared/base/files.h"
#include "shared/base/unique_fd.h"
#include "shared/base/xml_lenient.h"
#include "shared/vtserr/vtserr.h"

namespace vyr::manage {
namespace {

constexpr std::size_t kChunk = 4096;

vlog::LogFields Log(const vlog::Vlogop& op) { return {vlog::kModQevAgent, op, nullptr}; }

// A failed exchange is passed on unlogged because doCmdRequest has already logged it; a decoding
// failure is logged here, since DecodeReply writes no log line.
Result<std::string> Exchange(const std::string& path, const vlog::Vlogop& op,
                             std::string_view envelope, std::string_view element,
                             std::string_view what) {
  auto reply = doCmdRequest(path, op, envelope, kRequestHeader);
  if (!reply.ok()) return reply.err;
  auto inner = DecodeReply(reply.value, element);
  if (!inner.ok()) {
    // `what` becomes part of the format string itself, so it must hold no percent sign; the
    // callers pass the literals "qak" and "quv".
    Log(op).Errorf(std::string("Error decoding ") + std::string(what) +
                       " reply, err: %s, data: %s",
                   inner.err, reply.value);
    return inner.err;
  }
  return inner;
}

}  // namespace

namespace {

// What the exchange's own thread hands back: where it stopped and why.
struct RawExchange {
  // errno_value is set for kOpen, kWrite and kRead; kShortWrite has no errno and is described by
  // `written` instead. The default kDone stands unless a step fails.
  enum Stage { kDone, kOpen, kWrite, kShortWrite, kRead } stage = kDone;
  int errno_value = 0;
  ssize_t written = 0;
  std::string reply;
};

// Logs nothing and reports through its result alone. errno belongs to the thread that made the
// call, so it has to travel back inside the struct.
RawExchange RunExchange(const std::string& path, const std::string& request) {
  RawExchange out;
  const base::UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (file.get() < 0) {
    out.stage = RawExchange::kOpen;
    // Saved before the return, because closing the descriptor on the way out may change errno.
    out.errno_value = errno;
    return out;
  }
  do {
    out.written = ::write(file.get(), request.data(), request.size());
  } while (out.written < 0 && errno == EINTR);
  if (out.written < 0) {
    out.stage = RawExchange::kWrite;
    out.errno_value = errno;
    return out;
  }
  // The cast is sound only after the negative case has returned above; -1 would turn into a huge
  // size and pass as a full write.
  if (static_cast<std::size_t>(out.written) < request.size()) {
    out.stage = RawExchange::kShortWrite;
    return out;
  }
  (void)::lseek(file.get(), 0, SEEK_SET);
  char chunk[kChunk];
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0) {
      // A signal that interrupts the read leaves the bytes gathered so far intact, so the loop
      // just reads again.
      if (errno == EINTR) continue;
      out.stage = RawExchange::kRead;
      out.errno_value = errno;
      return out;
    }
    if (n == 0) break;
    out.reply.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

// In milliseconds, so 300'000 is 300 s. Atomic because a test may set it while another thread
// starts an exchange.
std::atomic<std::int64_t> exchange_limit_ms{300'000};

}  // namespace

void SetExchangeLimitForTesting(std::chrono::milliseconds limit) {
  exchange_limit_ms = limit.count();
}

Result<std::string> doCmdRequest(const std::string& path, const vlog::Vlogop& op,
                                 std::string_view envelope, std::string_view header) {
  std::string request;
  request.reserve(header.size() + envelope.size());
  request.append(header).append(envelope);

  // The service answers through the file system: a service that never
  // answers would hold the open, the write or the read for good. The
  // exchange runs on a thread of its own; past the limit the caller gets a
  // time-out and the thread is left to its blocked call (the process ends
  // soon after; nothing it does afterwards is seen).
  auto task = std::make_shared<std::packaged_task<RawExchange()>>(
      [path, request] { return RunExchange(path, request); });
  // A future taken from a packaged_task does not block in its destructor, unlike one from
  // std::async, so the time-out path can return while the thread is still stuck.
  std::future<RawExchange> result = task->get_future();
  // The thread holds its own reference to the task, and the task its own copies of path and
  // request, so nothing it touches dies when the caller gives up.
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(std::chrono::milliseconds(exchange_limit_ms.load())) !=
      std::future_status::ready) {
    // Reported as a read even when the open or the write is what blocked; from here the stage
    // reached is unknown.
    error err = base::PathError("read", path, ETIMEDOUT);
    Log(op).Errorf("read file %s failed, error = %s", path, err);
    return err;
  }
  RawExchange done = result.get();
  switch (done.stage) {
    case RawExchange::kOpen: {
      error err = base::PathError("open", path, done.errno_value);
      Log(op).Errorf("Open file %s failed, error = %s", path, err);
      return err;
    }
    case RawExchange::kWrite: {
      error err = base::PathError("write", path, done.errno_value);
      Log(op).Errorf("write file %s failed, error = %s", path, err);
      return err;
    }
    case RawExchange::kShortWrite:
      Log(op).Errorf("%s: %s, written: %d, requested: %d", "Error writing request to file", path,
                     static_cast<long long>(done.written),
                     static_cast<long long>(request.size()));
      return vtserr::New(vtserr::ErrInternalError, "Error writing request to file");
    case RawExchange::kRead: {
      error err = base::PathError("read", path, done.errno_value);
      Log(op).Errorf("read file %s failed, error = %s", path, err);
      return err;
    }
    case RawExchange::kDone:
      break;
  }
  // The reply is a member, not a local variable, so without the explicit move it would be copied.
  return std::move(done.reply);
}

Result<std::string> DecodeReply(std::string_view reply, std::string_view element) {
  auto doc = base::XmlDocument::Parse(reply);
  if (!doc.ok()) return doc.err;
  const base::XmlNode& root = doc.value.Root();
  // Prefixes are ignored but case counts: "v:qakReply" matches "qakReply", "QakReply" does not.
  if (base::XmlLocalName(root.name) != element) {
    return NewError("expected element <" + std::string(element) + "> but have <" + root.name +
                    ">");
  }
  // Inner returns a view tied to the local document, so the bytes are copied before it goes away.
  return std::string(doc.value.Inner(root));
}

Result<std::string> DoQAKRequest(const vlog::Vlogop& op, std::string_view request,
                                 const std::string& path) {
  const std::string envelope = qakRequestT{std::string(request)}.Marshal();
  // Logged before the exchange, so the line appears even when the request then fails; it shows the
  // envelope without the header.
  Log(op).Infof("Sending request %s", envelope);
  return Exchange(path, op, envelope, "qakReply", "qak");
}

Result<std::string> DoQUVRequest(const std::string& path, const vlog::Vlogop& op,
                                 std::string_view request) {
  return Exchange(path, op, quvRequestT{std::string(request)}.Marshal(), "quvReply", "quv");
}

}  // namespace vyr::manage
