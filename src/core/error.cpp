#include "core/error.h"

namespace velvio {

Error Error::wrap(std::string message, const std::exception& cause) {
  std::vector<std::string> causes{cause.what()};
  if (auto* inner = dynamic_cast<const Error*>(&cause)) {
    causes.insert(causes.end(), inner->causes().begin(), inner->causes().end());
  }
  return Error(std::move(message), std::move(causes));
}

std::string Error::chain() const {
  std::string out = what();
  for (const auto& c : causes_) out += ": " + c;
  return out;
}

std::string Error::detailed() const {
  std::string out = what();
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  for (const auto& c : causes_) out += "\n    " + c;
  return out;
}

std::string full_message(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->chain();
  return e.what();
}

}  // namespace velvio
