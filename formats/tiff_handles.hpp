#pragma once
// Owners of libtiff's handles, for every reader and writer that opens one.
// Header-only on purpose: the fixture writers in tools/ share them without
// linking the readers their fixtures test.

#include <tiffio.h>

#include <memory>

namespace lumivane::formats {

struct TiffClose {
  void operator()(TIFF* tif) const noexcept { TIFFClose(tif); }
};
/// An open TIFF, closed with its owner.
using TiffPtr = std::unique_ptr<TIFF, TiffClose>;

struct TiffOptionsFree {
  void operator()(TIFFOpenOptions* options) const noexcept { TIFFOpenOptionsFree(options); }
};
/// The options of one TIFFOpenExt / TIFFClientOpenExt call; libtiff copies
/// what it needs, so they may go as soon as the handle is open.
using TiffOptionsPtr = std::unique_ptr<TIFFOpenOptions, TiffOptionsFree>;

}  // namespace lumivane::formats
