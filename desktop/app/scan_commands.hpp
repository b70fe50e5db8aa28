/*
 * Lets the scan command be appended to a table of bodies.
 */
#pragma once

#include "desktop/app/dispatcher.hpp"

namespace lumivane::app {

void add_scan_commands(BodyTable& table);

}  // namespace lumivane::app
