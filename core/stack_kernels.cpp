#include "core/stack_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "core/dark_brush.hpp"
#include "core/support/invariant.hpp"
#include "core/support/numeric.hpp"
#include "core/support/parallel.hpp"

namespace lumivane::core {
namespace {

constexpr std::uint32_t kLivePreviewLongSide = 1600;

// Applies op to matching samples. The body runs in blocks of a fixed length
// because g++ at -O2 vectorises only loops whose trip count it knows; the
// restrict pointers spare it a runtime alias check. Lanes are independent,
// so the block split cannot change a result.
constexpr std::size_t kBlock = 32;

template <class T, class Op>
void zip_row(T* __restrict acc, const std::uint16_t* __restrict frame, std::size_t n, Op op) {
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    for (std::size_t j = 0; j < kBlock; ++j) op(acc[i + j], frame[i + j]);
  }
  for (; i < n; ++i) op(acc[i], frame[i]);
}

void lighten_row(std::uint16_t* acc, const std::uint16_t* frame, std::size_t n) {
  zip_row(acc, frame, n, [](std::uint16_t& a, std::uint16_t x) { a = std::max(a, x); });
}

void comet_row(float* acc, const std::uint16_t* frame, std::size_t n, float decay) {
  // Two roundings, product then sum: the core builds with -ffp-contract=off.
  zip_row(acc, frame, n, [decay](float& a, std::uint16_t x16) {
    const float x = static_cast<float>(x16);
    a = std::max(a - x, 0.0f) * decay + x;
  });
}

void average_row(std::uint32_t* sums, const std::uint16_t* frame, std::size_t n) {
  zip_row(sums, frame, n, [](std::uint32_t& s, std::uint16_t x) { s += x; });
}

// Walks both buffers in rows of row_len samples, zipped: only the rows both
// hold, the last one possibly partial. Every row is its own task, so the
// result does not depend on how the pool splits them.
template <class T, class Row>
void fold_rows(std::span<T> acc, std::span<const std::uint16_t> frame, std::size_t row_len,
               const Row& row) {
  invariant(row_len > 0, "row length must be non-zero");
  const std::size_t n = std::min(acc.size(), frame.size());
  const std::size_t rows = n / row_len + (n % row_len != 0 ? 1 : 0);
  T* const a = acc.data();
  const std::uint16_t* const x = frame.data();
  parallel_rows(rows, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      const std::size_t begin = r * row_len;
      row(a + begin, x + begin, std::min(row_len, n - begin));
    }
  });
}

std::uint16_t rounded_mean(std::uint32_t sum, std::uint32_t m) {
  // Within 0..65535 whenever the sums hold at most m full-scale samples.
  return static_cast<std::uint16_t>(std::min<std::uint32_t>((sum + m / 2) / m, 65535));
}

std::uint32_t mean_divisor(std::uint32_t frames) { return std::max<std::uint32_t>(frames, 1); }

// Calls f with a functor i → the 16-bit value of sample i, as the full result
// image has it before any dark brush blend.
template <class F>
decltype(auto) with_values16(const Accumulator& acc, F&& f) {
  return std::visit(
      [&](const auto& a) -> decltype(auto) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, LightenValues>) {
          return f(a.values.size(), [&](std::size_t i) { return a.values[i]; });
        } else if constexpr (std::is_same_v<A, CometValues>) {
          return f(a.values.size(), [&](std::size_t i) { return round_to_u16(a.values[i]); });
        } else {
          const std::uint32_t m = mean_divisor(a.frames);
          return f(a.sums.size(), [&, m](std::size_t i) { return rounded_mean(a.sums[i], m); });
        }
      },
      acc);
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Blends a dark brush mean into a 16-bit value with weight g, rounding to the
// nearest 1/255 step.
std::uint32_t blend16(std::uint32_t v, std::uint32_t mean, std::uint32_t g) {
  return ((255 - g) * v + g * mean + 127) / 255;
}

