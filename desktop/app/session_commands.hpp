#pragma once
// The autosaved session, project files and the About box's web pages. The
// documents are the page's: these bodies store and return their text
// without looking inside.

#include <cstdint>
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

/// The largest file read_text_file reads: far more than any project.
inline constexpr std::uint64_t kMaxTextFileBytes = std::uint64_t{64} << 20;
/// A file larger than kMaxTextFileBytes.
inline constexpr std::string_view kTextFileTooLargeText =
    "the file is larger than 64 MiB, too large for a project";

/// $XDG_DATA_HOME (when absolute), else $HOME/.local/share, joined with the
/// application identifier; "unknown path" when neither is set. Looked up
/// anew on every call. Creates nothing; any thread.
Result<std::filesystem::path, std::string> session_folder(const platform::EnvLookup& env);

/// The whole regular file at `path` as text, without a leading UTF-8
/// byte-order mark. Refuses a path with a NUL byte, anything but a regular
/// file (never waiting for a pipe's writer: "not a regular file: {path}",
/// a folder with EISDIR's text) and a file larger than kMaxTextFileBytes;
/// the system's text on other failures, kNotUtf8Text for bytes that are not
/// UTF-8. Blocking; any thread.
Result<std::string, std::string> read_text_file(const std::filesystem::path& path);

/// Removes what saves of a killed program left in the session folder
/// (platform::sweep_output_leftovers). Start-up; never fails.
void sweep_session_leftovers() noexcept;

/// Adds save_session, load_session, clear_session, read_project,
/// write_project and open_external. Throws std::bad_alloc only.
void add_session_commands(BodyTable& table);

}  // namespace lumivane::app
