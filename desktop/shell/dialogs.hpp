#pragma once
// The page's open and save dialogs, apart from the toolkit: the options as
// the page sends them, the answers as it expects them, and the interface
// behind which the real dialogs (or a test's queued answers) sit.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/result.hpp"
#include "desktop/app/json_read.hpp"

namespace lumivane::shell {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  ///< without the dot, as the page wrote them

  bool operator==(const DialogFilter&) const = default;
};

struct OpenDialogRequest {
  bool multiple = false;
  std::vector<DialogFilter> filters;
};

struct SaveDialogRequest {
  std::string default_path;  ///< a file name, or a path whose folder opens first
  std::vector<DialogFilter> filters;
};

/// What the user picked in a save dialog, and which filter was active then.
struct SaveChoice {
  std::string path;
  std::optional<std::size_t> filter;
};

using OpenDone = std::function<void(std::optional<std::vector<std::string>> paths)>;
using SaveDone = std::function<void(std::optional<SaveChoice> choice)>;

/// The two file dialogs. Each call answers `done` exactly once, on the main
/// thread; nothing (an empty optional) means cancelled.
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  virtual void open(OpenDialogRequest request, OpenDone done) = 0;
  virtual void save(SaveDialogRequest request, SaveDone done) = 0;
};

/// The command names of the two dialogs.
inline constexpr std::string_view kOpenCommand = "plugin:dialog|open";
inline constexpr std::string_view kSaveCommand = "plugin:dialog|save";

/// The `options` of an open call: `multiple` (default false) and `filters`.
/// A malformed value rejects with the argument text that names `options`.
/// Throws std::bad_alloc only; any thread.
Result<OpenDialogRequest, std::string> read_open_options(const app::Json& args);
/// The `options` of a save call: `defaultPath` (default none) and `filters`.
Result<SaveDialogRequest, std::string> read_save_options(const app::Json& args);

/// A glob that matches the extension in any letter case: "cr2" gives
/// "*.[cC][rR]2"; "*" matches every file. Throws std::bad_alloc only; any thread.
std::string case_insensitive_pattern(std::string_view extension);

/// The chosen path, with "." and the active filter's first extension added
/// when its file name has no extension of its own. Throws std::bad_alloc
/// only; any thread.
std::string with_default_extension(const SaveChoice& choice,
                                   const std::vector<DialogFilter>& filters);

/// The answer of an open call: null, one path, or with `multiple` a list.
/// Throws std::bad_alloc only; any thread.
std::string open_answer_json(const std::optional<std::vector<std::string>>& paths, bool multiple);
/// The answer of a save call: null or the path.
std::string save_answer_json(const std::optional<std::string>& path);

/// Dialogs that answer from queued answers instead of asking anyone (the
/// end-to-end tests); with nothing queued a dialog counts as cancelled.
/// Main thread.
class ScriptedDialogs final : public FileDialogs {
 public:
  void queue_open(std::optional<std::vector<std::string>> answer);
  void queue_save(std::optional<SaveChoice> answer);

  void open(OpenDialogRequest request, OpenDone done) override;
  void save(SaveDialogRequest request, SaveDone done) override;

 private:
  std::deque<std::optional<std::vector<std::string>>> opens_;
  std::deque<std::optional<SaveChoice>> saves_;
};

}  // namespace lumivane::shell
