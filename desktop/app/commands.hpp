#pragma once
// The bodies built so far; a command without a body answers as unknown.

#include "desktop/app/dispatcher.hpp"

namespace lumivane::app {

/// Every command body of the application. Throws std::bad_alloc only.
BodyTable command_bodies();

}  // namespace lumivane::app
