// The camera-raw decoder on arbitrary bytes, as the program uses it: through
// the helper process, whose worker runs LibRaw. Identification and the exact
// metadata, the description and probe record, the embedded picture,
// unpacking, and for small sensors the own development or LibRaw's, turned
// upright. Any returned error is fine; a crash, a leak or an answer of the
// wrong size is not, and neither is a worker that died on the input (the
// program would survive it, but it is a fault of LibRaw or of the adapter
// all the same). One resident worker takes input after input, as a fork per
// input would cost more than most decodes, and its coverage comes back to
// the fuzzer. LibRaw's memory cap is lowered so that a lying header takes
// the error path instead of the fuzzer's memory limit; the pool runs on the
// calling thread, as parallel fuzzing jobs already fill the machine.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "core/support/parallel.hpp"
#include "fuzz/raw_resident.hpp"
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

void decode(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto decoder =
      RawDecoder::open_bytes(bytes, DecoderOptions{.metadata = true, .max_raw_memory_mb = 16});
  if (!decoder) {
    expect_raw_text(decoder.error());
    return;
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
    return;
  }
  expect(raw->samples.size() == raw->width * raw->height * raw->components);
  if (raw->width * raw->height <= kMaxDevelopedPhotosites) {
    develop(*decoder, std::move(raw).value(), size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const GlobalPool pool(1);
  static const bool resident = [] {
    helper::use_resident_worker(true);
    return true;
  }();
  (void)resident;
  decode(data, size);
  // The decoder is closed: the worker has finished with this input.
  if (!helper::resident_worker_survived()) {
    std::fputs("the camera-raw worker died on this input (its report is above)\n", stderr);
    std::abort();
  }
  return 0;
}
