/*
 * Picks a fixed prefix by error kind and appends the detail, except for unsupported structures.
 */
#include "raw/error.hpp"

namespace lumivane::raw {

std::string RawError::text() const {
  switch (kind) {
    case Kind::Decode: return "raw: " + detail;
    case Kind::UnsupportedStructure: return "raw: unsupported image structure";
    case Kind::Darks: return "raw darks: " + detail;
    case Kind::HotMap: return "raw hot map: " + detail;
    case Kind::Io: return "io: " + detail;
  }
  // Reached when kind matches no enumerator, which get_error's cast from a byte allows.
  return "raw: " + detail;
}

}  // namespace lumivane::raw
