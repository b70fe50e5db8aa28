#include "raw/pipeline.hpp"

namespace lumivane::raw {
namespace {

// Until the decoder adapter is built, every raw file fails honestly instead
// of yielding a fake frame.
RawError not_built() { return RawError::decode("camera raw decoding is not available yet"); }

}  // namespace

Result<core::ImageProbe, RawError> probe_raw(const std::filesystem::path&) {
  return err(not_built());
}

Result<core::Frame, RawError> decode_raw_frame(const std::filesystem::path&) {
  return err(not_built());
}

}  // namespace lumivane::raw
