#pragma once
// Which calls the page may make. The app's own commands pass from the app's
// origin; the shell's plug-in commands ("plugin:<name>|<command>") pass only
// when the fixed table allows them for window "main" on that origin.

#include <span>
#include <string>
#include <string_view>

#include "core/support/result.hpp"

namespace lumivane::shell {

/// Where a call comes from.
struct CallOrigin {
  std::string_view window = "main";  ///< the label of the calling window
  bool local = true;                 ///< the page is the app's own, served from the assets
};

/// The plug-in commands the page may call, as "plugin:<name>|<command>", in
/// byte order. Any thread.
std::span<const std::string_view> allowed_plugin_commands() noexcept;

/// "Command {name} not allowed by ACL". Throws std::bad_alloc only; any thread.
std::string not_allowed_text(std::string_view name);

/// Passes the call, or refuses it with not_allowed_text. Throws
/// std::bad_alloc only; any thread.
Result<void, std::string> check_command(std::string_view name, const CallOrigin& origin);

}  // namespace lumivane::shell
