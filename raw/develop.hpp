#pragma once
// The own development: a decoded (and perhaps calibrated) colour mosaic into
// a 16-bit sRGB picture of its output rectangle, through the camera's levels,
// white balance and colour matrix.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/support/result.hpp"
#include "formats/orient.hpp"
#include "raw/demosaic.hpp"
#include "raw/error.hpp"
#include "raw/mosaic.hpp"

namespace lumivane::raw {

using Matrix43 = std::array<std::array<float, 3>, 4>;
using Matrix34 = std::array<std::array<float, 4>, 3>;

/// Develops the raw into the picture of its output rectangle, turned by
/// `code` on the way out: its samples are rescaled to floats in place (also
/// when the development then fails). UnsupportedStructure for a raw that is
/// not a colour-filter array or whose output rectangle is unusable. Any
/// thread; the rows run on the shared pool.
Result<formats::Rgb16Image, RawError> develop_raw(
    RawImage& raw, DemosaicMode mode, formats::Orientation code = formats::Orientation::Identity);

/// The same picture from the raw as it stands: 16-bit samples are scaled
/// band by band as the rows are developed, so the raw is never held as
/// floats and stays unchanged; a raw already scaled is developed from its
/// floats. The same errors. Any thread; the bands run on the shared pool.
Result<formats::Rgb16Image, RawError> develop_mosaic(
    const RawImage& raw, DemosaicMode mode,
    formats::Orientation code = formats::Orientation::Identity);

/// The interpolation area for output rectangle `output`: the usable active
/// area when it holds the output, else the whole sensor.
Rect neighbourhood_rect(const RawImage& raw, const Rect& output) noexcept;

/// White balance and camera-to-sRGB transform of the raw, or nothing when it
/// has no usable colour matrix.
std::optional<ColourParams> colour_params(const RawImage& raw);

/// Each row divided by its sum; a row summing to exactly 0 becomes zeros.
Matrix43 normalize_rows(Matrix43 m) noexcept;

/// The least-squares inverse (AᵀA)⁻¹Aᵀ, by Gauss–Jordan without pivoting; a
/// singular AᵀA gives values that are not numbers.
Matrix34 pseudo_inverse(const Matrix43& a) noexcept;

/// The EXIF light-source name ("D65", "Daylight", …; "Unknown" for codes
/// without one).
std::string_view illuminant_name(std::uint16_t illuminant) noexcept;

/// Byte order of the two names, a prefix first.
bool illuminant_name_less(const ColourMatrix& a, const ColourMatrix& b) noexcept;

}  // namespace lumivane::raw
