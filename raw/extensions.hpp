#pragma once
// Which files go to the camera raw pipeline: recognised by extension alone.

#include <array>
#include <filesystem>
#include <string_view>

namespace lumivane::raw {

/// The 22 camera raw extensions, lower case, in their fixed order (the
/// order the "RAW" group of the supported file types lists them in).
inline constexpr std::array<std::string_view, 22> kRawExtensions = {
    "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "raf", "orf", "rw2",
    "dng", "pef", "iiq", "3fr", "erf", "srw", "mrw", "x3f", "kdc", "mef", "mos"};

/// True when the path's extension, ASCII-lower-cased, is one of kRawExtensions.
/// A name whose only dot is its first character has no extension. Never fails;
/// any thread.
bool is_raw_extension(const std::filesystem::path& path);

}  // namespace lumivane::raw
