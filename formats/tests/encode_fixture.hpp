#pragma once
// Helpers of the encoder tests: a scratch directory, whole-file reads, and a
// builder of little-endian EXIF blocks with any field types, so that source
// photos with unusual metadata can be made in memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/tests/test_files.hpp"
#include "formats/stdio_file.hpp"

namespace lumivane::formats::testing_support {

/// A stream into memory; the bytes are there once the writer has closed it.
class MemoryOut {
 public:
  MemoryOut() : file_(open_memstream(&data_, &size_)) {}
  ~MemoryOut() { std::free(data_); }
  MemoryOut(const MemoryOut&) = delete;
  MemoryOut& operator=(const MemoryOut&) = delete;

  FilePtr take() { return FilePtr(file_); }
  std::vector<std::uint8_t> bytes() const { return {data_, data_ + size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

using core::testing::TempDir;

/// A stream whose every write fails with ENOSPC, through an 8192-byte
/// buffer; null where /dev/full is missing.
inline FilePtr full_disk() {
  FilePtr f(std::fopen("/dev/full", "wb"));
  if (f) std::setvbuf(f.get(), nullptr, _IOFBF, 8192);
  return f;
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

/// One field of a hand-made EXIF block: its value bytes little-endian.
struct RawField {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::vector<std::uint8_t> value;
};

inline RawField ascii(std::uint16_t tag, std::string_view text) {
  RawField f{tag, 2, static_cast<std::uint32_t>(text.size() + 1), {text.begin(), text.end()}};
  f.value.push_back(0);
  return f;
}
inline RawField le_numbers(std::uint16_t tag, std::uint16_t type, std::vector<std::uint32_t> v,
                           int bytes) {
  RawField f{tag, type, static_cast<std::uint32_t>(v.size()), {}};
  for (std::uint32_t x : v) {
    for (int i = 0; i < bytes; ++i) f.value.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  }
  return f;
}
inline RawField u8_field(std::uint16_t tag, std::uint8_t v) { return le_numbers(tag, 1, {v}, 1); }
inline RawField u16_field(std::uint16_t tag, std::uint16_t v) { return le_numbers(tag, 3, {v}, 2); }
inline RawField u32_field(std::uint16_t tag, std::uint32_t v) { return le_numbers(tag, 4, {v}, 4); }
inline RawField rational(std::uint16_t tag, std::uint32_t num, std::uint32_t den) {
  RawField f = le_numbers(tag, 5, {num, den}, 4);
  f.count = 1;
  return f;
}

/// The TIFF bytes of an EXIF block: `primary` in the first directory and,
/// when non-empty, `exif` in an Exif directory it points to. Entries are
/// written in the order given.
inline std::vector<std::uint8_t> exif_block(std::vector<RawField> primary,
                                            const std::vector<RawField>& exif) {
  std::vector<std::uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const auto put = [&b](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto patch = [&b](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const auto write_ifd = [&](const std::vector<RawField>& fields) {
    std::vector<std::size_t> slots;
    put(static_cast<std::uint32_t>(fields.size()), 2);
    for (const RawField& f : fields) {
      put(f.tag, 2);
      put(f.type, 2);
      put(f.count, 4);
      slots.push_back(b.size());
      for (std::size_t i = 0; i < 4; ++i) b.push_back(i < f.value.size() ? f.value[i] : 0);
    }
    put(0, 4);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].value.size() <= 4) continue;
      patch(slots[i], static_cast<std::uint32_t>(b.size()));
      b.insert(b.end(), fields[i].value.begin(), fields[i].value.end());
    }
    return slots;
  };
  if (!exif.empty()) primary.push_back(u32_field(0x8769, 0));
  const auto slots = write_ifd(primary);
  if (!exif.empty()) {
    patch(slots.back(), static_cast<std::uint32_t>(b.size()));
    write_ifd(exif);
  }
  return b;
}

/// `jpeg` with an APP1 "Exif" segment holding `tiff` right after SOI.
inline std::vector<std::uint8_t> with_exif(const std::vector<std::uint8_t>& jpeg,
                                           const std::vector<std::uint8_t>& tiff) {
  const std::size_t len = 2 + 6 + tiff.size();
  const std::uint8_t head[] = {0xFF,
                               0xE1,
                               static_cast<std::uint8_t>(len >> 8),
                               static_cast<std::uint8_t>(len),
                               'E',
                               'x',
                               'i',
                               'f',
                               0,
                               0};
  // Sized up front and filled by copies (GCC 12 misreads inserts here).
  std::vector<std::uint8_t> out(jpeg.size() + sizeof head + tiff.size());
  auto at = std::copy(jpeg.begin(), jpeg.begin() + 2, out.begin());
  at = std::copy(std::begin(head), std::end(head), at);
  at = std::copy(tiff.begin(), tiff.end(), at);
  std::copy(jpeg.begin() + 2, jpeg.end(), at);
  return out;
}

/// The markers of a JPEG's header segments up to and including SOS.
inline std::vector<std::uint8_t> header_markers(const std::vector<std::uint8_t>& jpeg) {
  std::vector<std::uint8_t> markers;
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
    markers.push_back(jpeg[pos + 1]);
    if (jpeg[pos + 1] == 0xDA) break;
    pos += 2 + (std::size_t{jpeg[pos + 2]} << 8 | jpeg[pos + 3]);
  }
  return markers;
}

}  // namespace lumivane::formats::testing_support
