#pragma once
// The answer of one request of the web view's own URI schemes (the page's
// assets, `thumb` and `preview`), as HTTP would carry it. The scheme logic
// below the shell produces it; the shell only turns it into a web view
// response.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivane::platform {

struct SchemeAnswer {
  int status = 404;
  /// In this order; "Content-Type", when present, is also the response's type.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;

  /// The value of header `name` (exact case), or empty.
  std::string_view header(std::string_view name) const noexcept {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return {};
  }

  bool operator==(const SchemeAnswer&) const = default;
};

/// 404 with no headers and an empty body: every failed request.
inline SchemeAnswer not_found_answer() { return SchemeAnswer{404, {}, {}}; }

}  // namespace lumivane::platform
