#include "core/calibrate.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <variant>

#include "core/neighbourhood.hpp"
#include "core/spark.hpp"
#include "core/support/invariant.hpp"
#include "core/support/parallel.hpp"

namespace lumivane::core {
namespace {

// Fewer usable ring cells than this and a hot pixel has too little
// background to be judged; it is left alone.
constexpr std::size_t kMinRingCells = 5;
constexpr std::uint64_t kNoiseStep = 97;

// g++ at -O2 vectorises only loops of a known trip count, hence the blocks.
constexpr std::size_t kBlock = 32;

void subtract_row(std::uint16_t* __restrict frame, const std::uint16_t* __restrict dark,
                  std::size_t n) {
  const auto sub = [](std::uint16_t f, std::uint16_t d) -> std::uint16_t {
    return f > d ? static_cast<std::uint16_t>(f - d) : std::uint16_t{0};
  };
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    for (std::size_t j = 0; j < kBlock; ++j) frame[i + j] = sub(frame[i + j], dark[i + j]);
  }
  for (; i < n; ++i) frame[i] = sub(frame[i], dark[i]);
}

// Pairs frame and dark row by row, only the rows both hold; each row is one
// task, so the split of the pool cannot change a sample.
void subtract_dark(std::span<std::uint16_t> frame, std::span<const std::uint16_t> dark,
                   std::size_t row_len) {
  const std::size_t n = std::min(frame.size(), dark.size());
  if (n == 0 || row_len == 0) return;
  const std::size_t rows = n / row_len + (n % row_len != 0 ? 1 : 0);
  std::uint16_t* const f = frame.data();
  const std::uint16_t* const d = dark.data();
  parallel_rows(rows, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      const std::size_t begin = r * row_len;
      subtract_row(f + begin, d + begin, std::min(row_len, n - begin));
    }
  });
}

std::uint32_t brightness(const std::uint16_t* px) { return std::uint32_t{px[0]} + px[1] + px[2]; }

// The usable ring cells of one pixel: their brightness and, per channel,
// their samples, in ring order.
struct Ring {
  std::array<std::uint32_t, 16> l{};
  std::array<std::array<std::uint16_t, 16>, 3> v{};
  std::size_t count = 0;
};

Ring unflagged_ring(const PixelGrid& img, const std::vector<std::uint8_t>& flags, std::int64_t x,
                    std::int64_t y) {
  Ring ring;
  for (const PixelOffset& o : RING_OFFSETS) {
    const std::int64_t nx = x + o.dx;
    const std::int64_t ny = y + o.dy;
    if (!img.inside(nx, ny) || flags[img.index(nx, ny)] != 0) continue;
    const std::uint16_t* px = img.pixel(nx, ny);
    ring.l[ring.count] = static_cast<std::uint32_t>(img.brightness(nx, ny));
    for (std::size_t c = 0; c < 3; ++c) ring.v[c][ring.count] = px[c];
    ++ring.count;
  }
  return ring;
}

// A ring whose brightness spreads by more than t around its median holds
// structure (a star, a trail), which a median would smear over the pixel.
bool is_structured(Ring ring, float t) {
  const std::size_t j = ring.count;
  insertion_sort(ring.l.data(), j);
  const float m = static_cast<float>(ring.l[j / 2]);
  return m - static_cast<float>(ring.l[1]) > t || static_cast<float>(ring.l[j - 2]) - m > t;
}

// Only ever raises a sample to the ring's second-smallest value: a listed
// pixel inside structure may be real signal, so it is never darkened.
void raise_to_ring_floor(std::uint16_t* px, Ring& ring) {
  for (std::size_t c = 0; c < 3; ++c) {
    insertion_sort(ring.v[c].data(), ring.count);
    px[c] = std::max(px[c], ring.v[c][1]);
  }
}

