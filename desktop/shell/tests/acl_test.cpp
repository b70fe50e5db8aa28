/*
 * Pins down which invoke commands check_command lets through for a given window and page, with the
 * exact refusal text. A name goes with a CallOrigin through outcome(), which turns the result into
 * one string to compare. Plugin commands depend on the granted table, the window label and the
 * page; app commands depend here on the page alone. The last test reads the table itself, so a
 * changed grant shows up there even if no named command covers it.
 */
#include "desktop/shell/acl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace lumivane::shell {
namespace acl_tests {

// The origin that passes both checks. The tests below change one field at a time, so a refusal
// points to that field.
constexpr CallOrigin kPage{"main", true};

// Folds both results into one string. A refusal starts with "Command", so it can't be mistaken for
// "allowed".
std::string outcome(std::string_view name, const CallOrigin& origin = kPage) {
  auto checked = check_command(name, origin);
  return checked ? std::string("allowed") : checked.error();
}

TEST(Acl, AllowsTheGrantedPluginCommands) {
  for (const char* name :
       {"plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|message", "plugin:app|version",
        "plugin:event|listen", "plugin:event|unlisten", "plugin:window|title",
        "plugin:window|inner_size", "plugin:window|internal_toggle_maximize",
        "plugin:webview|internal_toggle_devtools"}) {
    EXPECT_EQ(outcome(name), "allowed") << name;
  }
}

TEST(Acl, RefusesWhatTheGrantDoesNotReach) {
  // Mixes ungranted commands of granted plugins, plugins with no row in the table (shell, fs), a
  // bare prefix, and a granted name in the wrong letter case.
  for (const char* name :
       {"plugin:window|set_title", "plugin:window|close", "plugin:window|set_size",
        "plugin:app|app_hide", "plugin:app|set_app_theme", "plugin:webview|create_webview",
        "plugin:webview|print", "plugin:dialog|ask", "plugin:shell|open", "plugin:fs|read_file",
        "plugin:", "plugin:dialog|OPEN"}) {
    EXPECT_EQ(outcome(name), "Command " + std::string(name) + " not allowed by ACL") << name;
  }
}

TEST(Acl, AppCommandsPassOnlyFromTheAppsOwnPage) {
  EXPECT_EQ(outcome("scan_paths"), "allowed");
  EXPECT_EQ(outcome("export_image"), "allowed");
  EXPECT_EQ(outcome("no_such_command"), "allowed");  // refused later as not found
  const CallOrigin remote{"main", false};
  EXPECT_EQ(outcome("scan_paths", remote), "Command scan_paths not allowed by ACL");
  EXPECT_EQ(outcome("plugin:dialog|open", remote), "Command plugin:dialog|open not allowed by ACL");
}

TEST(Acl, PluginCommandsOnlyForWindowMain) {
  const CallOrigin other{"second", true};
  EXPECT_EQ(outcome("plugin:dialog|open", other), "Command plugin:dialog|open not allowed by ACL");
  EXPECT_EQ(outcome("plugin:event|listen", other),
            "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(outcome("scan_paths", other), "allowed");
}

TEST(Acl, TableHoldsTheDefaultSetsOfTheGrant) {
  const auto table = allowed_plugin_commands();
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end()));
  // adjacent_find sees only neighbours, so this finds duplicates reliably only because the table
  // is sorted.
  EXPECT_EQ(std::adjacent_find(table.begin(), table.end()), table.end());
  std::map<std::string, int> per_plugin;
  for (std::string_view row : table) {
    ASSERT_TRUE(row.starts_with("plugin:")) << row;
    const std::size_t bar = row.find('|');
    ASSERT_NE(bar, std::string_view::npos) << row;
    // "plugin:" is 7 characters long. In "plugin:dialog|open" the bar is at 13, so substr(7, 6)
    // gives "dialog".
    ++per_plugin[std::string(row.substr(7, bar - 7))];
  }
  // The counts add up to the 95 checked below, so adding a grant means changing its plugin's count
  // and the total.
  const std::map<std::string, int> expected{
      {"app", 8},  {"dialog", 3},    {"event", 4}, {"image", 5},   {"menu", 22},
      {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_plugin, expected);
  EXPECT_EQ(table.size(), 95u);
}

}  // namespace acl_tests
}  // namespace lumivane::shell
