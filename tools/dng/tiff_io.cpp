/*
 * Keeps libtiff's errors in a string and builds little-endian TIFF directories in memory. Entry
 * builders turn values into bytes, ifd_bytes lays entries out for a given offset, and exif_ifd
 * feeds one to the other for EXIF fields. Larger values are addressed by absolute file offsets, so
 * the result is valid only at the offset it was built for.
 */
#include "tools/dng/tiff_io.hpp"

#include <cstdarg>
#include <cstdio>

namespace lumivane::tools::dng {
namespace {

int tiff_error(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
  auto* text = static_cast<std::string*>(user_data);
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  // A later error finds the string filled and is dropped, so the first one stays. Text beyond 511
  // characters is cut by vsnprintf.
  if (text->empty()) *text = std::string(module != nullptr ? module : "libtiff") + ": " + buffer;
  // A non-zero result tells libtiff the error is handled, so its global handler, which prints to
  // stderr by default, is not called.
  return 1;
}

int tiff_silent(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

bool TiffFile::open(const std::filesystem::path& path, const char* mode) {
  if (!options) {
    message = "out of memory";
    return false;
  }
  // Both handlers are set before TIFFOpenExt, so a failure while opening already reaches message.
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_error, &message);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_silent, nullptr);
  tif.reset(TIFFOpenExt(path.c_str(), mode, options.get()));
  return tif != nullptr;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Lowest byte first: 0x01020304 is appended as 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

IfdEntry short_entry(std::uint16_t tag, std::uint16_t v) {
  IfdEntry e{tag, kShort, 1, {}};
  put16(e.value, v);
  return e;
}

IfdEntry long_entry(std::uint16_t tag, std::uint32_t v) {
  IfdEntry e{tag, kLong, 1, {}};
  put32(e.value, v);
  return e;
}

IfdEntry rational_entry(std::uint16_t tag, Rational r) {
  IfdEntry e{tag, kRational, 1, {}};
  put32(e.value, r.num);
  put32(e.value, r.den);
  return e;
}

IfdEntry ascii_entry(std::uint16_t tag, const std::string& text) {
  IfdEntry e{tag, kAscii, static_cast<std::uint32_t>(text.size() + 1), {}};
  e.value.assign(text.begin(), text.end());
  e.value.push_back(0);
  return e;
}

std::uint32_t ifd_size(const std::vector<IfdEntry>& entries) {
  // Entry count (2), 12 bytes per entry, next-IFD offset (4): three entries take 42 bytes.
  return static_cast<std::uint32_t>(2 + 12 * entries.size() + 4);
}

std::vector<std::uint8_t> ifd_bytes(const std::vector<IfdEntry>& entries, std::uint32_t offset) {
  std::vector<std::uint8_t> head;
  std::vector<std::uint8_t> data;
  const std::uint32_t data_at = offset + ifd_size(entries);
  put16(head, static_cast<std::uint16_t>(entries.size()));
  for (const IfdEntry& e : entries) {
    put16(head, e.tag);
    put16(head, e.type);
    put32(head, e.count);
    // The byte length decides, not the type: a SHORT of 100 sits left-aligned in the entry as 64
    // 00 00 00, while an 8-byte rational goes behind the directory.
    if (e.value.size() <= 4) {
      std::vector<std::uint8_t> inline_value = e.value;
      inline_value.resize(4, 0);
      head.insert(head.end(), inline_value.begin(), inline_value.end());
    } else {
      put32(head, data_at + static_cast<std::uint32_t>(data.size()));
      data.insert(data.end(), e.value.begin(), e.value.end());
      // The pad byte is not part of count. As ifd_size is even, values land on even file offsets
      // whenever offset is even.
      if (data.size() % 2 != 0) data.push_back(0);
    }
  }
  put32(head, 0);  // no next IFD
  head.insert(head.end(), data.begin(), data.end());
  return head;
}

std::vector<std::uint8_t> exif_ifd(const ExifData& exif, std::uint32_t offset) {
  std::vector<IfdEntry> entries;
  // ifd_bytes does not sort, so fields are pushed in ascending tag order and a new one must go in
  // at its tag's place.
  if (exif.exposure_time) entries.push_back(rational_entry(0x829A, *exif.exposure_time));
  if (exif.f_number) entries.push_back(rational_entry(0x829D, *exif.f_number));
  if (exif.iso) entries.push_back(short_entry(0x8827, *exif.iso));
  entries.push_back({0x9000, kUndefined, 4, {'0', '2', '3', '1'}});  // ExifVersion
  if (exif.date_time_original) entries.push_back(ascii_entry(0x9003, *exif.date_time_original));
  if (exif.create_date) entries.push_back(ascii_entry(0x9004, *exif.create_date));
  return ifd_bytes(entries, offset);
}

}  // namespace lumivane::tools::dng
