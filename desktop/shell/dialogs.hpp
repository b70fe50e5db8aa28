#pragma once
// The page's open and save dialogs, apart from the toolkit: the options as
// the page sends them, the answers as it expects them, and the interface
// behind which the real dialogs (or a test's queued answers) sit.

#include <array>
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
  /// Where the dialog opens when `default_path` names no folder (the
  /// router's choice); empty leaves it to the toolkit.
  std::string folder;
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

/// What a save dialog saves, told by the extension of the page's default
/// name: each kind opens where the last file of that kind went.
enum class SaveKind : std::size_t { image, video, project };
inline constexpr std::size_t kSaveKinds = 3;

/// "mp4" and "avi" are videos, "lmv" and "lumivane" projects, anything else
/// an image; the extension in any letter case. Never fails; any thread.
SaveKind save_kind(std::string_view default_path) noexcept;

/// The folder a save dialog opens in: the one the last file of its kind was
/// saved to in this run, else the folder of the first light frame, else the
/// first of the fallbacks (the user's Pictures folder, then home) that is
/// there; never the working directory, and only folders that exist now.
/// Main thread.
class SaveFolders {
 public:
  explicit SaveFolders(std::vector<std::string> fallbacks) : fallbacks_(std::move(fallbacks)) {}

  /// A file of `kind` was saved at `path` (absolute).
  void saved(SaveKind kind, std::string_view path);
  /// The light list starts with `path` (absolute) now.
  void first_light(std::string_view path);
  /// Empty when none of the candidates is a folder now. Throws
  /// std::bad_alloc only.
  std::string folder_for(SaveKind kind) const;

 private:
  std::array<std::string, kSaveKinds> last_;
  std::string light_folder_;
  std::vector<std::string> fallbacks_;
};

/// The first path of a project document's "lights" list as the page's
/// autosave writes it, read without taking in the rest of the text (which can
/// hold megabytes of strokes); none for an unreadable text or an empty list.
/// Throws std::bad_alloc only; any thread.
std::optional<std::string> first_light_of_document(std::string_view json_text);

/// Dialogs that answer from queued answers instead of asking anyone (the
/// end-to-end tests); with nothing queued a dialog counts as cancelled.
/// Main thread.
class ScriptedDialogs final : public FileDialogs {
 public:
  void queue_open(std::optional<std::vector<std::string>> answer);
  void queue_save(std::optional<SaveChoice> answer);

  void open(OpenDialogRequest request, OpenDone done) override;
  void save(SaveDialogRequest request, SaveDone done) override;

  /// Every save request, in order, as the dialog was asked.
  const std::vector<SaveDialogRequest>& save_requests() const { return save_requests_; }

 private:
  std::vector<SaveDialogRequest> save_requests_;
  std::deque<std::optional<std::vector<std::string>>> opens_;
  std::deque<std::optional<SaveChoice>> saves_;
};

}  // namespace lumivane::shell
