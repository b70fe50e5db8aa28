#include "raw/demosaic.hpp"

#include <algorithm>
#include <cmath>

#include "core/support/invariant.hpp"
#include "core/support/numeric.hpp"
#include "core/support/parallel.hpp"
#include "raw/buffers.hpp"

namespace lumivane::raw {
namespace {

using Rgb = std::array<float, 3>;

// Rows developed before they are placed turned: a quarter turn then writes
// runs of this many pixels into each destination row.
constexpr std::uint32_t kTurnedBlock = 64;

float clamp_to(float v, float lo, float hi) noexcept {
  // Bounds that are not numbers (a cell whose white equals its black) leave
  // the estimate as it is.
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

float min4(float a, float b, float c, float d) noexcept {
  return std::min(std::min(a, b), std::min(c, d));
}
float max4(float a, float b, float c, float d) noexcept {
  return std::max(std::max(a, b), std::max(c, d));
}

// The two missing colours of an interior photosite from its 5 × 5
// neighbourhood; p points at the photosite, s is the mosaic's stride.
void interpolate_interior(const float* p, std::ptrdiff_t s, std::uint8_t own, std::uint8_t hcol,
                          std::uint8_t vcol, DemosaicMode mode, Rgb& rgb) noexcept {
  const float P = p[0];
  const float W = p[-1];
  const float E = p[1];
  const float N = p[-s];
  const float S = p[s];
  const float diag = p[-s - 1] + p[-s + 1] + p[s - 1] + p[s + 1];
  if (own != kGreen) {
    const float cross = W + E + N + S;
    const float far = p[-2] + p[2] + p[-2 * s] + p[2 * s];
    const std::uint8_t opposite = own == kRed ? kBlue : kRed;
    float green = 0.0f;
    float other = 0.0f;
    if (mode == DemosaicMode::Bilinear) {
      green = cross * 0.25f;
      other = diag * 0.25f;
    } else {
      green = (2.0f * cross + 4.0f * P - far) * 0.125f;
      other = (-1.5f * far + 2.0f * diag + 6.0f * P) * 0.125f;
      if (mode == DemosaicMode::MalvarClamped) {
        green = clamp_to(green, min4(W, E, N, S), max4(W, E, N, S));
        const float nw = p[-s - 1];
        const float ne = p[-s + 1];
        const float sw = p[s - 1];
        const float se = p[s + 1];
        other = clamp_to(other, min4(nw, ne, sw, se), max4(nw, ne, sw, se));
      }
    }
    rgb[kGreen] = green;
    rgb[opposite] = other;
    return;
  }
  float horizontal = 0.0f;
  float vertical = 0.0f;
  if (mode == DemosaicMode::Bilinear) {
    horizontal = (W + E) * 0.5f;
    vertical = (N + S) * 0.5f;
  } else {
    const float farh = p[-2] + p[2];
    const float farv = p[-2 * s] + p[2 * s];
    horizontal = (0.5f * farv + 4.0f * (W + E) + 5.0f * P - farh - diag) * 0.125f;
    vertical = (0.5f * farh + 4.0f * (N + S) + 5.0f * P - farv - diag) * 0.125f;
    if (mode == DemosaicMode::MalvarClamped) {
      horizontal = clamp_to(horizontal, std::min(W, E), std::max(W, E));
      vertical = clamp_to(vertical, std::min(N, S), std::max(N, S));
    }
  }
  if (hcol < 3) rgb[hcol] = horizontal;
  if (vcol < 3) rgb[vcol] = vertical;
}

// Mean of the photosites of colour k in the window of the given radius,
// clipped to the neighbourhood; false when it holds none.
bool window_mean(const DemosaicInput& in, std::uint64_t x, std::uint64_t y, std::uint64_t radius,
                 std::uint8_t k, float& mean) noexcept {
  const Rect& n = in.neighbourhood;
  const std::uint64_t r0 = std::max(y >= radius ? y - radius : 0, n.y);
  const std::uint64_t r1 = std::min(y + radius, n.y + n.height - 1);
  const std::uint64_t c0 = std::max(x >= radius ? x - radius : 0, n.x);
  const std::uint64_t c1 = std::min(x + radius, n.x + n.width - 1);
  if (r0 > r1 || c0 > c1) return false;
  float sum = 0.0f;
  std::uint32_t count = 0;
  for (std::uint64_t r = r0; r <= r1; ++r) {
    const float* row = in.mosaic.data() + r * in.stride;
    for (std::uint64_t c = c0; c <= c1; ++c) {
      if (in.pattern->at(r, c) != k) continue;
      sum += row[c];
      ++count;
    }
  }
  if (count == 0) return false;
  mean = sum / static_cast<float>(count);
  return true;
}

void interpolate_border(const DemosaicInput& in, std::uint64_t x, std::uint64_t y, std::uint8_t own,
                        Rgb& rgb) noexcept {
  for (std::uint8_t k = 0; k < 3; ++k) {
    if (k == own) continue;
    float mean = 0.0f;
    if (window_mean(in, x, y, 1, k, mean) || window_mean(in, x, y, 2, k, mean)) rgb[k] = mean;
  }
}

void apply_colour(const ColourParams& colour, Rgb& rgb) noexcept {
  const float r = rgb[0] * colour.wb[0];
  const float g = rgb[1] * colour.wb[1];
  const float b = rgb[2] * colour.wb[2];
  Rgb out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& m = colour.cam_to_rgb[i];
    const float v = m[0] * r + m[1] * g + m[2] * b;
    out[i] = v < 0.0f ? 0.0f : v;
  }
  float largest = -INFINITY;
  for (float c : out) {
    if (!std::isnan(c) && c > largest) largest = c;
  }
  if (largest > 1.0f) {
    constexpr float kSqrt3 = 1.7320508f;
    const float level = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]) / kSqrt3;
    for (float& c : out) c = (c / largest + level) * 0.5f;
  }
  rgb = out;
}

