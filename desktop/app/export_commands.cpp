#include "desktop/app/export_commands.hpp"

namespace lumivane::app {

void add_export_commands(BodyTable&) {}

}  // namespace lumivane::app
