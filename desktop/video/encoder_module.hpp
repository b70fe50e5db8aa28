#pragma once
// Finding and loading the video module, the shared library that holds the
// FFmpeg code (encoder.hpp). It is looked for only by absolute paths derived
// from the running program's own file, never in the current folder or along
// a search path the environment controls: beside the program (the build
// tree) and in ../lib/lumivane (the installed layout).

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/result.hpp"
#include "desktop/video/encoder.hpp"

namespace lumivane::video {

/// Every failure to load the module starts with this text.
inline constexpr std::string_view kVideoUnavailable = "Video encoding is not available: ";

/// The module's file name, as the build makes it.
std::string_view video_module_name() noexcept;

/// Where the program at `program` (an absolute path) looks for the module,
/// in order: its own folder, then ../lib/lumivane beside that folder.
std::vector<std::filesystem::path> video_module_paths(const std::filesystem::path& program);

namespace detail {
struct LibraryCloser {
  void operator()(void* handle) const noexcept;
};
}  // namespace detail

/// A loaded module: the library handle and the module's encoders. Dropping
/// it closes the handle, but the library stays mapped until the process
/// ends, so that whatever it made stays valid.
class VideoModule {
 public:
  const VideoEncoders& encoders() const noexcept { return *encoders_; }
  const std::filesystem::path& file() const noexcept { return file_; }

 private:
  VideoModule(std::unique_ptr<void, detail::LibraryCloser> library, const VideoEncoders* encoders,
              std::filesystem::path file) noexcept
      : library_(std::move(library)), encoders_(encoders), file_(std::move(file)) {}
  friend Result<VideoModule, std::string> load_video_module(const std::filesystem::path&);

  std::unique_ptr<void, detail::LibraryCloser> library_;
  const VideoEncoders* encoders_ = nullptr;
  std::filesystem::path file_;
};

/// Loads the module at `file`, with every symbol bound now and none of its
/// own made visible to other libraries. Fails with kVideoUnavailable and
/// "{file} is not an absolute path", "no video module at {file}", the
/// system loader's text, or "{file} has no lumivane_video_encoders_v1". Any
/// thread.
Result<VideoModule, std::string> load_video_module(const std::filesystem::path& file);

/// Loads the first of `files` that exists. With none fails with
/// kVideoUnavailable and "no video module at {file} or {file}…", else as
/// load_video_module. Any thread.
Result<VideoModule, std::string> load_first_video_module(
    std::span<const std::filesystem::path> files);

/// The process's encoders: the module found for the running program, loaded
/// by the first call that succeeds and kept until exit. A failed call
/// (texts of load_first_video_module) tries again the next time. Any thread.
Result<const VideoEncoders*, std::string> video_encoders();

}  // namespace lumivane::video
