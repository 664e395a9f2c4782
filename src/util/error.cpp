/*
 * Builds the shared Error from errno values and standard exceptions, keeping the number so
 * machine() stays right under added context.
 */
#include "util/error.hpp"

#include <cerrno>
#include <cstring>

namespace zido {

bool machines_want(int err) {
  return err == ENOSPC || err == EDQUOT || err == EMFILE || err == ENFILE || err == EFBIG;
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Error os_error(int err, const std::string& context) {
  Error e(os_error_text(err), err);
  if (!context.empty()) e.context(context);
  return e;
}

Error error_of(const std::exception& e) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_category& category = system->code().category();
    // These two categories carry errno values; another category's code, such as future_errc, would
    // be misread, so its text alone is kept.
    if (category == std::generic_category() || category == std::system_category())
      return Error(e.what(), system->code().value());
  }
  return Error(e.what());
}

}  // namespace zido