void check_tables(const ChannelTables* tables) {
  if (tables == nullptr) return;
  for (const auto& t : *tables) invariant(t.size() >= 65536, "channel tables need 65536 entries");
}

// Whether the dark brush state blends into an image of `count` samples: it must
// have summed a frame and be of the image's size.
bool dark_brush_fits(const DarkBrushState& dark_brush, std::size_t count) {
  return dark_brush.frames != 0 && std::uint64_t{dark_brush.width} * dark_brush.height * 3 == count;
}

// Calls f(pixel, index in the dark brush lists, weight) for every dark brush pixel.
template <class F>
void for_each_dark_brush_pixel(const DarkBrushState& dark_brush, F&& f) {
  invariant(dark_brush.weights.size() == dark_brush.pixels.size() &&
                dark_brush.sums.size() == dark_brush.pixels.size() * 3,
            "dark brush state is inconsistent");
  const std::uint64_t count = std::uint64_t{dark_brush.width} * dark_brush.height;
  for (std::size_t j = 0; j < dark_brush.pixels.size(); ++j) {
    const std::uint64_t p = dark_brush.pixels[j];
    invariant(p < count, "dark brush state is inconsistent");
    f(p, j, std::uint32_t{dark_brush.weights[j]});
  }
}

// The sampled preview shared by the live and the result previews: the
// top-left pixel of every k × k block, mapped per channel through the
// optional tables, with the dark brush pixels on the sampling grid blended in on
// the 16-bit scale first. Without tables (J ÷ 255) ÷ 256 equals the live
// preview's single division by 65280.
StackPreview render_sampled(const Accumulator& acc, std::uint32_t width, std::uint32_t height,
                            std::uint64_t frames_stacked, const DarkBrushState* dark_brush,
                            std::uint32_t long_side, const ChannelTables* tables) {
  const std::uint64_t w = width;
  const std::uint64_t h = height;
  const std::uint64_t k = std::max<std::uint64_t>(ceil_div(std::max(w, h), long_side), 1);
  const std::uint64_t pw = ceil_div(w, k);
  const std::uint64_t ph = ceil_div(h, k);
  check_tables(tables);
  const auto to_byte = [tables](std::size_t c, std::uint32_t v) -> std::uint8_t {
    if (tables != nullptr) v = (*tables)[c][v];
    return static_cast<std::uint8_t>(v >> 8);
  };

  StackPreview preview;
  preview.width = static_cast<std::uint32_t>(pw);
  preview.height = static_cast<std::uint32_t>(ph);
  preview.frames_stacked = frames_stacked;
  // A fresh preview is a few megabytes on each call; huge pages spare most
  // of its first touch's page faults.
  const std::size_t bytes = pw * ph * 3;
  preview.rgb.reserve(bytes);
  advise_huge_pages(preview.rgb.data(), bytes);
  preview.rgb.resize(bytes);

  with_values16(acc, [&](std::size_t count, const auto& value) {
    invariant(count == w * h * 3, "accumulator size must be width*height*3");
    // Rows on the pool: each sampled pixel is a cache miss in the stack, and
    // one thread waiting out those misses took a frame's fold several times.
    parallel_rows(ph, [&](std::size_t first, std::size_t last) {
      for (std::uint64_t py = first; py < last; ++py) {
        std::uint8_t* out = preview.rgb.data() + py * pw * 3;
        const std::uint64_t y = std::min(py * k, h - 1);
        for (std::uint64_t px = 0; px < pw; ++px) {
          const std::uint64_t x = std::min(px * k, w - 1);
          const std::size_t i = (y * w + x) * 3;
          for (std::size_t c = 0; c < 3; ++c) *out++ = to_byte(c, value(i + c));
        }
      }
    });
    if (dark_brush == nullptr || dark_brush->frames == 0 || dark_brush->width != width ||
        dark_brush->height != height || pw == 0 || ph == 0) {
      return;
    }
    for_each_dark_brush_pixel(*dark_brush, [&](std::uint64_t p, std::size_t j, std::uint32_t g) {
      const std::uint64_t x = p % w;
      const std::uint64_t y = p / w;
      if (x % k != 0 || y % k != 0) return;
      const std::array<std::uint16_t, 3> mean = dark_brush_mean(*dark_brush, j);
      std::uint8_t* dst = preview.rgb.data() + ((y / k) * pw + x / k) * 3;
      for (std::size_t c = 0; c < 3; ++c)
        dst[c] = to_byte(c, blend16(value(p * 3 + c), mean[c], g));
    });
  });
  return preview;
}

}  // namespace

