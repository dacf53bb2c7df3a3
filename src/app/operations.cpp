/*
 * Keeps a table of named operations and runs them for the page, turning refusals and exceptions
 * into failed replies. Plug-ins fill the table through add, and their handlers capture the host by
 * reference, so the host must outlive the table. Work that has to wait for the reply is queued on
 * the OperationCall and handed back to the caller, which runs it.
 */
#include "app/operations.h"

#include <gio/gio.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_targets.h"

namespace velvio::app {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The scheme of an address ("https" of "https://..."), empty when the text has none.
std::string scheme_of(std::string_view target) {
  size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (size_t i = 0; i < colon; ++i) {
    char c = target[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  return lower(target.substr(0, colon));
}

}  // namespace

void FrameworkOperations::add(const std::string& name, OperationHandler handler) {
  // Adding a name again replaces its earlier handler.
  handlers_[name] = std::move(handler);
}

OperationReply FrameworkOperations::call(const std::string& name, const Json& args, const Caller& caller) const {
  // Checked before the lookup, so a caller without permission gets the same refusal whether or not
  // the operation is installed.
  if (auto refused = permissions_.refusal(name, caller)) {
    log::warn(log::target::kApp, "Refused framework operation: {}", *refused);
    return {commands::Reply{false, nullptr, *refused}, {}};
  }
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return {commands::Reply{false, nullptr, fmt::format("{} is not available", name)}, {}};
  // The arguments are held by reference and the queued actions run after this call has returned,
  // so an action must copy whatever it needs from them.
  OperationCall call{args, {}};
  try {
    Json value = it->second(call);
    // Queued actions leave only with a successful reply. If a handler queues an exit and then
    // throws, the exit is dropped.
    return {commands::Reply{true, std::move(value), {}}, std::move(call.after_reply)};
  } catch (const std::exception& e) {
    return {commands::Reply{false, nullptr, e.what()}, {}};
  }
}

std::string shell_open_uri(std::string_view target) {
  if (!target.empty() && target.front() == '/') {
    // The C string passed on below would end at the NUL, so a path "/a", NUL, "b" would open "/a"
    // instead of what was asked for.
    if (target.find('\0') != std::string_view::npos) throw commands::CommandError("Not allowed to open path with a NUL character");
    GError* error = nullptr;
    // Returns a newly allocated string that is released with g_free once copied, or null with
    // error set, which is freed after its message has been copied.
    gchar* uri = g_filename_to_uri(std::string(target).c_str(), nullptr, &error);
    if (!uri) {
      std::string message = error ? error->message : "invalid path";
      if (error) g_error_free(error);
      throw commands::CommandError(fmt::format("Failed to open {}: {}", target, message));
    }
    std::string out(uri);
    g_free(uri);
    return out;
  }
  static constexpr std::string_view kSchemes[] = {"http", "https", "mailto", "tel"};
  std::string scheme = scheme_of(target);
  if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) {
    throw commands::CommandError(fmt::format("Not allowed to open {}", target));
  }
  return std::string(target);
}

void install_core_operations(FrameworkOperations& ops, PluginHost& host) {
  ops.add("app:name", [&host](OperationCall&) -> Json { return host.config().product_name; });
  ops.add("app:version", [&host](OperationCall&) -> Json { return host.config().version; });
  ops.add("app:identifier", [&host](OperationCall&) -> Json { return host.config().identifier; });
}

Plugin shell_plugin() {
  return {"shell", [](FrameworkOperations& ops, PluginHost&) {
            ops.add("shell:open", [](OperationCall& call) -> Json {
              const Json& args = call.args;
              if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
                throw commands::CommandError("shell open needs a path");
              }
              // A null "with" counts as absent, so only a call that really names a program is
              // refused.
              if (args.contains("with") && !args["with"].is_null()) {
                throw commands::CommandError("Not allowed to open with a named program");
              }
              std::string uri = shell_open_uri(args["path"].get<std::string>());
              GError* error = nullptr;
              // Success means that the launch was accepted; the operation then answers null and
              // does not wait for the opened program to end.
              if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
                std::string message = error ? error->message : "no handler";
                if (error) g_error_free(error);
                throw commands::CommandError(fmt::format("Failed to open {}: {}", uri, message));
              }
              return nullptr;
            });
          }};
}

// The file-system operations are granted but their scope admits no path, and the page reads
// local files only through the asset route and commands: none is provided.
Plugin fs_plugin() {
  // Nothing is added to the table, so even a permitted file-system call ends in the "is not
  // available" reply.
  return {"fs", [](FrameworkOperations&, PluginHost&) {}};
}

Plugin dialog_plugin() {
  return {"dialog", [](FrameworkOperations& ops, PluginHost& host) {
            ops.add("dialog:open",
                    [&host](OperationCall& call) -> Json { return host.dialogs().open(platform::DialogOptions::from_json(call.args)); });
          }};
}

Plugin process_plugin() {
  return {"process", [](FrameworkOperations& ops, PluginHost& host) {
            // Both act once the reply has reached the page.
            ops.add("process:exit", [&host](OperationCall& call) -> Json {
              int code = 0;
              // Anything but a JSON integer leaves the code at 0: 3 exits with 3, while 2.5, "3"
              // or a missing code exits with 0.
              if (call.args.is_object() && call.args.contains("code") && call.args["code"].is_number_integer()) {
                code = call.args["code"].get<int>();
              }
              // The code is captured by value because this local is gone by the time the action
              // runs.
              call.then([&host, code] { host.request_exit(code); });
              return nullptr;
            });
            ops.add("process:restart", [&host](OperationCall& call) -> Json {
              call.then([&host] { host.request_restart(); });
              return nullptr;
            });
          }};
}

}  // namespace velvio::app
