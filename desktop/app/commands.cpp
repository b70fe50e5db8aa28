/*
 * Collects the command bodies of every area into the one table that a Dispatcher is built from.
 */
#include "desktop/app/commands.hpp"

#include "desktop/app/analysis_commands.hpp"
#include "desktop/app/export_commands.hpp"
#include "desktop/app/fill_commands.hpp"
#include "desktop/app/info_commands.hpp"
#include "desktop/app/preview_commands.hpp"
#include "desktop/app/scan_commands.hpp"
#include "desktop/app/session_commands.hpp"
#include "desktop/app/stack_commands.hpp"
#include "desktop/app/state_commands.hpp"
#include "desktop/app/timelapse_commands.hpp"

namespace lumivane::app {

BodyTable command_bodies() {
  BodyTable table;
  // The order of these calls does not matter, as the Dispatcher files each body by its command's
  // table position; a command bound twice makes its constructor throw.
  add_state_commands(table);
  add_analysis_commands(table);
  add_info_commands(table);
  add_scan_commands(table);
  add_session_commands(table);
  add_stack_commands(table);
  add_preview_commands(table);
  add_fill_commands(table);
  add_export_commands(table);
  add_timelapse_commands(table);
  return table;
}

}  // namespace lumivane::app
