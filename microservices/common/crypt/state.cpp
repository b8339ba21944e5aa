/*
 * Holds the one State object that the crypt functions share, plus helpers for wiping secrets,
 * tagging log lines and turning OpenSSL failures into errors. The state is built on first use and
 * deliberately never freed. Test hooks reset it or copy out its flags under the same locks the
 * package uses.
 */
#include "microservices/common/crypt/state.h"

#include <openssl/crypto.h>

#include <utility>

#include "shared/base/openssl_error.h"

namespace vyr::crypt {
namespace detail {

void Wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

State& state() {
  static State* s = new State();
  return *s;
}

vlog::LogFields EncryptLog(error err) {
  return vlog::LogFields{vlog::kModEncrypt, vlog::kOpCrypt, std::move(err)};
}
vlog::LogFields AuthLog(error err) {
  return vlog::LogFields{vlog::kModAuth, vlog::kOpCrypt, std::move(err)};
}

error SslError(const std::string& what) { return base::OpenSslError(what); }

}  // namespace detail

namespace internal {

using detail::State;
using detail::state;

void ResetForTesting() {
  // Takes load_mu before mu, the order InitVYRKeys uses; the reverse could deadlock, and a running
  // load finishes before the reset.
  std::lock_guard load(state().load_mu);
  std::lock_guard lock(state().mu);
  State& s = state();
  s.SetPathsLocked(kDefaultVYRKeysPath);
  s.pub = {};
  s.priv = {};
  s.vyr_key = nullptr;
  s.init_called = false;
  s.pass_through = true;
  s.product_key_dir = productfiles::kCertDirNoSlash;
  s.fallback_key_dir = kFallbackKeyDir;
}

StateForTesting GetStateForTesting() {
  std::lock_guard lock(state().mu);
  const State& s = state();
  return StateForTesting{s.vyr_key && !s.vyr_key->bytes().empty(), s.init_called, s.pass_through,
                         static_cast<bool>(s.pub), static_cast<bool>(s.priv)};
}

}  // namespace internal

}  // namespace vyr::crypt