float comet_decay(std::uint32_t tail_frames) noexcept {
  return std::pow(0.1f, 1.0f / static_cast<float>(std::max<std::uint32_t>(tail_frames, 1)));
}

void fold_lighten(std::span<std::uint16_t> acc, std::span<const std::uint16_t> frame,
                  std::size_t row_len) {
  fold_rows(acc, frame, row_len,
            [](std::uint16_t* a, const std::uint16_t* x, std::size_t n) { lighten_row(a, x, n); });
}

void fold_comet(std::span<float> acc, std::span<const std::uint16_t> frame, std::size_t row_len,
                float decay) {
  fold_rows(acc, frame, row_len, [decay](float* a, const std::uint16_t* x, std::size_t n) {
    comet_row(a, x, n, decay);
  });
}

void fold_average(std::span<std::uint32_t> sums, std::span<const std::uint16_t> frame,
                  std::size_t row_len) {
  fold_rows(sums, frame, row_len,
            [](std::uint32_t* s, const std::uint16_t* x, std::size_t n) { average_row(s, x, n); });
}

void snapshot_rgb8(const Accumulator& acc, std::vector<std::uint8_t>& out) {
  out.clear();
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, LightenValues>) {
          out.resize(a.values.size());
          for (std::size_t i = 0; i < a.values.size(); ++i) {
            out[i] = static_cast<std::uint8_t>(a.values[i] >> 8);
          }
        } else if constexpr (std::is_same_v<A, CometValues>) {
          out.resize(a.values.size());
          for (std::size_t i = 0; i < a.values.size(); ++i) {
            out[i] = static_cast<std::uint8_t>(round_to_u16(a.values[i]) >> 8);
          }
        } else {
          // The truncated mean, unlike the rounded one of the previews.
          const std::uint32_t m = mean_divisor(a.frames);
          out.resize(a.sums.size());
          for (std::size_t i = 0; i < a.sums.size(); ++i) {
            out[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(a.sums[i] / m, 65535) >> 8);
          }
        }
      },
      acc);
}

std::vector<std::uint16_t> average_to_u16(std::span<const std::uint32_t> sums,
                                          std::uint32_t frames) {
  const std::uint32_t m = mean_divisor(frames);
  std::vector<std::uint16_t> out(sums.size());
  for (std::size_t i = 0; i < sums.size(); ++i) out[i] = rounded_mean(sums[i], m);
  return out;
}

namespace {

std::size_t accumulator_size(const Accumulator& acc) {
  return with_values16(acc, [](std::size_t count, const auto&) { return count; });
}

}  // namespace

ResultRows::ResultRows(const StackResult& result, const ChannelTables* tables)
    : result_(&result), mapped_(tables != nullptr) {
  check_tables(tables);
  if (tables != nullptr) tables_ = *tables;
  const std::size_t count = accumulator_size(result.accumulator);
  rows_ = result.height != 0 ? result.height : 1;
  row_len_ = count / rows_;
  invariant(row_len_ * rows_ == count && row_len_ % 3 == 0,
            "accumulator size must be width*height*3");
  dark_brush_ = result.dark_brush && dark_brush_fits(*result.dark_brush, count);
  if (dark_brush_) {
    // Each band finds its dark brush pixels by a binary search.
    const DarkBrushState& dark_brush = *result.dark_brush;
    invariant(dark_brush.weights.size() == dark_brush.pixels.size() &&
                  dark_brush.sums.size() == dark_brush.pixels.size() * 3 &&
                  std::is_sorted(dark_brush.pixels.begin(), dark_brush.pixels.end()) &&
                  (dark_brush.pixels.empty() || dark_brush.pixels.back() < count / 3),
              "dark brush state is inconsistent");
  }
}

