#include "desktop/app/scan_commands.hpp"

namespace lumivane::app {

void add_scan_commands(BodyTable&) {}

}  // namespace lumivane::app
