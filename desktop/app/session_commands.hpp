#pragma once
// The autosaved session, project files and the About box's web pages. The
// documents are the page's: these bodies store and return their text
// without looking inside.

#include <filesystem>
#include <string>

#include "core/support/result.hpp"
#include "desktop/app/dispatcher.hpp"
#include "desktop/platform/temp_files.hpp"

namespace lumivane::app {

/// "unknown path": no folder for the session can be found.
inline constexpr std::string_view kUnknownPathText = "unknown path";
/// "url is not allowed".
inline constexpr std::string_view kUrlNotAllowedText = "url is not allowed";
/// A file whose bytes are not text.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

/// $XDG_DATA_HOME (when absolute), else $HOME/.local/share, joined with the
/// application identifier; "unknown path" when neither is set. Looked up
/// anew on every call. Creates nothing; any thread.
Result<std::filesystem::path, std::string> session_folder(const platform::EnvLookup& env);

/// The whole file at `path` as text: the system's text on failure,
/// kNotUtf8Text for bytes that are not UTF-8. Blocking; any thread.
Result<std::string, std::string> read_text_file(const std::filesystem::path& path);

/// Adds save_session, load_session, clear_session, read_project,
/// write_project and open_external. Throws std::bad_alloc only.
void add_session_commands(BodyTable& table);

}  // namespace lumivane::app
