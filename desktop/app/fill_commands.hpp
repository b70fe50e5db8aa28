#pragma once
// The fills of a finished stack: apply_fills runs the star-arc and trail
// fills on a job's plain result and keeps the outcome as its gap-filled
// result; reset_gapfill drops it again.

#include "desktop/app/dispatcher.hpp"

namespace lumivane::app {

void add_fill_commands(BodyTable& table);

}  // namespace lumivane::app
