#include "desktop/app/preview_commands.hpp"

namespace lumivane::app {

void add_preview_commands(BodyTable&) {}

}  // namespace lumivane::app