std::uint16_t to_sample(float linear) noexcept {
  // Halves away from zero: for the values that survive the clamp to 0 this is
  // rounding half up, and truncating a non-negative double equals its floor.
  return saturating_cast<std::uint16_t>(static_cast<double>(srgb_transfer(linear) * 65535.0f) +
                                        0.5);
}

}  // namespace

float srgb_transfer(float c) noexcept {
  if (c <= 0.00304f) return 12.92f * c;
  return 1.055f * std::pow(c, 0.41666666f) - 0.055f;
}

bool is_bayer_cfa(const CfaPattern& pattern) noexcept {
  for (std::uint64_t r = 0; r < 6; ++r) {
    for (std::uint64_t k = 0; k < 6; ++k) {
      if (pattern.at(r, k) != pattern.at(r % 2, k % 2)) return false;
    }
  }
  const std::uint8_t a = pattern.at(0, 0);
  const std::uint8_t b = pattern.at(0, 1);
  const std::uint8_t c = pattern.at(1, 0);
  const std::uint8_t d = pattern.at(1, 1);
  const auto red_and_blue = [](std::uint8_t u, std::uint8_t v) {
    return u != v && (u == kRed || u == kBlue) && (v == kRed || v == kBlue);
  };
  return (a == kGreen && d == kGreen && red_and_blue(b, c)) ||
         (b == kGreen && c == kGreen && red_and_blue(a, d));
}

