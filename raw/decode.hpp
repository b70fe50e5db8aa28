#pragma once
// One camera raw file into the core's frame: decode, optional work on the
// mosaic (calibration, flash detection), development, orientation, and the
// photosites that work found translated into pixels of the finished frame.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/frame.hpp"
#include "core/support/function_ref.hpp"
#include "core/support/result.hpp"
#include "formats/orient.hpp"
#include "raw/error.hpp"
#include "raw/mosaic.hpp"

namespace lumivane::raw {

/// How the mosaic becomes RGB: the decoder's own default development, or the
/// own development with one of the three interpolations.
enum class Development : std::uint8_t { Decoder = 0, Bilinear = 1, Malvar = 2, MalvarClamped = 3 };

/// The work done on the decoded mosaic before development. It may change the
/// samples in place and answers sensor photosites (row × sensor width +
/// column) to report, or an error that ends the decode.
using MosaicStage = FunctionRef<Result<std::vector<std::uint32_t>, RawError>(RawImage&)>;

struct RawDecodeResult {
  core::Frame frame;
  std::vector<std::uint32_t> hot_sites;  ///< pixel indices y × width + x of the frame
};

/// Whether the own development takes this raw: a colour-filter array of one
/// component whose pattern is made of red, green and blue, all three.
bool takes_own_development(const RawImage& raw) noexcept;

/// Decodes the file, runs `stage` on the mosaic, develops, turns the picture
/// upright by the metadata and builds the Raw frame; `while_unpacking` runs on
/// the calling thread while the decoder's helper unpacks the samples (see
/// RawDecoder::unpack). Io, Decode, UnsupportedStructure or the stage's
/// error. Any thread.
Result<RawDecodeResult, RawError> decode_raw_staged(
    const std::filesystem::path& path, Development development, MosaicStage stage,
    FunctionRef<void()> while_unpacking = [] {});

/// The sensor photosites that lie in `rect`, as pixel indices of the picture
/// turned by `code` whose width is `frame_width`; in list order, the list's
/// storage reused. `sensor_width` must not be 0 unless the list is empty.
std::vector<std::uint32_t> hot_sites_to_crop(std::vector<std::uint32_t> sites,
                                             std::uint64_t sensor_width, const Rect& rect,
                                             formats::Orientation code, std::uint32_t frame_width);

}  // namespace lumivane::raw
