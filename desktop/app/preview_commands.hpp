#pragma once

#include <cstdint>
#include <memory>

#include "core/look.hpp"
#include "desktop/app/dispatcher.hpp"

namespace lumivane::app {

/// The tables of a look: null for a neutral one (is_neutral_look). Any
/// thread.
std::shared_ptr<const core::LookLuts> look_luts(const core::LookParams& params);

/// The look of a command's "exposureEv", "contrast", "warmth" and "tint".
/// Any thread.
template <class Args>
std::shared_ptr<const core::LookLuts> look_from_args(const Args& args) {
  return look_luts(look_params(args));
}

/// The answer of a command that rendered a preview: its version as a JSON
/// number (0 when none was rendered). Throws std::bad_alloc only.
JsonText preview_version_json(std::uint64_t version);

void add_preview_commands(BodyTable& table);

}  // namespace lumivane::app
