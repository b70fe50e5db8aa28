#pragma once
// One decoder and its probe on arbitrary bytes, single-threaded, with limits
// low enough that a lying header takes the error path instead of the fuzzer's
// memory cap. Orientation, depth and sink vary with the input, so every
// placement path of the row sinks is reached.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "formats/decode.hpp"
#include "formats/fitted_sink.hpp"
#include "formats/stdio_file.hpp"

namespace lumivane::formats::fuzzing {

inline constexpr DecodeLimits kLimits{2048, 2048, std::uint64_t{48} << 20};

// decode(file, sink, orientation, limits) is one of the decode_* functions
// with its orientation argument.
template <class T, class Decode, class Code>
void check_decode(std::FILE* file, Decode decode, Code code) {
  ImageSink<T> sink(kLimits);
  const auto r = decode(file, sink, code, kLimits);
  if (!r.ok()) {
    if (r.error().text().rfind("image error: ", 0) != 0) std::abort();
    return;
  }
  // finish() checks that every row was delivered exactly once.
  const RgbImage<T> image = std::move(sink).finish();
  if (image.rgb.size() != std::size_t{image.width} * image.height * 3) std::abort();
}

// The sink that fits video frames and thumbnails while they are decoded, on
// the same rows: its picture always fits the edge.
template <class Decode, class Code>
void check_fitted(std::FILE* file, Decode decode, Code code) {
  constexpr std::uint32_t kEdge = 64;
  FittedSink sink(kLimits, kEdge, nullptr);
  const auto r = decode(file, sink, code, kLimits);
  if (!r.ok()) {
    if (r.error().text().rfind("image error: ", 0) != 0) std::abort();
    return;
  }
  const auto fitted = std::move(sink).finish();
  if (!fitted || fitted->width > kEdge || fitted->height > kEdge ||
      fitted->rgb.size() != std::size_t{fitted->width} * fitted->height * 3) {
    std::abort();
  }
}

template <class Probe, class Decode, class Code>
int fuzz_decoder(const std::uint8_t* data, std::size_t size, Probe probe, Decode decode,
                 Code code) {
  const std::span<const std::uint8_t> bytes(data, size);
  {
    const FilePtr file = open_memory(bytes);
    if (!file) return 0;
    (void)probe(file.get());
  }
  const FilePtr file = open_memory(bytes);
  if (!file) return 0;
  if (size % 2 == 0) {
    check_decode<std::uint16_t>(file.get(), decode, code);
  } else if ((size / 4) % 2 == 0) {
    check_decode<std::uint8_t>(file.get(), decode, code);
  } else {
    check_fitted(file.get(), decode, code);
  }
  return 0;
}

}  // namespace lumivane::formats::fuzzing
