// The PNG decoder and its probe on arbitrary bytes.
#include "fuzz/decoder_harness.hpp"

using namespace lumivane::formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzzing::fuzz_decoder(data, size, probe_png, decode_png,
                               static_cast<Orientation>(size % 8));
}
