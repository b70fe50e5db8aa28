/*
 * Decides whether a command called from a page may run, judging by its name and where the call
 * came from. check_command splits the names by prefix: a plug-in command must be in a fixed table
 * and come from the one granted window, while any other name needs only a local origin. A refusal
 * comes back as an error text that names the command. The table is a compile-time constant and no
 * call leaves state behind, so the checks can run in any order and on any thread.
 */
#include "desktop/shell/acl.hpp"

#include <algorithm>
#include <array>

namespace lumivane::shell {
namespace {

// The colon counts: a name without this exact, case-sensitive start is handled as one of the app's
// own commands and never reaches the table.
constexpr std::string_view kPluginPrefix = "plugin:";
// Compared as a whole label, so a window called "main2" gets nothing from the table.
constexpr std::string_view kGrantedWindow = "main";

// What the grant to window "main" resolves to: the default sets of the core
// plug-ins and of the dialog plug-in. Queries only from the window and web
// view plug-ins, none of their setters.
constexpr std::array<std::string_view, 95> kAllowed = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};
// An entry out of order could be missed by the binary search and refused at run time, so the build
// stops instead. It also catches an array size set too high: the unfilled entries at the end are
// empty views, which sort before every name.
static_assert(std::is_sorted(kAllowed.begin(), kAllowed.end()), "the table is looked up by halves");

// Expects the full name, prefix included, and matches it exactly: "plugin:window|title" is found,
// "plugin:window|set_title" is not and is refused even from the granted window.
bool table_allows(std::string_view name, const CallOrigin& origin) {
  // Both conditions must hold before the name matters: a page that is not local is refused inside
  // "main", and so is a local page in another window.
  if (!origin.local || origin.window != kGrantedWindow) return false;
  return std::binary_search(kAllowed.begin(), kAllowed.end(), name);
}

}  // namespace

// The span points into the static table, so it stays valid for the whole run; the names come
// sorted and with their prefix.
std::span<const std::string_view> allowed_plugin_commands() noexcept { return kAllowed; }

std::string not_allowed_text(std::string_view name) {
  // The view is copied into a string first because operator+ does not join a string literal and a
  // string_view.
  return "Command " + std::string(name) + " not allowed by ACL";
}

// For example, "plugin:event|emit" from a local page in "main" passes, but from a local page in
// another window it fails; a name without the prefix passes from both.
Result<void, std::string> check_command(std::string_view name, const CallOrigin& origin) {
  // The app's own commands bypass the table, but only from the app's own page.
  const bool passes = name.starts_with(kPluginPrefix) ? table_allows(name, origin) : origin.local;
  // Passing means only that the call is permitted, not that a command of this name exists.
  if (passes) return Ok{};
  // The text is the same whether the name or the origin caused the refusal.
  return err(not_allowed_text(name));
}

}  // namespace lumivane::shell
