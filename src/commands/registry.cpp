// The command registry; see registry.h.
#include "commands/registry.h"

#include <unordered_set>

#include <fmt/format.h>

namespace velvio::commands {

// Keeps the commands by name and runs them, turning a returned value or a thrown exception into a
// Reply. invoke looks up the entry, wraps the payload and the declared keys in an Invocation and
// calls the handler, whose argument reads come back through this lookup. An absent key, or a
// payload that is not an object, yields null here, and arg decides whether that is an error.
const Json* Invocation::find(const char* key) const {
  if (declared_ && !declared_->contains(std::string_view(key))) {
    throw std::logic_error(fmt::format("command `{}` reads the argument `{}`, which it does not declare", command_, key));
  }
  if (!payload_.is_object()) return nullptr;
  auto it = payload_.find(key);
  return it == payload_.end() ? nullptr : &*it;
}

std::vector<int64_t> Invocation::distinct_ids(const char* key) {
  std::vector<int64_t> ids = arg<std::vector<int64_t>>(key);
  std::unordered_set<int64_t> seen;
  seen.reserve(ids.size());
  // insert reports false for an id already seen, so [7, 3, 7] becomes [7, 3].
  std::erase_if(ids, [&](int64_t id) { return !seen.insert(id).second; });
  return ids;
}

CommandEntry& CommandRegistry::add(const std::string& name, Handler handler, bool async) {
  // Registering a name again replaces its entry, declared keys included. The returned reference
  // stays valid as more commands are added, because map nodes do not move.
  return commands_[name] = CommandEntry{std::move(handler), async, false, nullptr};
}

CommandEntry& CommandRegistry::add_long(const std::string& name, Handler handler, Resources resources) {
  return commands_[name] = CommandEntry{std::move(handler), false, true, std::move(resources)};
}

CommandEntry& CommandRegistry::add_ordered(const std::string& name, Handler handler, Resources resources) {
  return commands_[name] = CommandEntry{std::move(handler), false, false, std::move(resources)};
}

const CommandEntry* CommandRegistry::find(const std::string& name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : commands_) out.push_back(name);
  return out;
}

Reply CommandRegistry::invoke(const std::string& name, const Json& payload, AppState& state) const {
  const CommandEntry* entry = find(name);
  if (!entry) return Reply{false, nullptr, fmt::format("Command {} not found", name)};
  // The Invocation points into the registry's entry, so that entry must not be replaced while its
  // handler runs.
  Invocation inv(name, payload, state, entry->arg_keys ? &*entry->arg_keys : nullptr);
  try {
    return Reply{true, entry->handler(inv), {}};
  } catch (const CommandError& e) {
    return Reply{false, nullptr, e.message()};
  } catch (const std::exception& e) {
    return Reply{false, nullptr, e.what()};
  } catch (...) {
    // Reached when something not derived from std::exception is thrown, which carries no text to
    // pass on.
    return Reply{false, nullptr, fmt::format("Command {} failed", name)};
  }
}

Resources media_resource(const char* key) {
  // The lambda keeps the pointer, not a copy, so key must outlive it, as a string literal does.
  // With mediaId 7 it yields "media:7"; a missing key throws instead of naming no resource.
  return [key](const Json& payload) {
    return std::vector<std::string>{"media:" + std::to_string(ArgReader<int64_t>::read(payload.at(key)))};
  };
}

Resources fixed_resource(std::string name) {
  return [name = std::move(name)](const Json&) { return std::vector<std::string>{name}; };
}

}  // namespace velvio::commands
