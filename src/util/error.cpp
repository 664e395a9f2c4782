#include "util/error.hpp"

#include <cstring>

namespace zido {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Error os_error(int err, const std::string& context) {
  Error e(os_error_text(err));
  if (!context.empty()) e.context(context);
  return e;
}

}  // namespace zido
