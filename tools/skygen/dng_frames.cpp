/*
 * Turns a rendered 16-bit RGB frame into the Bayer mosaic of a simulated sensor and hands it, with
 * metadata and a preview, to the DNG writer. write_dng_frame checks the levels and then the sizes
 * before dng_frame assembles anything. The other functions rely on those checks: they index the
 * black levels, narrow to 16 bits and subtract black from white without testing again.
 */
#include "tools/skygen/dng_frames.hpp"

#include <algorithm>
#include <cmath>

#include "core/support/numeric.hpp"
#include "core/support/parallel.hpp"

namespace lumivane::tools::skygen {
namespace {

constexpr std::uint32_t kMaxMargin = 1000;
constexpr std::uint32_t kMaxSensorSide = 65535;  // the raw decoder reads no wider sensor
constexpr std::uint32_t kMinSide = 22;           // nor a smaller picture
constexpr std::uint32_t kPreviewSide = 256;

// The black level of the 2 × 2 cell that holds (x, y), counted from the
// active area's corner.
std::uint32_t cell_black(const RawOptions& raw, std::uint32_t x, std::uint32_t y) {
  // Four levels are stored row by row: (1, 0) takes index 1 and (0, 1) index 2. A single level
  // serves all cells, so the list must not be empty.
  return raw.black.size() == 4 ? raw.black[(y % 2) * 2 + (x % 2)] : raw.black.front();
}

}  // namespace

Result<void> check_raw_options(const RawOptions& raw) {
  if (raw.white == 0 || raw.white > 65535) return err(std::string("--white must be 1 to 65535"));
  if (raw.black.size() != 1 && raw.black.size() != 4) {
    return err(std::string("--black takes one level or four, one per 2 x 2 cell"));
  }
  // With white at most 65535, this bound makes every black level fit a 16-bit sample and keeps
  // white minus black at 1 or more.
  for (std::uint32_t b : raw.black) {
    if (b >= raw.white) return err(std::string("every black level must lie below the white level"));
  }
  if (raw.margin > kMaxMargin) {
    return err("--margin must be at most " + std::to_string(kMaxMargin));
  }
  return Ok{};
}

std::uint32_t sensor_side(std::uint32_t frame_side, const RawOptions& raw) noexcept {
  return frame_side + 2 * raw.margin;
}

std::vector<std::uint16_t> sample_mosaic(const Image16& stored, const RawOptions& raw) {
  const std::uint32_t m = raw.margin;
  const std::uint32_t sw = sensor_side(stored.width, raw);
  const std::uint32_t sh = sensor_side(stored.height, raw);
  std::vector<std::uint16_t> mosaic(std::size_t{sw} * sh);
  // Each sensor row writes only its own slice of mosaic and the inputs are only read, so disjoint
  // row ranges need no locking.
  parallel_rows(sh, [&](std::size_t begin, std::size_t end) {
    for (std::size_t sy = begin; sy < end; ++sy) {
      std::uint16_t* row = mosaic.data() + sy * sw;
      // Active-area coordinates (s − m) plus 2m: masked photosites would go
      // negative, and adding an even number keeps every cell's parity.
      const auto ay = static_cast<std::uint32_t>(sy) + m;
      const bool masked_row = sy < m || sy >= std::size_t{m} + stored.height;
      for (std::uint32_t sx = 0; sx < sw; ++sx) {
        // With a margin of 3, the first active column sx = 3 becomes 6, even like active column 0,
        // and the masked column before it becomes 5, odd like column −1.
        const std::uint32_t ax = sx + m;
        const std::uint32_t black = cell_black(raw, ax, ay);
        if (masked_row || sx < m || sx >= m + stored.width) {
          row[sx] = static_cast<std::uint16_t>(black);
          continue;
        }
        // Reached only for active photosites. In the margin these unsigned subtractions would
        // wrap, which is why the masked case leaves the loop body first.
        const std::size_t pixel = (sy - m) * stored.width + (sx - m);
        const std::uint32_t sample = stored.rgb[pixel * 3 + dng::cfa_colour(raw.cfa, ax, ay)];
        // The sum is formed in 32 bits, so it cannot wrap before the clip: with black 512 and
        // white 65535, a sample of 65500 gives 66012 and is stored as 65535.
        row[sx] = static_cast<std::uint16_t>(std::min(sample + black, raw.white));
      }
    }
  });
  return mosaic;
}

dng::Preview make_preview(const Image16& stored, const RawOptions& raw, int jpeg_quality) {
  const std::uint32_t longer = std::max(stored.width, stored.height);
  // Rounded up so the longer side never exceeds 256: 6000 pixels give blocks of 24 and a side of
  // 250. Frames of up to 256 pixels get block 1 and keep their size.
  const std::uint32_t block = (longer + kPreviewSide - 1) / kPreviewSide;
  dng::Preview p;
  p.encoding = raw.preview;
  p.jpeg_quality = jpeg_quality;
  // Rounding up gives a partial last block its own pixel: 4000 pixels in blocks of 24 make 167,
  // the last covering 16.
  p.width = (stored.width + block - 1) / block;
  p.height = (stored.height + block - 1) / block;
  p.rgb.resize(std::size_t{p.width} * p.height * 3);
  // The range a development maps to full scale: up to white, less black.
  const double full = std::max<double>(raw.white - raw.black.front(), 1);
  for (std::uint32_t py = 0; py < p.height; ++py) {
    const std::uint32_t y1 = std::min(stored.height, (py + 1) * block);
    for (std::uint32_t px = 0; px < p.width; ++px) {
      const std::uint32_t x1 = std::min(stored.width, (px + 1) * block);
      double sum[3] = {0, 0, 0};
      for (std::uint32_t y = py * block; y < y1; ++y) {
        for (std::uint32_t x = px * block; x < x1; ++x) {
          const std::uint16_t* s = stored.rgb.data() + (std::size_t{y} * stored.width + x) * 3;
          for (int c = 0; c < 3; ++c) sum[c] += s[c];
        }
      }
      // Counts the pixels really summed, so cut-off blocks at the right and bottom edges are not
      // darkened.
      const double count = static_cast<double>(y1 - py * block) * (x1 - px * block);
      std::uint8_t* out = p.rgb.data() + (std::size_t{py} * p.width + px) * 3;
      for (int c = 0; c < 3; ++c) {
        // Stored samples carry no black level yet, so none is subtracted here. Averages above
        // full, which the mosaic would clip, are held at 1. A quarter of full scale has the root
        // 0.5, hence 127.5, and comes out as 128.
        const double level = std::min(sum[c] / count / full, 1.0);
        // sqrt is correctly rounded, so the bytes match on every machine.
        out[c] = round_half_up<std::uint8_t>(255.0 * std::sqrt(level));
      }
    }
  }
  return p;
}

dng::DngImage dng_frame(const Image16& stored, const CaptureData& capture, const RawOptions& raw,
                        int jpeg_quality) {
  dng::DngImage d;
  d.width = sensor_side(stored.width, raw);
  d.height = sensor_side(stored.height, raw);
  d.samples = sample_mosaic(stored, raw);
  d.cfa = raw.cfa;
  d.black_level = raw.black;
  d.white_level = raw.white;
  d.active_area = dng::Rect{raw.margin, raw.margin, stored.width, stored.height};
  // The crop's origin counts from the active area, not the sensor, so it stays 0, 0 whatever the
  // margin.
  d.default_crop = dng::Rect{0, 0, stored.width, stored.height};
  // Both illuminants get the same matrix, so a reader that interpolates between them arrives at
  // the same colours for any white point.
  d.color_matrices = {{dng::kIlluminantA, dng::srgb_color_matrix()},
                      {dng::kIlluminantD65, dng::srgb_color_matrix()}};
  d.as_shot_neutral = std::array<double, 3>{1, 1, 1};
  d.orientation = capture.orientation;
  d.exif = exif_data(capture);
  if (raw.preview != dng::PreviewEncoding::None) {
    d.preview = make_preview(stored, raw, jpeg_quality);
  } else {
    d.preview.encoding = dng::PreviewEncoding::None;
  }
  return d;
}

Result<void> write_dng_frame(const std::filesystem::path& path, const Image16& stored,
                             const CaptureData& capture, const RawOptions& raw, int jpeg_quality) {
  // Runs first because sensor_side below uses the margin, which is bounded only by this check.
  if (auto ok = check_raw_options(raw); !ok) return err(path.string() + ": " + ok.error());
  if (stored.width < kMinSide || stored.height < kMinSide) {
    return err(path.string() + ": dng frames need at least 22 x 22 pixels");
  }
  // The margin counts twice: a 65000-pixel side fits by itself, but a margin of 300 makes it 65600
  // and the frame is refused.
  if (sensor_side(stored.width, raw) > kMaxSensorSide ||
      sensor_side(stored.height, raw) > kMaxSensorSide) {
    return err(path.string() + ": the sensor with its margin exceeds 65535 photosites a side");
  }
  return dng::write_dng(path, dng_frame(stored, capture, raw, jpeg_quality));
}

}  // namespace lumivane::tools::skygen
