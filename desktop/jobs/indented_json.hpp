#pragma once
// The trail debug document's own JSON form, apart from the compact wire
// writer: a generic value tree whose objects keep their members in byte
// order of the names, written with two spaces per level and one member or
// element per line, its floats as 64-bit values in their shortest digits.

#include <string>

#include "core/support/nlohmann_json.hpp"

namespace lumivane::jobs {

/// A value tree; nlohmann's default objects are maps ordered by name bytes.
using JsonTree = nlohmann::json;

/// A 32-bit float in the tree: widened to double, null when not finite.
JsonTree tree_number(float value);

/// The indented text of `tree`, without a line break after the last bracket.
/// Floats are positional from 1e-5 up to but not including 1e16 (integral
/// ones end in ".0"), otherwise one digit, the point and the exponent; a
/// float that is not finite is null. Strings escaped as on the wire. Throws
/// std::bad_alloc, or InvariantError for a binary value; any thread.
std::string write_indented_json(const JsonTree& tree);

}  // namespace lumivane::jobs
