/*
 * Keeps a private freetds.conf in step with a process-wide record of the SQL Server sections
 * written to it. The set-up call writes a file with no sections, points FREETDSCONF at it and
 * marks the record ready; until then section requests fail. Each later request checks host and
 * port, then reuses the known section or rewrites the whole file with one more. One mutex covers
 * the record and the file writes.
 */
#include "config/common/freetds.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/core.h>

#include "shared/base/files.h"

namespace vyr::configcommon {
namespace {

// `mu` guards every other field. `sections` maps host and port to a section name, and `text`
// mirrors what was last written to `conf_path`, so a section can be added without reading the file
// back.
struct Trust {
  std::mutex mu;
  bool ready = false;
  std::string ca_file;
  std::string conf_path;
  std::string temp_dir;  // removed at exit when we made it
  std::map<std::pair<std::string, std::string>, std::string> sections;
  std::string text;
};

// Never destroyed: connections on other threads may still look it up.
Trust& TheTrust() {
  static Trust* trust = new Trust;
  return *trust;
}

void RemoveTempDir() {
  Trust& t = TheTrust();
  std::lock_guard lock(t.mu);
  if (!t.temp_dir.empty()) {
    // The error code overload keeps a failed removal from throwing inside an exit handler.
    std::error_code ec;
    std::filesystem::remove_all(t.temp_dir, ec);
  }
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
  // The limit of five digits keeps std::stoi from overflowing; "99999" gets that far and is
  // refused by the range check below.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int n = std::stoi(port);
  return n > 0 && n < 65536;
}

}  // namespace

error SetUpFreeTdsTrust(const std::string& ca_file, const std::string& dir) {
  if (!SafeConfValue(ca_file)) return NewError("freetds: unusable CA file name");
  Trust& t = TheTrust();
  std::lock_guard lock(t.mu);
  std::string folder = dir;
  bool made = false;
  if (folder.empty()) {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/vyr-freetds-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return base::PathError("mkdtemp", tmpl, errno);
    folder = tmpl;
    made = true;
  }
  const std::string path = folder + "/freetds.conf";
  const std::string text = "# Written by the VYR tools: one section per SQL Server they verify.\n";
  if (error err = base::WriteFileAtomic(path, text, 0600)) return err;
  if (::setenv("FREETDSCONF", path.c_str(), 1) != 0) return base::PathError("setenv", path, errno);
  if (made) {
    if (t.temp_dir.empty()) std::atexit(&RemoveTempDir);
    t.temp_dir = folder;
  }
  // The record changes only after the file and the variable are set. A repeated call forgets the
  // earlier sections, and numbering starts again at 1.
  t.ready = true;
  t.ca_file = ca_file;
  t.conf_path = path;
  t.sections.clear();
  t.text = text;
  return nullptr;
}

namespace internal {

Result<std::string> FreeTdsSection(const std::string& host, const std::string& port) {
  // Filling in the default first makes an empty port and "1433" share one section.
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
  // Sections are only added or cleared together, so the count gives an unused name: after two
  // servers the next is "vyr-tls-3".
  const std::string name = fmt::format("vyr-tls-{}", t.sections.size() + 1);
  // Built in a copy and stored after the write, so a failed write leaves the record as it was.
  std::string text = t.text;
  text += fmt::format(
      "[{}]\n\thost = {}\n\tport = {}\n\ttds version = 7.4\n\tencryption = require\n"
      "\tca file = {}\n\tcheck certificate hostname = yes\n",
      name, host, p, t.ca_file);
  if (error err = base::WriteFileAtomic(t.conf_path, text, 0600)) return err;
  t.text = std::move(text);
  t.sections[{host, p}] = name;
  return name;
}

}  // namespace internal
}  // namespace vyr::configcommon
