#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.h"

using namespace velvio;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

namespace fs = std::filesystem;

// One command call written in the front end: `call<T>('name', { key, other: value })`.
struct FrontEndCall {
  std::string where;              // file and line
  std::string command;
  std::vector<std::string> keys;  // the argument object's members
  std::string unreadable;         // why the arguments cannot be checked, when they cannot
};

// A reader of TypeScript text just good enough for the front end's command calls: it passes over
// comments and string literals, and reads the first two arguments of every `call` and `invoke`
// whose first argument is a string literal.
class CallScanner {
 public:
  CallScanner(std::string text, std::string file) : text_(std::move(text)), file_(std::move(file)) {}

  std::vector<FrontEndCall> calls() {
    std::vector<FrontEndCall> out;
    for (pos_ = 0; pos_ < text_.size();) {
      if (skip_comment_or_string()) continue;
      if (!word_starts_here()) {
        ++pos_;
        continue;
      }
      const size_t start = pos_;
      const std::string word = read_identifier();
      if (word != "call" && word != "invoke") continue;
      if (start > 0 && text_[start - 1] == '.') continue;  // a method of something else
      if (auto call = read_call(start)) out.push_back(std::move(*call));
    }
    return out;
  }

 private:
  static bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

  bool word_starts_here() const {
    return identifier_char(text_[pos_]) && (pos_ == 0 || !identifier_char(text_[pos_ - 1]));
  }

  std::string read_identifier() {
    const size_t start = pos_;
    while (pos_ < text_.size() && identifier_char(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  void skip_space() {
    while (pos_ < text_.size()) {
      if (std::isspace(static_cast<unsigned char>(text_[pos_]))) {
        ++pos_;
      } else if (!skip_comment()) {
        return;
      }
    }
  }

  bool skip_comment() {
    if (text_.compare(pos_, 2, "//") == 0) {
      pos_ = std::min(text_.find('\n', pos_), text_.size());
      return true;
    }
    if (text_.compare(pos_, 2, "/*") == 0) {
      const size_t end = text_.find("*/", pos_ + 2);
      pos_ = end == std::string::npos ? text_.size() : end + 2;
      return true;
    }
    return false;
  }

  // A string literal's text, the position past its closing quote.
  std::string read_string() {
    const char quote = text_[pos_++];
    std::string value;
    while (pos_ < text_.size() && text_[pos_] != quote) {
      if (text_[pos_] == '\\') ++pos_;
      if (pos_ < text_.size()) value += text_[pos_++];
    }
    ++pos_;
    return value;
  }

  static bool quote(char c) { return c == '\'' || c == '"' || c == '`'; }

  bool skip_comment_or_string() {
    if (skip_comment()) return true;
    if (!quote(text_[pos_])) return false;
    read_string();
    return true;
  }

  // Passes over a bracketed stretch that starts at pos_ (its strings and comments included).
  void skip_balanced(char open, char close) {
    int depth = 0;
    while (pos_ < text_.size()) {
      if (skip_comment_or_string()) continue;
      const char c = text_[pos_];
      // The arrow of a function type inside type arguments closes nothing.
      const bool arrow = c == '>' && pos_ > 0 && text_[pos_ - 1] == '=';
      ++pos_;
      if (c == open) ++depth;
      if (c == close && !arrow && --depth == 0) return;
    }
  }

  std::string line_of(size_t at) const {
    return file_ + ":" + std::to_string(1 + std::count(text_.begin(), text_.begin() + at, '\n'));
  }

  std::optional<FrontEndCall> read_call(size_t start) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '<') skip_balanced('<', '>');
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != '(') return std::nullopt;
    ++pos_;
    skip_space();
    // A name held in a variable: the function's own definition or a wrapper that passes a call on.
    if (pos_ >= text_.size() || !quote(text_[pos_])) return std::nullopt;
    FrontEndCall call{line_of(start), read_string(), {}, {}};
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ')') return call;
    if (pos_ >= text_.size() || text_[pos_] != ',') {
      call.unreadable = "its name is not one plain text";
      return call;
    }
    ++pos_;
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != '{') {
      call.unreadable = "its arguments are not written as an object";
      return call;
    }
    read_members(call);
    return call;
  }

  // The members of the object literal at pos_: `key`, `key: value` or `'key': value`.
  void read_members(FrontEndCall& call) {
    ++pos_;
    while (pos_ < text_.size()) {
      skip_space();
      if (text_[pos_] == '}') {
        ++pos_;
        return;
      }
      if (text_.compare(pos_, 3, "...") == 0) {
        call.unreadable = "its arguments spread another object";
        return;
      }
      call.keys.push_back(quote(text_[pos_]) ? read_string() : read_identifier());
      skip_value();
    }
  }

  // Passes over the rest of a member, up to past its comma or to the object's closing brace.
  void skip_value() {
    while (pos_ < text_.size()) {
      if (skip_comment_or_string()) continue;
      const char c = text_[pos_];
      if (c == ',') {
        ++pos_;
        return;
      }
      if (c == '}') return;
      if (c == '{') {
        skip_balanced('{', '}');
      } else if (c == '(') {
        skip_balanced('(', ')');
      } else if (c == '[') {
        skip_balanced('[', ']');
      } else {
        ++pos_;
      }
    }
  }

  std::string text_;
  std::string file_;
  size_t pos_ = 0;
};

