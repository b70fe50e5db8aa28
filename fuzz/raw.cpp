// The camera-raw decoder on arbitrary bytes, as the program uses it: through
// the helper process, whose workers run LibRaw. Identification and the exact
// metadata, the description and probe record, the embedded picture,
// unpacking, and for small sensors the own development or LibRaw's, turned
// upright. Any returned error is fine, the helper's failure text included (a
// worker that LibRaw ends costs its file alone); a crash, a leak or an answer
// of the wrong size is not. LibRaw's memory cap is lowered so that a lying
// header takes the error path instead of the fuzzer's memory limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "raw/decode.hpp"
#include "raw/decoder.hpp"
#include "raw/develop.hpp"
#include "raw/probe.hpp"

using namespace lumivane;
using namespace lumivane::raw;

namespace {

// Developments cost time per photosite; bigger sensors stop after unpacking.
constexpr std::uint64_t kMaxDevelopedPhotosites = std::uint64_t{1} << 20;

void expect(bool condition) {
  if (!condition) std::abort();
}

void expect_raw_text(const RawError& error) {
  const std::string text = error.text();
  expect(text.rfind("raw: ", 0) == 0);
}

template <class T>
void expect_image(const formats::RgbImage<T>& image) {
  expect(image.width > 0 && image.height > 0);
  expect(image.rgb.size() == std::size_t{image.width} * image.height * 3);
}

void develop(RawDecoder& decoder, RawImage raw, std::size_t size) {
  auto rect = output_rect(raw);
  if (!rect) return;
  const auto code = raw_orientation(decoder.metadata());
  if (takes_own_development(raw)) {
    const auto mode = static_cast<DemosaicMode>(size % 3);
    auto image = develop_raw(raw, mode);
    if (!image) return;
    expect(image->width == rect->width && image->height == rect->height);
    expect_image(orient_raw_image(std::move(image).value(), code));
    return;
  }
  auto image = decoder.develop_default(raw, *rect);
  if (!image) {
    expect_raw_text(image.error());
    return;
  }
  expect_image(orient_raw_image(std::move(image).value(), code));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto decoder =
      RawDecoder::open_bytes(bytes, DecoderOptions{.metadata = true, .max_raw_memory_mb = 16});
  if (!decoder) {
    expect_raw_text(decoder.error());
    return 0;
  }
  auto described = decoder->describe();
  if (described) {
    if (auto rect = output_rect(*described)) {
      (void)raw_image_probe("fuzz.dng", decoder->metadata(), *rect);
    }
  }
  if (auto picture = decoder->embedded_picture()) {
    expect_image(orient_raw_image(std::move(*picture), raw_orientation(decoder->metadata())));
  }
  auto raw = decoder->unpack();
  if (!raw) {
    expect(raw.error().kind == RawError::Kind::Decode ||
           raw.error().kind == RawError::Kind::UnsupportedStructure);
    return 0;
  }
  expect(raw->samples.size() == raw->width * raw->height * raw->components);
  if (raw->width * raw->height <= kMaxDevelopedPhotosites) {
    develop(*decoder, std::move(raw).value(), size);
  }
  return 0;
}
