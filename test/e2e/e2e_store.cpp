// e2e_store: reads and seeds the coordination store of an end-to-end
// sandbox the way the product reaches it (TLS with the product's
// certificates, host name checked, digest credentials from the
// environment), so scenarios can see what a tool left there.
//
//   e2e_store [--server HOST:PORT[,...]] get PATH
//       the node's data and a line end; exit 3 when the node does not exist
//   e2e_store [--server ...] dump PATH
//       PATH and every node below it, one line each in path order:
//       "<path> v<version> <data as a JSON string>" (nothing when absent)
//   e2e_store [--server ...] set PATH VALUE
//       creates the node (and missing parents) with the product's access
//       rule, or overwrites its data
//   e2e_store [--server ...] set-file PATH FILE
//       the same with FILE's bytes as the data (binary values: a wrapped
//       key, a sealed credential)
//   e2e_store [--server ...] delete PATH
//       removes the node (it must have no children); exit 3 when it does
//       not exist
//
// The server list defaults to SANDBOX_ZK_ADDRESS; the TLS files are looked
// up like the product's (certs/ under the working directory, else under
// /etc/opt/ardane/vyr/). ZK_DIGEST_USER (default "vyruser") and
// ZK_DIGEST_PASSWORD name the digest identity. Exit 1 on any failure, 2 on
// a bad command line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/vzk/vzk.h"
#include "shared/vzk/zk/transport.h"
#include "shared/vzk/zk/zk.h"

namespace {

using vyr::error;
namespace zk = vyr::zk;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitAbsent = 3;

int Usage() {
  std::fputs(
      "usage: e2e_store [--server HOST:PORT[,...]] get PATH | dump PATH | set PATH VALUE |"
      " set-file PATH FILE | delete PATH\n",
      stderr);
  return kExitUsage;
}

int Fail(const std::string& what, const error& err) {
  std::fprintf(stderr, "e2e_store: %s: %s\n", what.c_str(), vyr::ErrorText(err).c_str());
  return kExitFailure;
}

std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

error Dump(zk::Conn& conn, const std::string& path) {
  auto got = conn.Get(path);
  if (!got.ok()) return zk::CodeOf(got.err) == zk::Code::kNoNode ? nullptr : got.err;
  std::printf("%s v%d %s\n", path.c_str(), got.value.second.version,
              // Binary data (a wrapped key) is shown with U+FFFD for bytes
              // that are no UTF-8.
              nlohmann::json(got.value.first)
                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  .c_str());
  auto children = conn.Children(path);
  if (!children.ok()) return zk::CodeOf(children.err) == zk::Code::kNoNode ? nullptr : children.err;
  std::sort(children.value.begin(), children.value.end());
  for (const std::string& child : children.value) {
    if (error e = Dump(conn, (path == "/" ? "" : path) + "/" + child)) return e;
  }
  return nullptr;
}

error Set(zk::Conn& conn, const std::string& path, const std::string& value,
          const std::vector<zk::Acl>& acl) {
  auto exists = conn.Exists(path);
  if (!exists.ok()) return exists.err;
  if (exists.value.first) return conn.Set(path, value, -1).err;
  const std::string parent = Parent(path);
  if (parent != "/") {
    auto parent_exists = conn.Exists(parent);
    if (!parent_exists.ok()) return parent_exists.err;
    if (!parent_exists.value.first) {
      if (error e = Set(conn, parent, "", acl)) return e;
    }
  }
  return conn.Create(path, value, acl).err;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string servers = Env("SANDBOX_ZK_ADDRESS", "");
  if (args.size() >= 2 && args[0] == "--server") {
    servers = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || servers.empty()) return Usage();
  const std::string& command = args[0];
  if (!((command == "get" || command == "dump" || command == "delete") && args.size() == 2) &&
      !((command == "set" || command == "set-file") && args.size() == 3)) {
    return Usage();
  }
  const std::string& path = args[1];
  std::string value = command == "set" ? args[2] : "";
  if (command == "set-file") {
    std::ifstream in(args[2], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "e2e_store: cannot read %s\n", args[2].c_str());
      return kExitFailure;
    }
    value.assign(std::istreambuf_iterator<char>(in), {});
  }

  auto files = vyr::vzk::initTLS();
  if (!files.ok()) return Fail("TLS files", files.err);
  zk::Options options;
  options.dialer = [tls = files.value](const std::string& address,
                                       std::chrono::milliseconds timeout) {
    return zk::DialTls(address, timeout, tls);
  };
  options.session_timeout = std::chrono::milliseconds(4000);
  auto conn = zk::Conn::Connect(SplitComma(servers), options);
  if (!conn.ok()) return Fail("connect", conn.err);

  const std::string user = Env("ZK_DIGEST_USER", vyr::vzk::kDefaultDigestUser);
  const std::string password = Env("ZK_DIGEST_PASSWORD", "");
  if (password.empty()) {
    std::fputs("e2e_store: ZK_DIGEST_PASSWORD is not set\n", stderr);
    return kExitFailure;
  }
  if (error e = conn.value->AddAuth("digest", user + ":" + password)) return Fail("addauth", e);

  int status = 0;
  if (command == "get") {
    auto got = conn.value->Get(path);
    if (zk::CodeOf(got.err) == zk::Code::kNoNode) {
      status = kExitAbsent;
    } else if (!got.ok()) {
      status = Fail("get " + path, got.err);
    } else {
      // Byte for byte: binary data may hold NULs.
      std::fwrite(got.value.first.data(), 1, got.value.first.size(), stdout);
      std::fputc('\n', stdout);
    }
  } else if (command == "delete") {
    error e = conn.value->Delete(path, -1);
    if (zk::CodeOf(e) == zk::Code::kNoNode) {
      status = kExitAbsent;
    } else if (e) {
      status = Fail("delete " + path, e);
    }
  } else if (command == "dump") {
    if (error e = Dump(*conn.value, path)) status = Fail("dump " + path, e);
  } else {
    if (error e = Set(*conn.value, path, value, zk::DigestAcl(user, password))) {
      status = Fail("set " + path, e);
    }
  }
  std::fflush(stdout);
  conn.value->Close();
  return status;
}