// The upper median of the direct neighbours inside the image, per channel,
// read from the frame as earlier repairs left it.
void median_of_neighbours(const PixelGrid& img, std::int64_t x, std::int64_t y) {
  std::uint16_t* px = img.pixel(x, y);
  for (std::size_t c = 0; c < 3; ++c) {
    std::array<std::uint16_t, 8> v{};
    std::size_t k = 0;
    for (std::int64_t dy = -1; dy <= 1; ++dy) {
      for (std::int64_t dx = -1; dx <= 1; ++dx) {
        if ((dx == 0 && dy == 0) || !img.inside(x + dx, y + dy)) continue;
        v[k++] = img.pixel(x + dx, y + dy)[c];
      }
    }
    if (k == 0) return;
    insertion_sort(v.data(), k);
    px[c] = v[k / 2];
  }
}

void repair_hot_pixel(const PixelGrid& img, const std::vector<std::uint8_t>& flags,
                      std::uint32_t index, float t) {
  const std::int64_t x = index % img.width;
  const std::int64_t y = index / img.width;
  Ring ring = unflagged_ring(img, flags, x, y);
  if (ring.count < kMinRingCells) return;
  if (is_structured(ring, t)) {
    raise_to_ring_floor(img.pixel(x, y), ring);
  } else {
    median_of_neighbours(img, x, y);
  }
}

void repair_listed(Frame& frame, std::span<const std::uint32_t> hot) {
  if (hot.empty()) return;
  const std::uint64_t pixels = std::uint64_t{frame.width()} * frame.height();
  const float t = 2.0f * rgb_noise_sigma(frame.rgb(), frame.width(), frame.height());
  // Listed pixels never serve as background for one another.
  std::vector<std::uint8_t> flags(pixels, 0);
  for (const std::uint32_t p : hot) {
    if (p < pixels) flags[p] = 1;
  }
  const PixelGrid img{frame.rgb().data(), frame.width(), frame.height()};
  for (const std::uint32_t p : hot) {
    if (p < pixels) repair_hot_pixel(img, flags, p, t);
  }
}

}  // namespace

float rgb_noise_sigma(std::span<const std::uint16_t> rgb, std::uint32_t width,
                      std::uint32_t height) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  invariant(rgb.size() % 3 == 0 && rgb.size() / 3 == pixels,
            "rgb buffer length must be width*height*3");
  const std::uint64_t w = width;
  const auto l_at = [&](std::uint64_t x, std::uint64_t y) {
    return brightness(rgb.data() + (y * w + x) * 3);
  };
  std::vector<float> residuals;
  residuals.reserve(pixels / kNoiseStep + 1);
  for (std::uint64_t p = 0; p < pixels; p += kNoiseStep) {
    const std::uint64_t x = p % w;
    const std::uint64_t y = p / w;
    if (x == 0 || y == 0 || x + 1 == w || y + 1 == height) continue;
    std::array<std::uint32_t, 8> s = {l_at(x - 1, y - 1), l_at(x, y - 1),    l_at(x + 1, y - 1),
                                      l_at(x - 1, y),     l_at(x + 1, y),    l_at(x - 1, y + 1),
                                      l_at(x, y + 1),     l_at(x + 1, y + 1)};
    insertion_sort(s.data(), s.size());
    const float middle = static_cast<float>(s[3] + s[4]) * 0.5f;
    residuals.push_back(std::fabs(static_cast<float>(l_at(x, y)) - middle));
  }
  if (residuals.empty()) return 0.0f;
  return robust_sigma(upper_median(residuals));
}

Result<void, StackError> calibrate_frame(Frame& frame, const RgbCalibration& calibration) {
  if (frame.width() != calibration.width || frame.height() != calibration.height) {
    return err(StackError::calibration_size({calibration.width, calibration.height},
                                            {frame.width(), frame.height()}));
  }
  subtract_dark(frame.rgb(), calibration.master_dark, std::size_t{frame.width()} * 3);
  repair_listed(frame, calibration.hot_pixels);
  return Ok{};
}

void lighten_result_as_frame(StackResult& result, std::span<const std::uint32_t> pixels,
                             float strength) {
  auto* lighten = std::get_if<LightenValues>(&result.accumulator);
  if (lighten == nullptr) return;
  Frame frame(std::move(lighten->values), result.width, result.height, SourceFormat::Raw);
  repair_hot_pixels(frame, pixels, strength);
  lighten->values = std::move(frame).take_rgb();
}

}  // namespace lumivane::core