void demosaic_rows(std::uint64_t row, std::span<std::uint16_t> out, const DemosaicInput& in,
                   bool bayer) {
  const Rect& o = in.output;
  const Rect& n = in.neighbourhood;
  invariant(row < o.height && out.size() == o.width * 3, "demosaic row outside the output");
  const std::uint64_t y = o.y + row;
  const bool row_interior = bayer && n.y + 2 <= y && y + 2 < n.y + n.height;
  // Interior columns: [x_lo, x_hi) in sensor coordinates.
  const std::uint64_t x_lo = n.x + 2;
  const std::uint64_t x_hi = n.x + n.width >= 2 ? n.x + n.width - 2 : 0;
  const auto s = static_cast<std::ptrdiff_t>(in.stride);
  const float* mosaic_row = in.mosaic.data() + y * in.stride;
  const auto* pattern_row = in.pattern->table.data() + (y % kCfaTableSide) * kCfaTableSide;
  const auto* pattern_next = in.pattern->table.data() + ((y + 1) % kCfaTableSide) * kCfaTableSide;
  for (std::uint64_t j = 0; j < o.width; ++j) {
    const std::uint64_t x = o.x + j;
    const std::uint64_t cx = x % kCfaTableSide;
    const std::uint8_t own = pattern_row[cx];
    Rgb rgb{0.0f, 0.0f, 0.0f};
    if (own < 3) rgb[own] = mosaic_row[x];
    if (row_interior && x >= x_lo && x < x_hi) {
      const std::uint8_t hcol = pattern_row[(x + 1) % kCfaTableSide];
      const std::uint8_t vcol = pattern_next[cx];
      interpolate_interior(mosaic_row + x, s, own, hcol, vcol, in.mode, rgb);
    } else {
      interpolate_border(in, x, y, own, rgb);
    }
    if (in.colour) apply_colour(*in.colour, rgb);
    std::uint16_t* px = out.data() + j * 3;
    px[0] = to_sample(rgb[0]);
    px[1] = to_sample(rgb[1]);
    px[2] = to_sample(rgb[2]);
  }
}

std::vector<std::uint16_t> demosaic_image(const DemosaicInput& in, formats::Orientation code) {
  const Rect& o = in.output;
  const Rect& n = in.neighbourhood;
  invariant(in.pattern != nullptr, "demosaic needs a colour-filter pattern");
  invariant(in.stride > 0 && rect_inside(n, in.stride, in.mosaic.size() / in.stride),
            "demosaic neighbourhood outside the mosaic");
  invariant(o.x >= n.x && o.y >= n.y && o.x + o.width <= n.x + n.width &&
                o.y + o.height <= n.y + n.height,
            "demosaic output outside the neighbourhood");
  invariant(o.width <= UINT32_MAX && o.height <= UINT32_MAX, "demosaic output too large");
  const bool bayer = is_bayer_cfa(*in.pattern);
  const std::size_t row_samples = static_cast<std::size_t>(o.width) * 3;
  std::vector<std::uint16_t> out;
  reserve_huge(out, row_samples * o.height);
  out.resize(row_samples * o.height, 0);
  if (code == formats::Orientation::Identity) {
    parallel_rows(o.height, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        demosaic_rows(r, std::span(out).subspan(r * row_samples, row_samples), in, bayer);
      }
    });
    return out;
  }
  // Turned output: blocks of rows are developed into a scratch buffer and
  // placed straight into their turned positions, as the still-image loaders do.
  const auto width = static_cast<std::uint32_t>(o.width);
  const auto height = static_cast<std::uint32_t>(o.height);
  const std::size_t blocks = (o.height + kTurnedBlock - 1) / kTurnedBlock;
  parallel_rows(blocks, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint16_t> scratch(row_samples * kTurnedBlock);
    for (std::size_t b = begin; b < end; ++b) {
      const auto y0 = static_cast<std::uint32_t>(b * kTurnedBlock);
      const std::uint32_t count = std::min(kTurnedBlock, height - y0);
      for (std::uint32_t k = 0; k < count; ++k) {
        demosaic_rows(y0 + k, std::span(scratch).subspan(k * row_samples, row_samples), in, bayer);
      }
      formats::place_rows<std::uint16_t>(
          code, width, height, y0, count,
          std::span<const std::uint16_t>(scratch).first(count * row_samples), out);
    }
  });
  return out;
}

}  // namespace lumivane::raw
