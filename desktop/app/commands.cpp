#include "desktop/app/commands.hpp"

#include "desktop/app/info_commands.hpp"
#include "desktop/app/state_commands.hpp"

namespace lumivane::app {

BodyTable command_bodies() {
  BodyTable table;
  add_state_commands(table);
  add_info_commands(table);
  return table;
}

}  // namespace lumivane::app
