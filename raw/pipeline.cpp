#include "raw/pipeline.hpp"

#include <utility>
#include <vector>

#include "raw/decode.hpp"
#include "raw/decoder.hpp"
#include "raw/probe.hpp"

namespace lumivane::raw {
namespace {

// Until the decoder adapter is built, every raw file fails honestly instead
// of yielding a fake frame.
RawError not_built() { return RawError::decode("camera raw decoding is not available yet"); }

}  // namespace

Result<core::ImageProbe, RawError> probe_raw(const std::filesystem::path& path) {
  auto decoder = RawDecoder::open(path);
  if (!decoder) return err(std::move(decoder).error());
  auto raw = decoder->describe();
  if (!raw) return err(std::move(raw).error());
  auto rect = output_rect(*raw);
  if (!rect) return err(std::move(rect).error());
  return raw_image_probe(path, decoder->metadata(), *rect);
}

Result<core::Frame, RawError> decode_raw_frame(const std::filesystem::path& path) {
  const auto no_calibration = [](RawImage&) -> Result<std::vector<std::uint32_t>, RawError> {
    return std::vector<std::uint32_t>{};
  };
  auto decoded = decode_raw_staged(path, Development::MalvarClamped, no_calibration);
  if (!decoded) return err(std::move(decoded).error());
  return std::move(decoded->frame);
}

Result<core::Frame, RawError> decode_raw_with_dark(const std::filesystem::path&,
                                                   const RawMasterDark&, RepairMethod) {
  return err(not_built());
}

Result<core::Frame, RawError> decode_raw_with_hot_map(const std::filesystem::path&,
                                                      const RawHotMap&) {
  return err(not_built());
}

Result<DarklessFrame, RawError> decode_raw_darkless(const std::filesystem::path&,
                                                    DarklessCalibration, FlashSearch) {
  return err(not_built());
}

}  // namespace lumivane::raw
