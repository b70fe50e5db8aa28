// The JPEG decoder and its probe on arbitrary bytes; every third input takes
// its orientation from its own EXIF block, and every other one is decoded
// reduced, as thumbnails are.
#include "fuzz/decoder_harness.hpp"

using namespace lumivane::formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const JpegOrientation code =
      size % 3 == 0 ? kOrientationFromFile : JpegOrientation(static_cast<Orientation>(size % 8));
  const bool reduced = (size / 2) % 2 == 0;  // both sample depths, see the harness
  const auto decode = [reduced](std::FILE* file, RowSink& sink, JpegOrientation orientation,
                                const DecodeLimits& limits) {
    JpegReduction reduction{64, 1, {}};
    return decode_jpeg(file, sink, orientation, limits, reduced ? &reduction : nullptr);
  };
  return fuzzing::fuzz_decoder(data, size, probe_jpeg, decode, code);
}
