/*
 * Builds error values that carry a flat list of causes, ordered from the outermost to the deepest,
 * and renders them as text. Wrapping flattens the inner error's list, so the last entry is the
 * deepest reason, which the one-line forms rely on. Exceptions of other types count as a single
 * message without causes.
 */
#include "core/error.h"

#include <exception>

#include "core/log.h"
#include "core/log_targets.h"

namespace velvio {

// For example, wrapping Error("B", {"C"}) under "A" gives the message "A" with causes "B", "C".
Error Error::wrap(std::string message, const std::exception& cause) {
  std::vector<std::string> causes{cause.what()};
  if (auto* inner = dynamic_cast<const Error*>(&cause)) {
    causes.insert(causes.end(), inner->causes().begin(), inner->causes().end());
  }
  return Error(std::move(message), std::move(causes));
}

Error Error::with_reason(std::string message, const std::exception& cause) {
  Error wrapped = wrap(std::move(message), cause);
  std::string text = wrapped.what();
  const auto* inner = dynamic_cast<const Error*>(&cause);
  if (inner && !inner->causes().empty()) {
    const std::string& reason = inner->causes().back();
    // The separator is part of the test, so only a reason already appended after ": " is left out.
    if (!text.ends_with(": " + reason)) text += ": " + reason;
  }
  return Error(std::move(text), wrapped.causes());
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

// The exception serves as both message and cause; the duplicate this puts in the causes is
// dropped, as only the text is returned.
std::string message_with_reason(const std::exception& e) { return Error::with_reason(e.what(), e).what(); }

std::string full_message(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->chain();
  return e.what();
}

void let_go(std::string_view why) noexcept {
  try {
    if (!log::enabled(log::Level::Debug, log::target::kRoot)) return;
    std::string caught = "no error";
    try {
      // Rethrowing is how the caught error's type is found; outside a catch block the pointer is
      // null and "no error" stays.
      if (std::exception_ptr current = std::current_exception()) std::rethrow_exception(current);
    } catch (const std::exception& e) {
      caught = full_message(e);
    } catch (...) {
      caught = "an error of unknown type";
    }
    log::write(log::Level::Debug, log::target::kRoot, fmt::format("Let go: {}: {}", why, caught));
  } catch (...) {
    return;  // the log itself failed: there is nowhere left to say it
  }
}

}  // namespace velvio
