#include "raw/demosaic.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "core/support/invariant.hpp"
#include "core/support/numeric.hpp"
#include "core/support/parallel.hpp"
#include "core/support/sample_pool.hpp"
#include "raw/buffers.hpp"

namespace lumivane::raw {
namespace {

using Rgb = std::array<float, 3>;

// Output rows developed together: their scaled rows (and two more on either
// side) stay in the cache while the band is developed, and a quarter turn
// writes runs of this many pixels into each destination row.
constexpr std::uint32_t kBandRows = 64;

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
[[gnu::always_inline]] inline void interpolate_interior(const float* p, std::ptrdiff_t s,
                                                        std::uint8_t own, std::uint8_t hcol,
                                                        std::uint8_t vcol, DemosaicMode mode,
                                                        Rgb& rgb) noexcept {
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

// Rows first … of the scaled mosaic, stride floats each: the part of it a
// band of output rows reads.
struct MosaicRows {
  const float* data = nullptr;
  std::uint64_t first = 0;
  std::uint64_t stride = 0;
  const float* row(std::uint64_t y) const noexcept { return data + (y - first) * stride; }
};

// Mean of the photosites of colour k in the window of the given radius,
// clipped to the neighbourhood; false when it holds none.
bool window_mean(const DemosaicInput& in, const MosaicRows& rows, std::uint64_t x, std::uint64_t y,
                 std::uint64_t radius, std::uint8_t k, float& mean) noexcept {
  const Rect& n = in.neighbourhood;
  const std::uint64_t r0 = std::max(y >= radius ? y - radius : 0, n.y);
  const std::uint64_t r1 = std::min(y + radius, n.y + n.height - 1);
  const std::uint64_t c0 = std::max(x >= radius ? x - radius : 0, n.x);
  const std::uint64_t c1 = std::min(x + radius, n.x + n.width - 1);
  if (r0 > r1 || c0 > c1) return false;
  float sum = 0.0f;
  std::uint32_t count = 0;
  for (std::uint64_t r = r0; r <= r1; ++r) {
    const float* row = rows.row(r);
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

void interpolate_border(const DemosaicInput& in, const MosaicRows& rows, std::uint64_t x,
                        std::uint64_t y, std::uint8_t own, Rgb& rgb) noexcept {
  for (std::uint8_t k = 0; k < 3; ++k) {
    if (k == own) continue;
    float mean = 0.0f;
    if (window_mean(in, rows, x, y, 1, k, mean) || window_mean(in, rows, x, y, 2, k, mean)) {
      rgb[k] = mean;
    }
  }
}

[[gnu::always_inline]] inline void apply_colour(const ColourParams& colour, Rgb& rgb) noexcept {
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

}  // namespace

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

namespace {

// Colour and transfer of a finished estimate into the pixel's three samples.
inline void finish_pixel(const DemosaicInput& in, const TransferTable& transfer, Rgb rgb,
                         std::uint16_t* px) noexcept {
  if (in.colour) apply_colour(*in.colour, rgb);
  px[0] = transfer(rgb[0]);
  px[1] = transfer(rgb[1]);
  px[2] = transfer(rgb[2]);
}

// Output pixels [x0, x1) of sensor row y near the neighbourhood's edge.
void border_run(const DemosaicInput& in, const MosaicRows& rows, const TransferTable& transfer,
                std::uint64_t y, std::uint64_t x0, std::uint64_t x1, std::uint16_t* px) noexcept {
  const float* mosaic_row = rows.row(y);
  for (std::uint64_t x = x0; x < x1; ++x, px += 3) {
    const std::uint8_t own = in.pattern->at(y, x);
    Rgb rgb{0.0f, 0.0f, 0.0f};
    if (own < 3) rgb[own] = mosaic_row[x];
    interpolate_border(in, rows, x, y, own, rgb);
    finish_pixel(in, transfer, rgb, px);
  }
}

// One interior pixel of a Bayer pattern, its own colour and (for a green
// one) the colours of its row and column neighbours fixed at compile time,
// so that its channels stay in registers; its colour work and transfer are
// inlined as well. Per pixel, a call, the tests of the mode and of the colour
// work, and channels indexed at run time cost about as much as the
// arithmetic.
template <DemosaicMode kMode, bool kColour, std::uint8_t kOwn, std::uint8_t kRowColour,
          std::uint8_t kColumnColour>
[[gnu::always_inline]] inline void interior_pixel(const float* p, std::ptrdiff_t s,
                                                  const TransferTable& transfer,
                                                  const ColourParams& colour,
                                                  std::uint16_t* px) noexcept {
  Rgb rgb{0.0f, 0.0f, 0.0f};
  rgb[kOwn] = p[0];
  interpolate_interior(p, s, kOwn, kRowColour, kColumnColour, kMode, rgb);
  if constexpr (kColour) apply_colour(colour, rgb);
  px[0] = transfer(rgb[0]);
  px[1] = transfer(rgb[1]);
  px[2] = transfer(rgb[2]);
}

// Interior pixels [x0, x1) of a Bayer row whose even and odd columns have
// colours kEven and kOdd, above a row with kEvenBelow and kOddBelow.
template <DemosaicMode kMode, bool kColour, std::uint8_t kEven, std::uint8_t kOdd,
          std::uint8_t kEvenBelow, std::uint8_t kOddBelow>
void interior_row(const float* row, std::ptrdiff_t s, const TransferTable& transfer,
                  const ColourParams& colour, std::uint64_t x0, std::uint64_t x1,
                  std::uint16_t* px) noexcept {
  std::uint64_t x = x0;
  if (x < x1 && (x & 1) != 0) {
    interior_pixel<kMode, kColour, kOdd, kEven, kOddBelow>(row + x, s, transfer, colour, px);
    ++x;
    px += 3;
  }
  for (; x + 1 < x1; x += 2, px += 6) {
    interior_pixel<kMode, kColour, kEven, kOdd, kEvenBelow>(row + x, s, transfer, colour, px);
    interior_pixel<kMode, kColour, kOdd, kEven, kOddBelow>(row + x + 1, s, transfer, colour,
                                                           px + 3);
  }
  if (x < x1) {
    interior_pixel<kMode, kColour, kEven, kOdd, kEvenBelow>(row + x, s, transfer, colour, px);
  }
}

// Interior pixels [x0, x1) of sensor row y of a Bayer pattern, whose colours
// repeat every two columns and rows, by the row's layout: greens lie on one
// diagonal, so the colour of either column of the row tells those of the row
// below.
template <DemosaicMode kMode, bool kColour>
void interior_run(const DemosaicInput& in, const MosaicRows& rows, const TransferTable& transfer,
                  const ColourParams& colour, std::uint64_t y, std::uint64_t x0, std::uint64_t x1,
                  std::uint16_t* px) noexcept {
  const float* row = rows.row(y);
  const auto s = static_cast<std::ptrdiff_t>(in.stride);
  const std::uint8_t even = in.pattern->at(y, 0);
  const std::uint8_t odd = in.pattern->at(y, 1);
  if (even == kRed) {
    interior_row<kMode, kColour, kRed, kGreen, kGreen, kBlue>(row, s, transfer, colour, x0, x1, px);
  } else if (odd == kRed) {
    interior_row<kMode, kColour, kGreen, kRed, kBlue, kGreen>(row, s, transfer, colour, x0, x1, px);
  } else if (even == kBlue) {
    interior_row<kMode, kColour, kBlue, kGreen, kGreen, kRed>(row, s, transfer, colour, x0, x1, px);
  } else {
    interior_row<kMode, kColour, kGreen, kBlue, kRed, kGreen>(row, s, transfer, colour, x0, x1, px);
  }
}

template <DemosaicMode kMode>
void interior_run(const DemosaicInput& in, const MosaicRows& rows, const TransferTable& transfer,
                  std::uint64_t y, std::uint64_t x0, std::uint64_t x1, std::uint16_t* px) noexcept {
  if (in.colour) {
    const ColourParams colour = *in.colour;
    interior_run<kMode, true>(in, rows, transfer, colour, y, x0, x1, px);
  } else {
    interior_run<kMode, false>(in, rows, transfer, ColourParams{}, y, x0, x1, px);
  }
}

// One output row from the scaled rows around it: the border pixels at either
// end, the interior between them.
void develop_row(std::uint64_t row, std::span<std::uint16_t> out, const DemosaicInput& in,
                 const MosaicRows& rows, bool bayer, const TransferTable& transfer) {
  const Rect& o = in.output;
  const Rect& n = in.neighbourhood;
  invariant(row < o.height && out.size() == o.width * 3, "demosaic row outside the output");
  const std::uint64_t y = o.y + row;
  const std::uint64_t x_end = o.x + o.width;
  std::uint64_t a = x_end;  // interior columns [a, b) in sensor coordinates
  std::uint64_t b = x_end;
  if (bayer && n.y + 2 <= y && y + 2 < n.y + n.height && n.width > 4) {
    a = std::clamp(n.x + 2, o.x, x_end);
    b = std::clamp(n.x + n.width - 2, a, x_end);
  }
  std::uint16_t* px = out.data();
  border_run(in, rows, transfer, y, o.x, a, px);
  px += (a - o.x) * 3;
  switch (in.mode) {
    case DemosaicMode::Bilinear:
      interior_run<DemosaicMode::Bilinear>(in, rows, transfer, y, a, b, px);
      break;
    case DemosaicMode::Malvar:
      interior_run<DemosaicMode::Malvar>(in, rows, transfer, y, a, b, px);
      break;
    case DemosaicMode::MalvarClamped:
      interior_run<DemosaicMode::MalvarClamped>(in, rows, transfer, y, a, b, px);
      break;
  }
  px += (b - a) * 3;
  border_run(in, rows, transfer, y, b, x_end, px);
}

// Room for `count` values of T, mapped on its own and kept until a larger
// count is asked for or the owner ends; the values are left as they were.
template <class T>
class ScratchRows {
 public:
  ScratchRows() = default;
  ScratchRows(const ScratchRows&) = delete;
  ScratchRows& operator=(const ScratchRows&) = delete;
  ~ScratchRows() { release(); }

  // Nothing when the system has no memory to give.
  std::span<T> get(std::size_t count) noexcept {
    if (count > capacity_) {
      release();
      void* data = ::mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (data == MAP_FAILED) return {};
      data_ = static_cast<T*>(data);
      capacity_ = count;
    }
    return {data_, count};
  }

 private:
  void release() noexcept {
    if (data_ != nullptr) ::munmap(data_, capacity_ * sizeof(T));
    data_ = nullptr;
    capacity_ = 0;
  }

  T* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// What one thread's bands develop in: the 16-bit rows scaled to floats, and
// a band's turned rows before they are placed. Kept by the thread from band
// to band and frame to frame: freed after each band, the allocator handed
// them back to the system and every band faulted fresh pages in again, some
// twenty thousand page faults a 24-megapixel frame. They are mapped on their
// own, outside the allocator's arenas, where blocks kept this long would
// hold up the trimming of what lies above them.
struct BandScratch {
  ScratchRows<float> scaled;
  ScratchRows<std::uint16_t> turned;
};

// The calling thread's scratch. A band's body waits on no other task, so a
// thread never runs two bands at once.
BandScratch& band_scratch() {
  thread_local BandScratch scratch;
  return scratch;
}

// The scaled rows a band reads: a window of the float mosaic, or the 16-bit
// rows scaled into the thread's scratch.
class BandRows {
 public:
  BandRows(const DemosaicInput& in, ScratchRows<float>& scratch) : in_(in), scratch_(scratch) {}

  MosaicRows load(std::uint64_t first, std::uint64_t count) {
    const std::uint64_t stride = in_.stride;
    if (!in_.mosaic.empty()) return {in_.mosaic.data() + first * stride, first, stride};
    const std::span<float> rows = scratch_.get(count * stride);
    if (rows.empty()) throw std::bad_alloc();
    for (std::uint64_t r = 0; r < count; ++r) {
      scale_mosaic_row(in_.samples.data() + (first + r) * stride, rows.data() + r * stride, stride,
                       first + r, in_.black_levels, in_.white_levels);
    }
    return {rows.data(), first, stride};
  }

 private:
  const DemosaicInput& in_;
  ScratchRows<float>& scratch_;
};

}  // namespace

void demosaic_rows(std::uint64_t row, std::span<std::uint16_t> out, const DemosaicInput& in,
                   bool bayer) {
  invariant(!in.mosaic.empty(), "demosaic rows need the float mosaic");
  develop_row(row, out, in, MosaicRows{in.mosaic.data(), 0, in.stride}, bayer,
              TransferTable::shared());
}

std::vector<std::uint16_t> demosaic_image(const DemosaicInput& in, formats::Orientation code) {
  const Rect& o = in.output;
  const Rect& n = in.neighbourhood;
  invariant(in.pattern != nullptr, "demosaic needs a colour-filter pattern");
  const std::size_t photosites = in.mosaic.empty() ? in.samples.size() : in.mosaic.size();
  invariant(in.stride > 0 && rect_inside(n, in.stride, photosites / in.stride),
            "demosaic neighbourhood outside the mosaic");
  invariant(o.x >= n.x && o.y >= n.y && o.x + o.width <= n.x + n.width &&
                o.y + o.height <= n.y + n.height,
            "demosaic output outside the neighbourhood");
  invariant(o.width <= UINT32_MAX && o.height <= UINT32_MAX, "demosaic output too large");
  const bool bayer = is_bayer_cfa(*in.pattern);
  const TransferTable& transfer = TransferTable::shared();
  const std::size_t row_samples = static_cast<std::size_t>(o.width) * 3;
  // A frame folded by a stacking run hands its buffer back to the shared
  // pool; taking it here keeps a raw series from piling up idle frames there
  // and spares the fresh pages' zeroing.
  const std::size_t samples = row_samples * o.height;
  std::vector<std::uint16_t> out = SamplePool::shared().take(samples);
  if (out.capacity() < samples) reserve_prefaulted(out, samples);
  // The bands write every sample: a kept buffer's old samples need no
  // clearing first.
  out.resize(samples);
  const auto width = static_cast<std::uint32_t>(o.width);
  const auto height = static_cast<std::uint32_t>(o.height);
  const bool turned = code != formats::Orientation::Identity;
  const std::size_t bands = (o.height + kBandRows - 1) / kBandRows;
  parallel_rows(bands, [&](std::size_t begin, std::size_t end) {
    BandScratch& scratch = band_scratch();
    BandRows source(in, scratch.scaled);
    // Turned rows are developed in the scratch and placed straight into their
    // turned positions, as the still-image loaders do.
    const std::span<std::uint16_t> turned_rows =
        turned ? scratch.turned.get(row_samples * kBandRows) : std::span<std::uint16_t>{};
    if (turned && turned_rows.empty()) throw std::bad_alloc();
    for (std::size_t b = begin; b < end; ++b) {
      const auto y0 = static_cast<std::uint32_t>(b * kBandRows);
      const std::uint32_t count = std::min(kBandRows, height - y0);
      // The band reads two rows beyond its own on either side, within the
      // neighbourhood.
      const std::uint64_t first = std::max(o.y + y0, n.y + 2) - 2;
      const std::uint64_t last = std::min(o.y + y0 + count + 2, n.y + n.height);
      const MosaicRows rows = source.load(first, last - first);
      const std::span<std::uint16_t> target =
          turned ? turned_rows : std::span(out).subspan(y0 * row_samples);
      for (std::uint32_t k = 0; k < count; ++k) {
        develop_row(y0 + k, target.subspan(k * row_samples, row_samples), in, rows, bayer,
                    transfer);
      }
      if (!turned) continue;
      formats::place_rows<std::uint16_t>(
          code, width, height, y0, count,
          std::span<const std::uint16_t>(turned_rows).first(count * row_samples), out);
    }
  });
  return out;
}

}  // namespace lumivane::raw
