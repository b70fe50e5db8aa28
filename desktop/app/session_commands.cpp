#include "desktop/app/session_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <span>
#include <system_error>

#include "core/support/os_error.hpp"
#include "core/support/utf8.hpp"
#include "desktop/app/about_links.hpp"
#include "desktop/platform/boundary.hpp"
#include "desktop/platform/output_file.hpp"

namespace lumivane::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIdentifier = "com.lumivane.desktop";
constexpr std::string_view kSessionFile = "session.json";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Written whole through a synced temporary and a rename, so a failed or
// interrupted save leaves the document that was there before.
Result<void, std::string> replace_file(const fs::path& target, const std::string& text) {
  return platform::write_output_file(target, bytes_of(text));
}

// The folder the session is written to: a data folder that is a link (to a folder the
// user owns; the check below makes sure) counts as the folder it names.
Result<fs::path, std::string> make_session_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder.parent_path(), error);
  if (error) return err(os_error_text(error.value()));
  fs::path real = folder;
  if (fs::is_symlink(fs::symlink_status(folder, error))) {
    real = fs::canonical(folder, error);
    if (error) return err(os_error_text(error.value()));
  }
  // The session lists the user's photos: no one else may read it.
  if (auto made = platform::ensure_private_dir(real); !made) return err(std::move(made).error());
  return real;
}

BodyResult save_session_body(const AppContext&, const SaveSessionArgs& args) {
  auto folder = session_folder(process_env);
  if (!folder) return err(std::move(folder).error());
  auto made = make_session_folder(*folder);
  if (!made) return err(std::move(made).error());
  if (auto saved = replace_file(*made / kSessionFile, args.json); !saved) {
    return err(std::move(saved).error());
  }
  return json_null();
}

BodyResult load_session_body(const AppContext&, const NoArgs&) {
  auto folder = session_folder(process_env);
  if (!folder) return json_null();
  auto text = read_text_file(*folder / kSessionFile);
  if (!text) return json_null();
  JsonWriter out;
  out.string(*text);
  return std::move(out).take();
}

BodyResult clear_session_body(const AppContext&, const NoArgs&) {
  auto folder = session_folder(process_env);
  if (!folder) return err(std::move(folder).error());
  const fs::path file = *folder / kSessionFile;
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return err(os_error_text(errno));
  return json_null();
}

BodyResult read_project_body(const AppContext&, const ReadProjectArgs& args) {
  auto text = read_text_file(args.path);
  if (!text) return err(std::move(text).error());
  JsonWriter out;
  out.string(*text);
  return std::move(out).take();
}

BodyResult write_project_body(const AppContext&, const WriteProjectArgs& args) {
  if (auto written = replace_file(args.path, args.json); !written) {
    return err(std::move(written).error());
  }
  return json_null();
}

// Byte for byte: no trimming, case folding or normalising of any kind.
bool is_allowed_url(std::string_view url) { return url == kWebsiteUrl || url == kInspiredUrl; }

BodyResult open_external_body(const AppContext& context, const OpenExternalArgs& args) {
  if (!is_allowed_url(args.url)) return err(std::string(kUrlNotAllowedText));
  if (!context.launcher) return err(std::string("no web browser can be started"));
  if (auto launched = context.launcher->launch(args.url); !launched) {
    return err(std::move(launched).error());
  }
  return json_null();
}

}  // namespace

Result<fs::path, std::string> session_folder(const platform::EnvLookup& env) {
  std::string data = env("XDG_DATA_HOME");
  if (data.empty() || data.front() != '/') {
    const std::string home = env("HOME");
    if (home.empty() || home.front() != '/') return err(std::string(kUnknownPathText));
    data = home + "/.local/share";
  }
  return fs::path(data) / kIdentifier;
}

Result<std::string, std::string> read_text_file(const fs::path& path) {
  if (auto text = platform::check_path_text(path); !text) return err(std::move(text).error());
  // Opened without waiting, so a pipe without a writer cannot hold the caller; anything but
  // a regular file is refused before a byte is read.
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return err(os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return err(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return err(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return err(platform::not_regular_file_text(path));
  if (static_cast<std::uint64_t>(info.st_size) > kMaxTextFileBytes) {
    return err(std::string(kTextFileTooLargeText));
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return err(os_error_text(errno));
    if (got == 0) break;
    // The file may grow while it is read.
    if (text.size() + static_cast<std::size_t>(got) > kMaxTextFileBytes) {
      return err(std::string(kTextFileTooLargeText));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (!is_valid_utf8(text)) return err(std::string(kNotUtf8Text));
  // Editors on some systems begin a UTF-8 file with a byte-order mark; the text is what follows.
  if (text.starts_with(kUtf8Bom)) text.erase(0, kUtf8Bom.size());
  return text;
}

void sweep_session_leftovers() noexcept {
  platform::guard_boundary("session folder sweep", [] {
    auto folder = session_folder(process_env);
    if (folder) platform::sweep_output_leftovers(*folder);
  });
}

void add_session_commands(BodyTable& table) {
  table.insert(table.end(), {
                                body<"save_session", save_session_body>(),
                                body<"load_session", load_session_body>(),
                                body<"clear_session", clear_session_body>(),
                                body<"read_project", read_project_body>(),
                                body<"write_project", write_project_body>(),
                                body<"open_external", open_external_body>(),
                            });
}

}  // namespace lumivane::app
