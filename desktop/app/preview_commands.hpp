#pragma once

#include <memory>

#include "desktop/app/dispatcher.hpp"

namespace lumivane::app {

/// The look of the arguments "exposureEv", "contrast", "warmth" and "tint":
/// null for a neutral one (is_neutral_look), else its tables. Any thread.
std::shared_ptr<const core::LookLuts> look_from_args(const Arguments& args);

void add_preview_commands(BodyTable& table);

}  // namespace lumivane::app
