// A project file on arbitrary bytes, read as read_project reads it and
// answered as the page receives it: text that is UTF-8 comes back whole
// (less a leading byte-order mark) and its JSON answer reads back to the
// same text; anything else is refused with the one text for it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/support/utf8.hpp"
#include "desktop/app/json_writer.hpp"
#include "desktop/app/session_commands.hpp"
#include "desktop/platform/temp_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The file lives in memory; the reader opens it by its name under /proc.
  const lumivane::platform::UniqueFd fd(::memfd_create("project", MFD_CLOEXEC));
  if (!fd) return 0;
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::write(fd.get(), data + at, size - at);
    if (n <= 0) return 0;
    at += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
  const auto read = lumivane::app::read_text_file(path);

  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!lumivane::is_valid_utf8(input)) {
    if (read || read.error() != lumivane::app::kNotUtf8Text) std::abort();
    return 0;
  }
  if (!read) std::abort();
  if (input.starts_with("\xEF\xBB\xBF")) input.remove_prefix(3);
  if (*read != input) std::abort();
  lumivane::app::JsonWriter out;
  out.string(*read);
  const lumivane::app::Json back =
      lumivane::app::Json::parse(std::move(out).take().text, nullptr, false);
  if (!back.is_string() || back.get_ref<const std::string&>() != input) std::abort();
  return 0;
}
