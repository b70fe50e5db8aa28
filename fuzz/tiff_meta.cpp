// The TIFF metadata reader and the EXIF lookups on arbitrary bytes: as a TIFF
// file (in memory and through a stdio stream, which must agree), as an EXIF
// block, and as a JPEG whose markers may hold one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "formats/capture.hpp"
#include "formats/stdio_file.hpp"
#include "formats/tiff_meta.hpp"

using namespace lumivane::formats;

namespace {

constexpr std::uint16_t kTags[] = {0x0112, 0x0132, 0x9003, 0x8827, 0x829a, 0x829d,
                                   0x010f, 0x0110, 0xa433, 0xa434, 0x013b, 0x8298,
                                   0x920a, 0x0131, 0x010e, 0x8769, 0x0100, 0x0101};

void look_up_everything(const ExifData& exif) {
  (void)capture_from_exif(exif);
  for (const std::uint16_t tag : kTags) {
    for (const ExifIfd ifd : {ExifIfd::Primary, ExifIfd::Exif}) {
      if (const auto field = exif.find(tag, ifd)) {
        for (const auto& s : field->strings) (void)trim_unicode_space(utf8_lossy(s));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  MemoryTiffSource memory(bytes);
  const TiffMeta from_memory = read_tiff_meta(memory);
  if (const FilePtr file = open_memory(bytes)) {
    FileTiffSource stream(file.get());
    if (!(read_tiff_meta(stream) == from_memory)) std::abort();
  }

  if (const auto exif = parse_exif(bytes)) look_up_everything(*exif);

  if (const auto block = find_jpeg_exif(bytes)) {
    if (const FilePtr file = open_memory(bytes)) {
      // The stream scan must find the same block as the span scan.
      const auto streamed = read_jpeg_exif_block(file.get());
      if (!streamed ||
          !std::equal(streamed->begin(), streamed->end(), block->begin(), block->end())) {
        std::abort();
      }
    }
    if (const auto exif = parse_exif(*block)) look_up_everything(*exif);
  }
  return 0;
}
