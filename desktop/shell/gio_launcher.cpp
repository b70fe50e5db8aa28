#include "desktop/shell/gio_launcher.hpp"

#include <gio/gio.h>

namespace lumivane::shell {

// GIO's own message ("Operation not supported" where no browser is set up)
// does not say what failed; the text leads with that.
Result<void, std::string> GioLauncher::launch(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return Ok{};
  std::string text = "no web browser can be started";
  if (error != nullptr && error->message != nullptr && error->message[0] != '\0') {
    text += ": ";
    text += error->message;
  }
  if (error != nullptr) g_error_free(error);
  return err(std::move(text));
}

}  // namespace lumivane::shell
