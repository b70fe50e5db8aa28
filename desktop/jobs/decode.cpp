/*
 * Sends a path to the camera raw pipeline or the still-image readers and turns either side's error
 * into plain text. Raw decodes and probes run inside raw_guarded, so an exception escaping them
 * also comes back as text. The probes then feed the sizing functions: probe_frames gives one per
 * path, and series_size picks the common size, with a zero width or height marking a file to leave
 * out. Nothing is kept between calls.
 */
#include "desktop/jobs/decode.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "formats/decode.hpp"
#include "formats/read.hpp"
#include "raw/extensions.hpp"
#include "raw/pipeline.hpp"

namespace lumivane::jobs {
namespace {

// Past four the threads mostly wait for the file's one Huffman decoding.
constexpr std::uint32_t kMostDecodeBands = 4;

}  // namespace

Result<core::Frame, std::string> decode_frame(const std::filesystem::path& path) {
  return decode_frame(path, [] {});
}

Result<core::Frame, std::string> decode_frame(const std::filesystem::path& path,
                                              FunctionRef<void()> while_unpacking) {
  if (raw::is_raw_extension(path)) {
    // The return type is spelled out because the lambda returns both an err and a frame, and
    // because raw_guarded takes its own return type from this call.
    return raw_guarded(kRawDecoderPanicked, [&]() -> Result<core::Frame, std::string> {
      auto frame = raw::decode_raw_frame(path, while_unpacking);
      if (!frame) return err(frame.error().text());
      return std::move(frame).value();
    });
  }
  auto frame = formats::load_frame_auto(path);
  if (!frame) return err(frame.error().text());
  return std::move(frame).value();
}

Result<core::Frame, std::string> decode_frame_banded(const std::filesystem::path& path,
                                                     std::uint32_t bands, formats::BandTurn* turn) {
  // A raw file has no banded decode, so `bands` and `turn` go unused here and the raw guard still
  // applies.
  if (raw::is_raw_extension(path)) return decode_frame(path);
  auto frame = formats::load_frame_banded(path, bands, turn);
  if (!frame) return err(frame.error().text());
  return std::move(frame).value();
}

std::optional<formats::Rgb8Image> decode_jpeg_rgb8_banded(const std::filesystem::path& path,
                                                          std::uint32_t bands,
                                                          formats::RowWatcher* watcher) {
  if (raw::is_raw_extension(path)) return std::nullopt;
  return formats::load_jpeg_rgb8_banded(path, bands, watcher);
}

std::uint32_t decode_bands(std::size_t pool_threads, std::uint32_t decoding) noexcept {
  // The zero test also protects the division below. With 4 pool threads and 4 decodes the answer
  // is 1.
  if (decoding == 0 || pool_threads <= decoding) return 1;
  // Rounded up: a thread left idle costs more than the little bands add.
  const std::size_t share = (pool_threads + decoding - 1) / decoding;
  // With 8 pool threads, 3 decodes get (8 + 2) / 3 = 3 bands each, while a single decode has a
  // share of 8 and is cut to 4.
  return static_cast<std::uint32_t>(std::min<std::size_t>(share, kMostDecodeBands));
}

Result<core::ImageProbe, std::string> probe_input(const std::filesystem::path& path) {
  if (raw::is_raw_extension(path)) {
    return raw_guarded(kRawProberPanicked, [&]() -> Result<core::ImageProbe, std::string> {
      auto probe = raw::probe_raw(path);
      if (!probe) return err(probe.error().text());
      return std::move(probe).value();
    });
  }
  auto probe = formats::probe_image_auto(path);
  if (!probe) return err(probe.error().text());
  // A size the decoders refuse is refused here with their text, before a
  // run plans its memory by it and refuses the run for the budget instead.
  if (auto fits = formats::check_limits(probe->width, probe->height, 2, formats::DecodeLimits{});
      !fits) {
    return err(fits.error().text());
  }
  return std::move(probe).value();
}

std::uint64_t decode_peak_bytes(const core::ImageProbe& probe) noexcept {
  const std::uint64_t frame = core::frame_bytes(probe.width, probe.height);
  return probe.kind == core::SourceFormat::Raw ? 3 * frame : 2 * frame;
}

core::ImageProbe unreadable_probe(const std::filesystem::path& path) {
  core::ImageProbe probe;
  probe.path = path;
  return probe;
}

std::vector<core::ImageProbe> probe_frames(std::span<const std::string> paths,
                                           FunctionRef<bool()> cancelled) {
  std::vector<core::ImageProbe> probes;
  probes.reserve(paths.size());
  for (const std::string& path : paths) {
    // The loop goes on after a cancel instead of stopping, so that result i still belongs to
    // paths[i].
    if (cancelled()) {
      probes.push_back(unreadable_probe(path));
      continue;
    }
    auto probe = probe_input(path);
    probes.push_back(probe ? std::move(probe).value() : unreadable_probe(path));
  }
  return probes;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> series_size(
    std::span<const core::ImageProbe> probes) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> counts;
  for (const core::ImageProbe& probe : probes) {
    // Unreadable probes have no vote; otherwise a series of mostly failed files would elect 0 × 0.
    if (probe.width == 0 || probe.height == 0) continue;
    ++counts[{probe.width, probe.height}];
  }
  if (counts.empty()) return std::nullopt;
  // Compared left to right: with two frames of 6000 × 4000 and two of 4000 × 6000, count and area
  // tie and the width 6000 wins. The area is widened first, since a 32-bit product could wrap.
  const auto rank = [](const auto& entry) {
    const auto [size, count] = entry;
    return std::tuple(count, std::uint64_t{size.first} * size.second, size.first, size.second);
  };
  auto best = counts.begin();
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    // Width and height are part of the rank, so two different sizes never tie and the result does
    // not depend on the map's order.
    if (rank(*it) >= rank(*best)) best = it;
  }
  return best->first;
}

}  // namespace lumivane::jobs
