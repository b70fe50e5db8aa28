/*
 * Answers questions about a raw file from a RawDecoder's metadata, description or embedded
 * picture. Each function that opens a file uses a decoder of its own and passes its errors on, so
 * calls share no state here. raw_image_probe opens nothing: it only turns metadata and a rectangle
 * into the probe record.
 */
#include "raw/probe.hpp"

#include "formats/capture.hpp"
#include "formats/tiff_meta.hpp"
#include "raw/decoder.hpp"
#include "raw/demosaic.hpp"

namespace lumivane::raw {
namespace {

std::optional<std::string> date_text(const std::optional<std::string>& raw_text) {
  if (!raw_text) return std::nullopt;
  return formats::checked_datetime(formats::utf8_lossy(*raw_text));
}

}  // namespace

core::ImageProbe raw_image_probe(const std::filesystem::path& path, const RawMetadata& metadata,
                                 const Rect& output) {
  core::ImageProbe probe;
  probe.path = path;
  probe.taken_at = date_text(metadata.date_time_original);
  // A missing original date and one that checked_datetime turns down both come back empty, so
  // either falls back to the creation date.
  if (!probe.taken_at) probe.taken_at = date_text(metadata.create_date);
  probe.iso = metadata.iso;
  probe.exposure_s = metadata.exposure_s;
  probe.aperture = metadata.aperture;
  // A quarter turn swaps the sides: a 6000 x 4000 rectangle is then shown as 4000 x 6000.
  const auto shown =
      formats::oriented_size(raw_orientation(metadata), static_cast<std::uint32_t>(output.width),
                             static_cast<std::uint32_t>(output.height));
  probe.width = shown.width;
  probe.height = shown.height;
  probe.kind = core::SourceFormat::Raw;
  return probe;
}

Result<RawMosaicInfo, RawError> probe_raw_mosaic(const std::filesystem::path& path) {
  // Only the description is used below, so the metadata is not asked for.
  auto decoder = RawDecoder::open(path, DecoderOptions{.metadata = false});
  if (!decoder) return err(std::move(decoder).error());
  auto raw = decoder->describe();
  if (!raw) return err(std::move(raw).error());
  RawMosaicInfo info;
  info.width = raw->width;
  info.height = raw->height;
  // The pattern is tested only once the image is known to be a colour mosaic.
  info.is_bayer = raw->photometric == Photometric::Cfa && is_bayer_cfa(raw->cfa);
  return info;
}

Result<std::pair<std::uint64_t, std::uint64_t>, RawError> raw_sensor_info(
    const std::filesystem::path& path) {
  auto info = probe_raw_mosaic(path);
  if (!info) return err(std::move(info).error());
  return std::pair{info->width, info->height};
}

Result<formats::Orientation, RawError> read_raw_orientation(const std::filesystem::path& path) {
  auto decoder = RawDecoder::open(path);
  if (!decoder) return err(std::move(decoder).error());
  return raw_orientation(decoder->metadata());
}

Result<std::optional<formats::Rgb8Image>, RawError> raw_thumbnail(
    const std::filesystem::path& path) {
  auto decoder = RawDecoder::open(path);
  if (!decoder) return err(std::move(decoder).error());
  auto picture = decoder->embedded_picture();
  // No readable picture is a success holding an empty optional, so callers have to test both
  // layers.
  if (!picture) return std::optional<formats::Rgb8Image>{};
  return std::optional<formats::Rgb8Image>(
      orient_raw_image(std::move(*picture), raw_orientation(decoder->metadata())));
}

}  // namespace lumivane::raw
