#include "shared/base/openssl_error.h"

#include <openssl/err.h>

#include <utility>

namespace vyr::base {

std::string OpenSslReason() {
  const unsigned long e = ERR_peek_last_error();
  std::string text;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    text = reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(e));
  }
  ERR_clear_error();
  return text.empty() ? "unknown error" : text;
}

error OpenSslError(const std::string& what) {
  std::string text = what;
  unsigned long code;
  bool first = true;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return NewError(std::move(text));
}

}  // namespace vyr::base
