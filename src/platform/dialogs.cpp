/*
 * Turns the page's dialog options into typed ones and answers dialogs from a script file instead
 * of a window. from_environment picks the script, and each open() reads it afresh and takes the
 * first answer line not yet used. The object remembers just the number of lines taken, so lines
 * may be appended while it runs, but changing earlier ones shifts the count.
 */
#include "platform/dialogs.h"

#include <cstdlib>
#include <sstream>

#include "core/log.h"
#include "core/log_targets.h"
#include "platform/file_io.h"

namespace velvio::platform {
namespace {
}

DialogOptions DialogOptions::from_json(const Json& options) {
  DialogOptions out;
  if (!options.is_object()) return out;
  // Keys that are missing or of the wrong type count as not given, so odd options from the page do
  // not throw.
  auto flag = [&](const char* key) { return options.contains(key) && options[key].is_boolean() && options[key].get<bool>(); };
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (options.contains(key) && options[key].is_string()) return options[key].get<std::string>();
    return std::nullopt;
  };
  out.directory = flag("directory");
  out.multiple = flag("multiple");
  out.title = text("title");
  out.default_path = text("defaultPath");
  if (options.contains("filters") && options["filters"].is_array()) {
    for (const auto& f : options["filters"]) {
      if (!f.is_object()) continue;
      DialogFilter filter;
      if (f.contains("name") && f["name"].is_string()) filter.name = f["name"].get<std::string>();
      if (f.contains("extensions") && f["extensions"].is_array()) {
        for (const auto& ext : f["extensions"]) {
          if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
        }
      }
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

std::shared_ptr<ScriptedDialogs> ScriptedDialogs::from_environment() {
  const char* file = std::getenv(kDialogAnswersVariable);
  if (file && *file) return std::make_shared<ScriptedDialogs>(std::filesystem::path(file));
  return std::make_shared<ScriptedDialogs>(std::nullopt);
}

Json ScriptedDialogs::open(const DialogOptions& options) {
  // Held for the whole call, so that two dialogs at once take different lines.
  std::lock_guard lock(mutex_);
  if (!answers_) {
    log::warn(log::target::kDialog, "No window: dialog \"{}\" answered as cancelled", options.title.value_or(""));
    return nullptr;
  }
  std::istringstream in(read_text_file(*answers_).value_or(""));
  std::string line;
  size_t index = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    // With used_ at 2, the answers with index 0 and 1 are skipped and the third is taken.
    if (index++ < used_) continue;
    // Counted before parsing, so a malformed line is used up too and does not block the answers
    // after it.
    ++used_;
    // The false turns off exceptions; bad JSON comes back as a discarded value.
    Json answer = Json::parse(line, nullptr, false);
    if (answer.is_discarded() || !(answer.is_null() || answer.is_string() || answer.is_array())) {
      log::warn(log::target::kDialog, "Scripted dialog answer is not a path, a list or null: {}", line);
      return nullptr;
    }
    log::debug(log::target::kDialog, "Dialog \"{}\" answered from script", options.title.value_or(""));
    return answer;
  }
  log::warn(log::target::kDialog, "Scripted dialog answers used up: dialog \"{}\" cancelled", options.title.value_or(""));
  return nullptr;
}

}  // namespace velvio::platform
