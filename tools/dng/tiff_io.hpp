#pragma once
// What the fixture writers share of libtiff and of TIFF's byte layout: a
// handle whose errors are kept for the caller instead of printed, and
// directories built byte by byte for the values libtiff would not write as
// given (EXIF rationals, which it keeps as floats).

#include <tiffio.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "formats/tiff_handles.hpp"
#include "tools/dng/dng_writer.hpp"

namespace lumivane::tools::dng {

using formats::TiffOptionsPtr;
using formats::TiffPtr;

/// A libtiff handle whose first error lands in `message` instead of stderr;
/// warnings are dropped. Not copyable: libtiff holds a pointer to `message`.
struct TiffFile {
  std::string message;
  TiffOptionsPtr options{TIFFOpenOptionsAlloc()};
  TiffPtr tif;

  TiffFile() = default;
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;

  /// False, with `message` set, when the file cannot be opened.
  bool open(const std::filesystem::path& path, const char* mode);
};

// ---- directories as bytes (little-endian) -----------------------------------

enum TiffType : std::uint16_t {
  kAscii = 2,
  kShort = 3,
  kLong = 4,
  kRational = 5,
  kUndefined = 7,
  kIfd = 13,
};

void put16(std::vector<std::uint8_t>& out, std::uint16_t v);
void put32(std::vector<std::uint8_t>& out, std::uint32_t v);

struct IfdEntry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::vector<std::uint8_t> value;  // little-endian bytes
};

IfdEntry short_entry(std::uint16_t tag, std::uint16_t v);
IfdEntry long_entry(std::uint16_t tag, std::uint32_t v);
IfdEntry rational_entry(std::uint16_t tag, Rational r);
IfdEntry ascii_entry(std::uint16_t tag, const std::string& text);  // adds the NUL

/// The bytes of one IFD holding `entries`, before its out-of-line values.
std::uint32_t ifd_size(const std::vector<IfdEntry>& entries);

/// One IFD (entries sorted by tag) placed at `offset`, with the values that
/// do not fit into an entry right behind it, each on an even offset; no next
/// IFD.
std::vector<std::uint8_t> ifd_bytes(const std::vector<IfdEntry>& entries, std::uint32_t offset);

/// The Exif IFD (entries in tag order, ExifVersion 0231 always, the other
/// fields when present) laid out at `offset` as ifd_bytes does. libtiff would
/// keep EXIF rationals as floats (1/250 comes back as 8589935/2147483648) and
/// cannot write a zero denominator, hence our own bytes.
std::vector<std::uint8_t> exif_ifd(const ExifData& exif, std::uint32_t offset);

}  // namespace lumivane::tools::dng
