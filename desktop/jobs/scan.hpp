#pragma once
// The input scan: files and folders the user adds become rows of the frame
// list. Folders are read recursively, every accepted file is probed (headers
// and metadata only), and refused or unreadable files become error rows.
// Paths are POSIX paths: "/" separates, "\" is an ordinary name character.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/frame.hpp"
#include "core/support/function_ref.hpp"

namespace lumivane::jobs {

inline constexpr const char* kUnsupportedFileType = "unsupported file type";
inline constexpr const char* kFormatNotSupportedAsInput = "image format is not supported as input";
inline constexpr const char* kNameNotUtf8 = "file name is not valid UTF-8";
inline constexpr const char* kFileNameTooLong = "file name too long";

/// A readable file: the display text of its path, its probe and its
/// modification time (whole seconds since 1970; 0 when unknown or earlier).
struct ScanOk {
  std::string path;
  core::ImageProbe probe;
  std::uint64_t mtime = 0;
};

/// A file that was refused by its extension or its name (not UTF-8), or
/// whose probe failed.
struct ScanError {
  std::string path;
  std::string message;
};

using ScanEntry = std::variant<ScanOk, ScanError>;

/// Called with (files probed so far, files to probe).
using ScanProgressFn = FunctionRef<void(std::uint64_t done, std::uint64_t total)>;

/// The whole scan of `paths` (files and folders, in the order given): "ok"
/// rows by capture time and path, then the refusals by path, then the probe
/// failures by path. Reports (0, total) once the folders are walked, then
/// after every 16th probe and after the last. Never fails (std::bad_alloc
/// aside); runs on the calling thread.
std::vector<ScanEntry> scan_inputs(std::span<const std::string> paths, ScanProgressFn progress);

/// Path order: component by component (root, ".", "..", then names by their
/// bytes), so "a" comes before "a b" and "IMG_10" before "IMG_9"; repeated
/// "/" and inner "." are ignored. Negative, zero or positive. Never fails.
int compare_paths(std::string_view a, std::string_view b) noexcept;

/// What the extension test makes of a file.
enum class InputClass {
  Candidate,  ///< a still-image or camera raw extension: probed when its path is UTF-8
  Refused,    ///< an image format we do not read: always an error row
  Other,      ///< anything else: an error row when given directly, else skipped
};

/// The class of the file named by `path`, from its extension (ASCII case
/// ignored). Never fails; any thread.
InputClass classify_extension(std::string_view path) noexcept;

/// The path as shown to the user: bytes that are not UTF-8 become U+FFFD.
/// Throws std::bad_alloc only; any thread.
std::string path_display_text(std::string_view path);

/// Stable sort on (capture time, path): probes without a capture time first,
/// capture times by their bytes, equal times by path order. Never fails.
void sort_probes(std::vector<core::ImageProbe>& probes);

}  // namespace lumivane::jobs
