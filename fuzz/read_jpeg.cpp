// The JPEG decoder and its probe on arbitrary bytes; every third input takes
// its orientation from its own EXIF block.
#include "fuzz/decoder_harness.hpp"

using namespace lumivane::formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const JpegOrientation code =
      size % 3 == 0 ? kOrientationFromFile : JpegOrientation(static_cast<Orientation>(size % 8));
  return fuzzing::fuzz_decoder(data, size, probe_jpeg, decode_jpeg, code);
}
