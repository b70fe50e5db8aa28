#include "desktop/app/stack_commands.hpp"

namespace lumivane::app {

void add_stack_commands(BodyTable&) {}

}  // namespace lumivane::app
