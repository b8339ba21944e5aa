/*
 * Makes plain errors as shared immutable objects that carry nothing but their text, and prints a
 * null error as "<nil>" without dereferencing it.
 */
#include "shared/base/error.h"

namespace vyr {
namespace {

class PlainError final : public ErrorValue {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

error NewError(std::string text) { return std::make_shared<PlainError>(std::move(text)); }

std::string ErrorText(const error& err) { return err ? err->Error() : "<nil>"; }

}  // namespace vyr
