#pragma once
// The About box's pages open in the desktop's default browser through GIO:
// no shell reads the address, and no child is left to wait for.

#include "desktop/platform/url_launcher.hpp"

namespace lumivane::shell {

class GioLauncher final : public platform::UrlLauncher {
 public:
  /// Fails with "no web browser can be started" and GIO's message. Main thread.
  Result<void, std::string> launch(const std::string& url) override;
};

}  // namespace lumivane::shell