void ResultRows::render(std::size_t y0, std::size_t y1, std::span<std::uint16_t> out) const {
  invariant(y0 <= y1 && y1 <= rows_ && out.size() == (y1 - y0) * row_len_,
            "rendered rows must lie in the image and fill the buffer");
  const std::size_t begin = y0 * row_len_;
  const std::size_t end = y1 * row_len_;
  with_values16(result_->accumulator, [&](std::size_t, const auto& value) {
    std::uint16_t* const data = out.data();  // sample i of the image at data[i - begin]
    if (!mapped_) {
      for (std::size_t i = begin; i < end; ++i) data[i - begin] = value(i);
    } else {
      const std::uint16_t* const r = tables_[0].data();
      const std::uint16_t* const g = tables_[1].data();
      const std::uint16_t* const b = tables_[2].data();
      for (std::size_t i = begin; i < end; i += 3) {
        data[i - begin] = r[value(i)];
        data[i - begin + 1] = g[value(i + 1)];
        data[i - begin + 2] = b[value(i + 2)];
      }
    }
    if (!dark_brush_) return;
    // The dark brush pixels are few: each is blended from the stack's own value and
    // only then mapped, overwriting what the pass above wrote.
    const DarkBrushState& dark_brush = *result_->dark_brush;
    const auto first =
        std::lower_bound(dark_brush.pixels.begin(), dark_brush.pixels.end(), begin / 3);
    for (auto it = first; it != dark_brush.pixels.end() && *it < end / 3; ++it) {
      const std::size_t p = *it;
      const auto j = static_cast<std::size_t>(it - dark_brush.pixels.begin());
      const std::array<std::uint16_t, 3> mean = dark_brush_mean(dark_brush, j);
      const std::uint32_t weight = dark_brush.weights[j];
      for (std::size_t c = 0; c < 3; ++c) {
        const std::uint32_t v = blend16(value(p * 3 + c), mean[c], weight);
        data[p * 3 + c - begin] = mapped_ ? tables_[c][v] : static_cast<std::uint16_t>(v);
      }
    }
  });
}

FreshSamples16 result_to_rgb16(const StackResult& result, const ChannelTables* tables) {
  const ResultRows image(result, tables);
  // Rows on the pool, so the fresh memory is faulted in by every thread,
  // and every sample is written once, the look's tables included.
  FreshSamples16 out(image.rows() * image.row_samples());
  const std::span<std::uint16_t> all(out);
  parallel_rows(image.rows(), [&](std::size_t first, std::size_t last) {
    const std::size_t n = image.row_samples();
    image.render(first, last, all.subspan(first * n, (last - first) * n));
  });
  return out;
}

StackPreview render_live_preview(const RunningStack& stack) {
  invariant(stack.accumulator != nullptr, "preview is requested after the first fold");
  return render_sampled(*stack.accumulator, stack.width, stack.height, stack.frames_stacked,
                        stack.dark_brush, kLivePreviewLongSide, nullptr);
}

StackPreview render_result_preview(const StackResult& result, std::uint32_t long_side,
                                   const ChannelTables* tables) {
  invariant(long_side >= 1, "preview long side must be at least 1");
  return render_sampled(result.accumulator, result.width, result.height, result.frames_stacked,
                        result.dark_brush ? &*result.dark_brush : nullptr, long_side, tables);
}

}  // namespace lumivane::core
