#pragma once
// Native file and folder pickers. The window uses GTK dialogs; without a window a scripted
// responder answers them, so tests and headless runs never block on a dialog.
//
// Scripted answers: VELVIO_DIALOG_ANSWERS names a text file with one JSON value per line, taken
// in order, one line per dialog: a text (the chosen path), an array of texts (several paths) or
// null (the user cancelled). Blank lines and lines starting with "#" are passed over. When the
// variable is unset or the lines are used up, the dialog counts as cancelled.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace velvio::platform {

inline constexpr const char* kDialogAnswersVariable = "VELVIO_DIALOG_ANSWERS";

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogOptions {
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<DialogFilter> filters;

  // From the page's options object ({directory, multiple, title, defaultPath, filters}).
  static DialogOptions from_json(const Json& options);
};

class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  // The chosen path, a list of paths when `multiple` is set, or null when cancelled.
  virtual Json open(const DialogOptions& options) = 0;
};

class ScriptedDialogs : public DialogProvider {
 public:
  explicit ScriptedDialogs(std::optional<std::filesystem::path> answers) : answers_(std::move(answers)) {}
  static std::shared_ptr<ScriptedDialogs> from_environment();
  Json open(const DialogOptions& options) override;

 private:
  std::optional<std::filesystem::path> answers_;
  std::mutex mutex_;
  size_t used_ = 0;
};

}  // namespace velvio::platform
