#include "desktop/video/yuv.hpp"

#include <algorithm>

namespace lumivane::video {

namespace {

// BT.601 weights scaled to the limited ranges (219/255 for luma, 224/255
// for chroma), in units of 2^-16. Each chroma row sums to zero, so grey
// stays at 128.
constexpr std::int32_t kYr = 16829, kYg = 33039, kYb = 6416;
constexpr std::int32_t kUr = -9714, kUg = -19070, kUb = 28784;
constexpr std::int32_t kVr = 28784, kVg = -24103, kVb = -4681;
constexpr int kShift = 16;
// Chroma comes from the sum of four pixels: two more bits to drop.
constexpr int kChromaShift = kShift + 2;
// The offsets carry the half for rounding; they also keep every sum
// positive before the shift.
constexpr std::int32_t kYOffset = (16 << kShift) + (1 << (kShift - 1));
constexpr std::int32_t kCOffset = (128 << kChromaShift) + (1 << (kChromaShift - 1));

// Chroma is worked out in runs of this many block columns, the sums of a
// run held on the stack.
constexpr std::size_t kRun = 256;

// The loops are written for the vectoriser: restrict pointers, std::size_t
// indices (with 32-bit unsigned ones 3 * x could wrap, as far as it knows).
// The interleaved RGB loads need byte shuffles, which the x86-64 baseline
// lacks, so the same loops are also built for AVX2 (see rgb_to_i420); and
// GCC's -O2 cost model takes none of them, so this file gets the cheap one
// (CMakeLists.txt).

[[gnu::always_inline]] inline void luma_row(const std::uint8_t* __restrict rgb,
                                            std::uint8_t* __restrict y,
                                            std::size_t width) noexcept {
  for (std::size_t x = 0; x < width; ++x) {
    const std::int32_t r = rgb[3 * x], g = rgb[3 * x + 1], b = rgb[3 * x + 2];
    y[x] = static_cast<std::uint8_t>((kYr * r + kYg * g + kYb * b + kYOffset) >> kShift);
  }
}

// Per channel, the sums of the two rows' pixels, `pixels` of them.
[[gnu::always_inline]] inline void column_sums(const std::uint8_t* __restrict top,
                                               const std::uint8_t* __restrict bottom,
                                               std::uint16_t* __restrict r,
                                               std::uint16_t* __restrict g,
                                               std::uint16_t* __restrict b,
                                               std::size_t pixels) noexcept {
  for (std::size_t x = 0; x < pixels; ++x) {
    r[x] = static_cast<std::uint16_t>(top[3 * x] + bottom[3 * x]);
    g[x] = static_cast<std::uint16_t>(top[3 * x + 1] + bottom[3 * x + 1]);
    b[x] = static_cast<std::uint16_t>(top[3 * x + 2] + bottom[3 * x + 2]);
  }
}

// One chroma sample per pair of column sums.
[[gnu::always_inline]] inline void chroma_run(const std::uint16_t* __restrict r,
                                              const std::uint16_t* __restrict g,
                                              const std::uint16_t* __restrict b,
                                              std::uint8_t* __restrict u,
                                              std::uint8_t* __restrict v,
                                              std::size_t blocks) noexcept {
  for (std::size_t x = 0; x < blocks; ++x) {
    const std::int32_t rs = r[2 * x] + r[2 * x + 1];
    const std::int32_t gs = g[2 * x] + g[2 * x + 1];
    const std::int32_t bs = b[2 * x] + b[2 * x + 1];
    u[x] = static_cast<std::uint8_t>((kUr * rs + kUg * gs + kUb * bs + kCOffset) >> kChromaShift);
    v[x] = static_cast<std::uint8_t>((kVr * rs + kVg * gs + kVb * bs + kCOffset) >> kChromaShift);
  }
}

[[gnu::always_inline]] inline void chroma_row(const std::uint8_t* top, const std::uint8_t* bottom,
                                              std::uint8_t* u, std::uint8_t* v,
                                              std::size_t width) noexcept {
  std::uint16_t r[2 * kRun], g[2 * kRun], b[2 * kRun];
  const std::size_t blocks = (width + 1) / 2;
  for (std::size_t start = 0; start < blocks; start += kRun) {
    const std::size_t count = std::min(kRun, blocks - start);
    const std::size_t first = 2 * start;
    const std::size_t pixels = std::min(2 * count, width - first);
    column_sums(top + 3 * first, bottom + 3 * first, r, g, b, pixels);
    // An odd last column is its own partner.
    if (pixels % 2 != 0) {
      r[pixels] = r[pixels - 1];
      g[pixels] = g[pixels - 1];
      b[pixels] = b[pixels - 1];
    }
    chroma_run(r, g, b, u + start, v + start, count);
  }
}

[[gnu::always_inline]] inline void convert(const std::uint8_t* rgb, std::ptrdiff_t rgb_stride,
                                           std::uint32_t width, std::uint32_t height,
                                           const I420Planes& out) noexcept {
  for (std::uint32_t row = 0; row < height; row += 2) {
    const std::uint8_t* top = rgb + static_cast<std::ptrdiff_t>(row) * rgb_stride;
    // An odd last row is its own partner.
    const std::uint8_t* bottom = row + 1 < height ? top + rgb_stride : top;
    std::uint8_t* y = out.y + static_cast<std::ptrdiff_t>(row) * out.y_stride;
    luma_row(top, y, width);
    if (row + 1 < height) luma_row(bottom, y + out.y_stride, width);
    const std::ptrdiff_t half = row / 2;
    chroma_row(top, bottom, out.u + half * out.u_stride, out.v + half * out.v_stride, width);
  }
}

void convert_portable(const std::uint8_t* rgb, std::ptrdiff_t rgb_stride, std::uint32_t width,
                      std::uint32_t height, const I420Planes& out) noexcept {
  convert(rgb, rgb_stride, width, height, out);
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define LUMIVANE_WIDE_YUV 1
[[gnu::target("avx2")]] void convert_avx2(const std::uint8_t* rgb, std::ptrdiff_t rgb_stride,
                                          std::uint32_t width, std::uint32_t height,
                                          const I420Planes& out) noexcept {
  convert(rgb, rgb_stride, width, height, out);
}
#else
#define LUMIVANE_WIDE_YUV 0
#endif

}  // namespace

void rgb_to_i420(const std::uint8_t* rgb, std::ptrdiff_t rgb_stride, std::uint32_t width,
                 std::uint32_t height, const I420Planes& out) noexcept {
#if LUMIVANE_WIDE_YUV
  // Integer loops: both builds give the same bytes.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return convert_avx2(rgb, rgb_stride, width, height, out);
#endif
  convert_portable(rgb, rgb_stride, width, height, out);
}

}  // namespace lumivane::video
