#pragma once
// The commands that only read or replace the trail settings, the strokes,
// the beacon switch and the analysis generation.

#include "desktop/app/dispatcher.hpp"

namespace lumivane::app {

/// Adds cancel_analysis, get/set/default_streak_params, get/set_streak_knobs,
/// get/set_manual_strokes, get/set_calm_strokes and get/set_beacon_detect.
/// Throws std::bad_alloc only.
void add_state_commands(BodyTable& table);

}  // namespace lumivane::app
