#pragma once
// The command registry: every command the front end can invoke, by exact name, with its handler.
// A handler reads its arguments from the JSON payload by camelCase key, in its declared order,
// through Invocation::arg; the first argument that cannot be read rejects the call with
// "invalid args `{key}` for command `{name}`: {reason}" before the handler does any work.
// Each command declares at its registration the keys its handler reads (`.args({...})`), so that
// the keys the front end sends can be held to them; reading a key it did not declare is a fault of
// the handler and fails the call.
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/json.h"
#include "services/app_state.h"

namespace velvio::commands {

// A handler's failure: the text reaches the front end unchanged.
class CommandError : public std::runtime_error {
 public:
  explicit CommandError(const std::string& message) : std::runtime_error(message), message_(message) {}
  // The whole text; what() ends at a NUL byte that a quoted argument may carry.
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The argument keys a command's handler reads.
using ArgKeys = std::set<std::string, std::less<>>;

class Invocation {
 public:
  // `declared`: the keys the handler may read; null reads any key.
  Invocation(std::string command, const Json& payload, AppState& state, const ArgKeys* declared = nullptr)
      : command_(std::move(command)), payload_(payload), state_(state), declared_(declared) {}

  // Reads one argument by key. Optional kinds treat an absent key and null alike.
  template <typename T>
  T arg(const char* key) {
    const Json* value = find(key);
    try {
      if constexpr (IsOptional<T>::value) {
        if (!value || value->is_null()) return std::nullopt;
        return ArgReader<typename T::value_type>::read(*value);
      } else {
        if (!value) throw ArgReason("command " + command_ + " missing required key " + key);
        return ArgReader<T>::read(*value);
      }
    } catch (const ArgReason& reason) {
      throw CommandError("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason.what());
    }
  }

  // Reads a list of ids with each id kept once, where it first appears: a command acts once per
  // distinct id, however often the list repeats one (each copy would otherwise queue its own
  // change for the sync server).
  std::vector<int64_t> distinct_ids(const char* key);

  const std::string& command() const { return command_; }
  AppState& state() const { return state_; }
  db::Database& db() const { return *state_.db; }
  void emit(Event event, const Json& payload) const { state_.emit(event, payload); }
  void emit(const std::string& event, const Json& payload) const { state_.emit(event, payload); }

 private:
  const Json* find(const char* key) const;
  std::string command_;
  const Json& payload_;
  AppState& state_;
  const ArgKeys* declared_;
};

using Handler = std::function<Json(Invocation&)>;

// The things a command works on, named from its arguments ("media:7", "trash"). Commands that name
// one thing in common run in the order they arrived.
using Resources = std::function<std::vector<std::string>(const Json& payload)>;

struct CommandEntry {
  Handler handler;
  bool async = false;         // runs on the worker pool instead of the event-loop executor
  bool long_running = false;  // runs on the worker pool, after the earlier commands on its resources
  Resources resources;        // none: the command is ordered with nothing
  std::optional<ArgKeys> arg_keys;  // the keys its handler reads; none declared: not checked

  // Declares the argument keys the handler reads (an empty list for none).
  void args(std::initializer_list<const char*> keys) { arg_keys.emplace(keys.begin(), keys.end()); }
};

// The outcome of one invocation: a value, or one error text.
struct Reply {
  bool ok = true;
  Json value;
  std::string error;
};

class CommandRegistry {
 public:
  // Each returns the new entry, whose argument keys are declared with `.args({...})`.
  CommandEntry& add(const std::string& name, Handler handler, bool async = false);
  // A command that can run for long (a scan, a transcode, a print): off the event loop, so other
  // commands answer meanwhile, in arrival order with the commands that share one of its resources.
  CommandEntry& add_long(const std::string& name, Handler handler, Resources resources);
  // A quick command on things a long command may be working on: it runs on the event loop, or,
  // while an earlier command on one of its resources has not ended, after that one.
  CommandEntry& add_ordered(const std::string& name, Handler handler, Resources resources);
  const CommandEntry* find(const std::string& name) const;  // exact, case-sensitive
  std::vector<std::string> names() const;

  // Runs the handler on the calling thread. An unknown name is rejected with "Command {} not found".
  Reply invoke(const std::string& name, const Json& payload, AppState& state) const;

 private:
  std::map<std::string, CommandEntry> commands_;
};

// Resources named from arguments: "media:<id>" from the integer argument `key`, and one fixed name
// for a whole family ("trash", "sources").
Resources media_resource(const char* key);
Resources fixed_resource(std::string name);

}  // namespace velvio::commands
