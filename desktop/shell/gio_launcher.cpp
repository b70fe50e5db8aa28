#include "desktop/shell/gio_launcher.hpp"

#include <gio/gio.h>

namespace lumivane::shell {

Result<void, std::string> GioLauncher::launch(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return Ok{};
  std::string text = error != nullptr && error->message != nullptr
                         ? std::string(error->message)
                         : std::string("the web browser cannot be started");
  if (error != nullptr) g_error_free(error);
  return err(std::move(text));
}

}  // namespace lumivane::shell