// Every command call in the front end's sources (tests aside).
std::vector<FrontEndCall> front_end_command_calls() {
  const fs::path root = fs::path(VELVIO_SOURCE_DIR) / "frontend" / "src";
  std::vector<FrontEndCall> calls;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::path& path = entry.path();
    const std::string name = path.filename().string();
    const bool source = path.extension() == ".ts" || path.extension() == ".svelte";
    const bool test = name.ends_with(".test.ts") || path.parent_path() == root / "test";
    if (!entry.is_regular_file() || !source || test) continue;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    for (auto& call : CallScanner(text.str(), fs::relative(path, root).string()).calls()) {
      // The shell's framework operations ("group:operation") share the route, not the registry.
      if (call.command.find(':') == std::string::npos) calls.push_back(std::move(call));
    }
  }
  return calls;
}

commands::CommandRegistry registry_of_every_command() {
  commands::CommandRegistry registry;
  commands::register_all_commands(registry);
  return registry;
}

}  // namespace

TEST(CommandNames, EveryCommandDeclaresTheArgumentKeysItsHandlerReads) {
  const auto registry = registry_of_every_command();
  std::vector<std::string> undeclared;
  for (const auto& name : registry.names()) {
    if (!registry.find(name)->arg_keys) undeclared.push_back(name);
  }
  EXPECT_THAT(undeclared, IsEmpty());
}

// A command or argument renamed on one side alone would fail only when a person reaches it, or,
// for an optional argument, never: the back end would go on without it.
TEST(CommandNames, TheFrontEndCallsOnlyRegisteredCommandsWithTheKeysTheyRead) {
  const auto calls = front_end_command_calls();
  ASSERT_FALSE(calls.empty()) << "no command call found in the front end";
  const auto registry = registry_of_every_command();
  std::vector<std::string> mismatches;
  for (const auto& call : calls) {
    const commands::CommandEntry* entry = registry.find(call.command);
    if (!entry) {
      mismatches.push_back(call.where + ": `" + call.command + "` is not a registered command");
    } else if (!call.unreadable.empty()) {
      mismatches.push_back(call.where + ": `" + call.command + "` cannot be checked: " + call.unreadable);
    } else if (entry->arg_keys) {
      for (const auto& key : call.keys) {
        if (!entry->arg_keys->contains(key)) {
          mismatches.push_back(call.where + ": `" + call.command + "` reads no argument `" + key + "`");
        }
      }
    }
  }
  EXPECT_THAT(mismatches, IsEmpty());
}

// The declaration is held to the handler: a key it reads without declaring fails the call.
TEST(CommandNames, AHandlerReadingAKeyItDidNotDeclareFailsTheCall) {
  AppState state;
  commands::CommandRegistry registry;
  registry.add("take_name", [](commands::Invocation& inv) -> Json { return inv.arg<std::string>("name"); })
      .args({"name"});
  registry.add("take_title", [](commands::Invocation& inv) -> Json { return inv.arg<std::string>("title"); })
      .args({"name"});
  const Json payload = {{"name", "a"}, {"title", "b"}};

  const auto declared = registry.invoke("take_name", payload, state);
  EXPECT_TRUE(declared.ok) << declared.error;
  EXPECT_EQ(declared.value, "a");

  const auto undeclared = registry.invoke("take_title", payload, state);
  EXPECT_FALSE(undeclared.ok);
  EXPECT_THAT(undeclared.error, HasSubstr("`title`"));
}
