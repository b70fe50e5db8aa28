// The BMP decoder and probe on arbitrary bytes, single-threaded, with
// limits low enough that a lying header takes the error path instead of the
// fuzzer's memory cap. Orientation and depth vary with the input, so every
// placement path of the row sink is reached.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "formats/decode.hpp"
#include "formats/stdio_file.hpp"

using namespace lumivane::formats;

namespace {

constexpr DecodeLimits kLimits{2048, 2048, std::uint64_t{48} << 20};

template <class T>
void decode(std::FILE* file, Orientation code) {
  ImageSink<T> sink(kLimits);
  const auto r = decode_bmp(file, sink, code, kLimits);
  if (!r.ok()) {
    if (r.error().text().rfind("image error: ", 0) != 0) std::abort();
    return;
  }
  // finish() checks that every row was delivered exactly once.
  const RgbImage<T> image = std::move(sink).finish();
  if (image.rgb.size() != std::size_t{image.width} * image.height * 3) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto code = static_cast<Orientation>(size % 8);
  {
    const FilePtr file = open_memory(bytes);
    if (!file) return 0;
    (void)probe_bmp(file.get());
  }
  const FilePtr file = open_memory(bytes);
  if (!file) return 0;
  if (size % 2 == 0) {
    decode<std::uint16_t>(file.get(), code);
  } else {
    decode<std::uint8_t>(file.get(), code);
  }
  return 0;
}
