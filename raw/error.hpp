#pragma once
// The error of the camera raw pipeline. Its text reaches the user unchanged
// through the jobs, so every template is fixed.

#include <cstdint>
#include <string>

namespace lumivane::raw {

struct RawError {
  enum class Kind : std::uint8_t { Decode, UnsupportedStructure, Darks, HotMap, Io };
  Kind kind = Kind::Decode;
  std::string detail;  ///< the payload; empty for UnsupportedStructure

  static RawError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
  static RawError unsupported_structure() { return {Kind::UnsupportedStructure, {}}; }
  static RawError darks(std::string text) { return {Kind::Darks, std::move(text)}; }
  static RawError hot_map(std::string text) { return {Kind::HotMap, std::move(text)}; }
  static RawError io(std::string text) { return {Kind::Io, std::move(text)}; }

  /// "raw: {}", "raw: unsupported image structure", "raw darks: {}",
  /// "raw hot map: {}" or "io: {}". Throws std::bad_alloc only.
  std::string text() const;

  bool operator==(const RawError&) const = default;
};

}  // namespace lumivane::raw
