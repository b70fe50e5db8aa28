/*
 * Finds the video module on disk, loads it and keeps one copy for the whole process.
 * video_encoders derives the candidate paths from the running program, load_first_video_module
 * picks one, and load_video_module turns it into a handle plus the encoders its entry function
 * returns. Failures come back as text behind a common prefix, and only a success is remembered.
 */
#include "desktop/video/encoder_module.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <system_error>

namespace lumivane::video {
namespace {

namespace fs = std::filesystem;

Err<std::string> unavailable(std::string_view reason) {
  return err(std::string(kVideoUnavailable) + std::string(reason));
}

// dlerror may answer null when the loader kept no text.
std::string loader_text(const fs::path& file) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : file.string() + " cannot be loaded";
}

}  // namespace

void detail::LibraryCloser::operator()(void* handle) const noexcept { dlclose(handle); }

std::string_view video_module_name() noexcept { return LUMIVANE_VIDEO_MODULE_NAME; }

// For /opt/app/bin/tool the folders are /opt/app/bin and then /opt/app/lib/lumivane.
std::vector<fs::path> video_module_paths(const fs::path& program) {
  const fs::path folder = program.parent_path();
  return {folder / video_module_name(),
          folder.parent_path() / "lib" / "lumivane" / video_module_name()};
}

Result<VideoModule, std::string> load_video_module(const fs::path& file) {
  if (!file.is_absolute()) return unavailable(file.string() + " is not an absolute path");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return unavailable("no video module at " + file.string());
  // Bound now, so that a module missing one of its libraries fails here and
  // not in the middle of a video; kept mapped after the handle closes, since
  // the encoders and their vtables live in it.
  std::unique_ptr<void, detail::LibraryCloser> library(
      dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  // From here on the unique_ptr owns the handle, so each early return below closes it.
  if (!library) return unavailable(loader_text(file));
  dlerror();
  void* symbol = dlsym(library.get(), kVideoModuleEntry);
  if (symbol == nullptr)
    return unavailable(file.string() + " has no " + std::string(kVideoModuleEntry));
  const auto entry = reinterpret_cast<VideoModuleEntry>(symbol);
  const VideoEncoders* encoders = entry();
  if (encoders == nullptr) return unavailable(file.string() + " offers no encoders");
  return VideoModule(std::move(library), encoders, file);
}

Result<VideoModule, std::string> load_first_video_module(std::span<const fs::path> files) {
  std::string tried;
  for (const fs::path& file : files) {
    std::error_code ec;
    // The first existing file decides: if it fails to load, its error is returned and later paths
    // are not tried.
    if (file.is_absolute() && fs::exists(file, ec)) return load_video_module(file);
    tried += (tried.empty() ? "" : " or ") + file.string();
  }
  return unavailable("no video module at " + tried);
}

Result<const VideoEncoders*, std::string> video_encoders() {
  static std::mutex mutex;
  static std::optional<VideoModule> loaded;
  // Held during the load as well, so that threads arriving together wait for one load instead of
  // each starting their own.
  std::lock_guard lock(mutex);
  // The pointer outlives the lock because loaded is never reset or replaced once filled.
  if (loaded) return &loaded->encoders();
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return unavailable("the program's own path is unknown (" + ec.message() + ")");
  auto module = load_first_video_module(video_module_paths(program));
  if (!module) return err(std::move(module).error());
  loaded.emplace(std::move(module).value());
  return &loaded->encoders();
}

}  // namespace lumivane::video
