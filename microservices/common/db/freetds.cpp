/*
 * Keeps one FreeTDS configuration text for the whole process in an in-memory file and hands out a
 * section name per server. SetUpFreeTdsTrust starts the text afresh and remembers the CA file;
 * FreeTdsSection, which refuses to work before that, returns a known section or appends a new one.
 * Both hold the mutex of one shared Trust and pass the complete text through Replace, which keeps
 * the descriptor number, so the path in FREETDSCONF stays valid.
 */
#include "microservices/common/db/freetds.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <map>
#include <mutex>

#include <fmt/core.h>

#include "shared/base/files.h"

namespace vyr::db {
namespace {

// mu guards the other fields. sections maps a (host, port) pair to its section name, and text is
// the copy that the next section is appended to; both change only after Replace has succeeded.
struct Trust {
  std::mutex mu;
  bool ready = false;
  std::string ca_file;
  int fd = -1;  // the in-memory file FREETDSCONF names; kept open for good
  std::map<std::pair<std::string, std::string>, std::string> sections;
  std::string text;
};

// Never destroyed: connections on other threads may still look it up.
Trust& TheTrust() {
  static Trust* trust = new Trust;
  return *trust;
}

// A new in-memory file holding `text`.
Result<int> MemoryFile(const std::string& text) {
  const int fd = ::memfd_create("vyr-freetds.conf", MFD_CLOEXEC);
  if (fd < 0) return base::PathError("memfd_create", "vyr-freetds.conf", errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write may take fewer bytes than asked, so the loop goes on from done. A return of 0 sets
    // no errno and is reported as EIO instead of looping forever.
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return base::PathError("write", "vyr-freetds.conf", e);
    }
    done += static_cast<size_t>(n);
  }
  return fd;
}

// Puts `text` in place of the file behind t.fd (made when missing): a
// reader that opens /proc/self/fd/N gets the whole old or the whole new
// text. Called with t.mu held.
error Replace(Trust& t, const std::string& text) {
  Result<int> fresh = MemoryFile(text);
  if (!fresh.ok()) return fresh.err;
  if (t.fd < 0) {
    t.fd = fresh.value;
    return nullptr;
  }
  // The duplicate does not inherit close-on-exec, so the flag is given again. errno is saved
  // before close can change it.
  const int rc = ::dup3(fresh.value, t.fd, O_CLOEXEC);
  const int e = errno;
  ::close(fresh.value);
  if (rc < 0) return base::PathError("dup3", "vyr-freetds.conf", e);
  return nullptr;
}

// A value written into freetds.conf must stay one value: no line breaks,
// no comment marks, no blanks at its ends.
bool SafeConfValue(const std::string& v) {
  if (v.empty() || v.front() == ' ' || v.back() == ' ') return false;
  return std::none_of(v.begin(), v.end(), [](char c) {
    return c == '\n' || c == '\r' || c == '\0' || c == ';' || c == '#' || c == '[' || c == ']' ||
           c == '=';
  });
}

bool SafeHost(const std::string& host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
           c == ':';
  });
}

bool SafePort(const std::string& port) {
  // At most five digits keep stoi within int: "99999" still parses and then fails the range check.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int n = std::stoi(port);
  return n > 0 && n < 65536;
}

}  // namespace

bool NeedsFreeTdsTrust(const std::string& address, const std::string& secure) {
  return secure == "yes" && address.find(':') == std::string::npos;
}

error SetUpFreeTdsTrust(const std::string& ca_file) {
  if (!SafeConfValue(ca_file)) return NewError("freetds: unusable CA file name");
  Trust& t = TheTrust();
  std::lock_guard lock(t.mu);
  const std::string text = "# Written by the VYR tools: one section per SQL Server they verify.\n";
  const bool first = t.fd < 0;
  if (error err = Replace(t, text)) return err;
  // The descriptor number is known only after the first Replace and stays the same afterwards, so
  // a later set-up leaves the environment alone.
  if (first) {
    const std::string path = "/proc/self/fd/" + std::to_string(t.fd);
    if (::setenv("FREETDSCONF", path.c_str(), 1) != 0) {
      return base::PathError("setenv", path, errno);
    }
  }
  t.ready = true;
  t.ca_file = ca_file;
  t.sections.clear();
  t.text = text;
  return nullptr;
}

namespace internal {

Result<std::string> FreeTdsSection(const std::string& host, const std::string& port) {
  // The default is filled in before the look-up, so an empty port and "1433" share one section.
  const std::string p = port.empty() ? "1433" : port;
  if (!SafeHost(host)) return NewError(fmt::format("mssql: unusable server host \"{}\"", host));
  if (!SafePort(p)) return NewError(fmt::format("mssql: unusable port \"{}\"", p));
  Trust& t = TheTrust();
  std::lock_guard lock(t.mu);
  if (!t.ready) {
    return NewError(
        "mssql: encrypted connections need the FreeTDS trust set-up (SetUpFreeTdsTrust), "
        "without which the server's certificate would not be verified");
  }
  if (auto it = t.sections.find({host, p}); it != t.sections.end()) return it->second;
  // Between set-ups sections are only added, so the count gives an unused name: vyr-tls-1, then
  // vyr-tls-2.
  const std::string name = fmt::format("vyr-tls-{}", t.sections.size() + 1);
  std::string text = t.text;
  text += fmt::format(
      "[{}]\n\thost = {}\n\tport = {}\n\ttds version = 7.4\n\tencryption = require\n"
      "\tca file = {}\n\tcheck certificate hostname = yes\n",
      name, host, p, t.ca_file);
  // The file goes first: when this fails, text and sections stay as they were and a later call for
  // the same server tries again.
  if (error err = Replace(t, text)) return err;
  t.text = std::move(text);
  t.sections[{host, p}] = name;
  return name;
}

}  // namespace internal
}  // namespace vyr::db
