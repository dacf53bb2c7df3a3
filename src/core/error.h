#pragma once
// Error values: one message, optionally wrapping the causes below it.
// what() is the one-line form (the outermost message alone); detailed() adds the causes.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velvio {

class Error : public std::runtime_error {
 public:
  explicit Error(std::string message, std::vector<std::string> causes = {})
      : std::runtime_error(std::move(message)), causes_(std::move(causes)) {}

  // Wraps another error: its message and causes become this error's causes.
  static Error wrap(std::string message, const std::exception& cause);

  // The same, with the reason at the bottom of the cause's chain (the system's own, such as "No
  // space left on device") added to the message after ": ", so that the one-line form still says
  // why; a message that ends with that reason already, or a cause without one, adds nothing.
  static Error with_reason(std::string message, const std::exception& cause);

  const std::vector<std::string>& causes() const { return causes_; }

  // The messages of the whole chain joined with ": ".
  std::string chain() const;

  // The form written to the log: the message, a blank line, "Caused by:" and each
  // cause on its own line indented by four blanks.
  std::string detailed() const;

 private:
  std::vector<std::string> causes_;
};

// The one-line form of any exception with the reason at the bottom of its chain (Error::with_reason).
std::string message_with_reason(const std::exception& e);

// The text of any exception with its causes: chain() for an Error, what() for the others.
std::string full_message(const std::exception& e);

// Called inside a catch block that drops its error on purpose, with the reason it may be dropped:
// writes the reason and the caught error's text to the log at debug level, so a deliberate drop can
// be told from a forgotten one. Costs one filter check when debug lines are off; never throws.
void let_go(std::string_view why) noexcept;

}  // namespace velvio
