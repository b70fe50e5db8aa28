#include "raw/decode.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "core/support/parallel.hpp"
#include "raw/decoder.hpp"
#include "raw/develop.hpp"
#include "raw/probe.hpp"
#include "raw/transfer.hpp"

namespace lumivane::raw {
namespace {

// Held by the one development under way in this process, from the mapping
// of a file's samples to its picture. A development holds a frame's mosaic
// and picture (190 MB at 24 megapixels) and keeps the pool busy on its own:
// four stacking loaders whose unpacks ended together held five pictures at
// once and finished no sooner. The helpers still unpack side by side.
std::mutex& development_slot() {
  static std::mutex slot;
  return slot;
}

DemosaicMode demosaic_mode(Development development) {
  switch (development) {
    case Development::Bilinear: return DemosaicMode::Bilinear;
    case Development::Malvar: return DemosaicMode::Malvar;
    default: return DemosaicMode::MalvarClamped;
  }
}

}  // namespace

bool takes_own_development(const RawImage& raw) noexcept {
  if (raw.photometric != Photometric::Cfa || raw.components != 1) return false;
  const std::string& name = raw.cfa.name;
  if (name.find_first_not_of("RGB") != std::string::npos) return false;
  return name.find('R') != std::string::npos && name.find('G') != std::string::npos &&
         name.find('B') != std::string::npos;
}

namespace {

// The file's samples through the stage into its frame, the development in
// a slot of its own.
Result<RawDecodeResult, RawError> unpack_and_develop(RawDecoder& decoder, Development development,
                                                     MosaicStage stage,
                                                     FunctionRef<void()> while_unpacking) {
  std::unique_lock slot(development_slot(), std::defer_lock);
  auto unpacked = decoder.unpack(
      [&] {
        // The curve's table is made once, on first use: here rather than in
        // front of the development's first row.
        if (development != Development::Decoder) (void)TransferTable::shared();
        while_unpacking();
      },
      [&] { slot.lock(); });
  if (!unpacked) return err(std::move(unpacked).error());
  RawImage raw = std::move(unpacked).value();
  auto rect = output_rect(raw);
  if (!rect) return err(std::move(rect).error());
  const std::uint64_t sensor_width = raw.width;

  auto sites = stage(raw);
  if (!sites) return err(std::move(sites).error());

  // The own development places its rows turned; the decoder's picture is
  // turned afterwards. Both are the same orient_raw_image turn.
  const formats::Orientation code = raw_orientation(decoder.metadata());
  const bool own = development != Development::Decoder && takes_own_development(raw);
  Result<formats::Rgb16Image, RawError> picture =
      own ? develop_mosaic(raw, demosaic_mode(development), code)
          : decoder.develop_default(raw, *rect);
  raw = RawImage{};  // the mosaic is not needed past development
  if (!picture) return err(std::move(picture).error());
  formats::Rgb16Image upright =
      own ? std::move(picture).value() : orient_raw_image(std::move(picture).value(), code);
  std::vector<std::uint32_t> hot =
      hot_sites_to_crop(std::move(sites).value(), sensor_width, *rect, code, upright.width);
  return RawDecodeResult{
      core::Frame(std::move(upright.rgb), upright.width, upright.height, core::SourceFormat::Raw),
      std::move(hot)};
}

}  // namespace

Result<RawDecodeResult, RawError> decode_raw_staged(const std::filesystem::path& path,
                                                    Development development, MosaicStage stage,
                                                    FunctionRef<void()> while_unpacking) {
  auto decoder = RawDecoder::open(path);
  if (!decoder) return err(std::move(decoder).error());
  // Isolated: a thread that holds the development slot and waits for its
  // rows on the pool must not take up another file's decode there, which
  // would wait for the slot it holds.
  std::optional<Result<RawDecodeResult, RawError>> decoded;
  isolated(
      [&] { decoded.emplace(unpack_and_develop(*decoder, development, stage, while_unpacking)); });
  return std::move(*decoded);
}

std::vector<std::uint32_t> hot_sites_to_crop(std::vector<std::uint32_t> sites,
                                             std::uint64_t sensor_width, const Rect& rect,
                                             formats::Orientation code, std::uint32_t frame_width) {
  if (sites.empty()) return sites;
  const auto sw = static_cast<std::uint32_t>(sensor_width);
  const auto rx = static_cast<std::uint32_t>(rect.x);
  const auto ry = static_cast<std::uint32_t>(rect.y);
  const auto cw = static_cast<std::uint32_t>(rect.width);
  const auto ch = static_cast<std::uint32_t>(rect.height);
  std::size_t kept = 0;
  for (const std::uint32_t site : sites) {
    const std::uint32_t column = site % sw;
    const std::uint32_t row = site / sw;
    if (column < rx || row < ry) continue;
    const std::uint32_t cx = column - rx;
    const std::uint32_t cy = row - ry;
    if (cx >= cw || cy >= ch) continue;
    std::uint32_t x = cx;
    std::uint32_t y = cy;
    switch (code) {
      case formats::Orientation::Identity: break;
      case formats::Orientation::MirrorX: x = cw - 1 - cx; break;
      case formats::Orientation::Rotate180:
        x = cw - 1 - cx;
        y = ch - 1 - cy;
        break;
      case formats::Orientation::MirrorY: y = ch - 1 - cy; break;
      case formats::Orientation::Transpose:
        x = cy;
        y = cx;
        break;
      case formats::Orientation::Rotate90:
        x = ch - 1 - cy;
        y = cx;
        break;
      case formats::Orientation::Transverse:
        x = ch - 1 - cy;
        y = cw - 1 - cx;
        break;
      case formats::Orientation::Rotate270:
        x = cy;
        y = cw - 1 - cx;
        break;
    }
    sites[kept++] = x + y * frame_width;
  }
  sites.resize(kept);
  return sites;
}

}  // namespace lumivane::raw
