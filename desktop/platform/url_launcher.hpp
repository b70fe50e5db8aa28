#pragma once
// Opening a web page in the user's browser. The window layer provides the
// real launcher; the tests and the scripted end-to-end runs record instead.

#include <string>
#include <vector>

#include "core/support/result.hpp"

namespace lumivane::platform {

class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  /// Hands `url` to the system's default handler without waiting for it.
  /// Fails with the system's text. Main thread.
  virtual Result<void, std::string> launch(const std::string& url) = 0;
};

/// Starts nothing: keeps every address it is given, in order.
class RecordingLauncher final : public UrlLauncher {
 public:
  Result<void, std::string> launch(const std::string& url) override {
    launched_.push_back(url);
    return Ok{};
  }
  /// Main thread.
  const std::vector<std::string>& launched() const noexcept { return launched_; }

 private:
  std::vector<std::string> launched_;
};

}  // namespace lumivane::platform
