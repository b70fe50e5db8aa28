#include "formats/decode.hpp"

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "core/support/fresh_samples.hpp"
#include "core/support/invariant.hpp"
#include "core/support/sample_pool.hpp"
#include "core/support/wide_loops.hpp"
#include "formats/convert.hpp"

namespace lumivane::formats {
namespace {

// 8-bit samples cover the 16-bit range as v × 257; 16-bit ones keep their
// high byte when narrowed. The loops run in blocks of 16 over non-aliasing
// pointers (bytes may alias anything otherwise), so they vectorise at -O2.
constexpr std::size_t kLanes = 16;

// Every row of an 8-bit picture decoded to 16 bits goes through here; the
// wider registers take half the instructions.
LUMIVANE_WIDE_LOOP
void widen_row_samples(const std::uint8_t* __restrict s, std::uint16_t* __restrict dst,
                       std::size_t n) {
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t k = 0; k < kLanes; ++k)
      dst[i + k] = static_cast<std::uint16_t>(s[i + k] * 257u);
  }
  for (; i < n; ++i) dst[i] = static_cast<std::uint16_t>(s[i] * 257u);
}
void convert(std::span<const std::uint8_t> src, std::uint16_t* dst) {
  widen_row_samples(src.data(), dst, src.size());
}
void convert(std::span<const std::uint16_t> src, std::uint8_t* dst) { to_rgb8(src, dst); }
template <class T>
void convert(std::span<const T> src, T* dst) {
  std::copy(src.begin(), src.end(), dst);
}

// The same, with the pixels of the row in reverse order.
template <class S, class T>
void convert_reversed(std::span<const S> src, T* dst) {
  const std::size_t width = src.size() / 3;
  for (std::size_t x = 0; x < width; ++x) {
    convert(src.subspan(x * 3, 3), dst + (width - 1 - x) * 3);
  }
}

}  // namespace

Result<void, FormatsError> check_limits(std::uint32_t width, std::uint32_t height,
                                        std::uint32_t bytes_per_sample,
                                        const DecodeLimits& limits) {
  if (width > limits.max_width || height > limits.max_height) {
    return err(FormatsError::image(kImageSizeExceedsLimit));
  }
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(std::uint64_t{width} * height, std::uint64_t{3} * bytes_per_sample,
                             &bytes) ||
      bytes > limits.max_frame_bytes) {
    return err(FormatsError::image(kImageSizeExceedsLimit));
  }
  return Ok{};
}

template <class T>
Result<void, FormatsError> ImageSink<T>::begin(std::uint32_t width, std::uint32_t height,
                                               Orientation code) {
  invariant(width_ == 0, "a sink takes one picture");
  if (width == 0 || height == 0) return err(FormatsError::image(kImageHasZeroSide));
  if (auto fits = check_limits(width, height, sizeof(T), limits_); !fits) return fits;
  (void)oriented_size(code, width, height);  // checks the code
  width_ = width;
  height_ = height;
  code_ = code;
  const std::size_t samples = std::size_t{width} * height * 3;
  // Rows that keep their order are appended, so the frame is written once
  // instead of zero-filled first.
  const bool in_order = code == Orientation::Identity || code == Orientation::MirrorX;
  if constexpr (std::is_same_v<T, std::uint16_t>) {
    out_ = SamplePool::shared().take(samples);
  } else {
    out_ = SamplePool::shared().take_rgb8(samples);
  }
  // A reused buffer of the same size is overwritten where it stands; one of
  // another size is emptied and filled like a fresh one.
  direct_ = in_order && out_.size() == samples;
  if (!direct_) out_.clear();
  append_ = in_order && !direct_;
  const bool fresh = out_.capacity() < samples;
  out_.reserve(samples);
  // Frames are written once, right after they are allocated; huge pages
  // spare most of that first touch's page faults.
  if (fresh) advise_huge_pages(out_.data(), out_.capacity() * sizeof(T));
  if (!in_order) out_.resize(samples);
  scratch_.resize(std::size_t{width} * 3);
  if (swaps_sides(code)) block_.resize(std::size_t{width} * 3 * kPlaceRowsBlock);
  seen_.assign(height, 0);
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    if (code != Orientation::Identity) watcher_ = nullptr;
    if (watcher_ != nullptr) watcher_->begin(width, height);
  } else {
    watcher_ = nullptr;
  }
  return Ok{};
}

template <class T>
template <class S>
void ImageSink<T>::put(std::uint32_t y, std::span<const S> rgb) {
  const std::size_t samples = std::size_t{width_} * 3;
  invariant(y < height_ && rgb.size() >= samples && seen_[y] == 0,
            "decoder delivered a row twice or out of range");
  invariant(!append_ || y == rows_.load(std::memory_order_relaxed),
            "decoder delivered rows out of order");
  seen_[y] = 1;
  rows_.fetch_add(1, std::memory_order_relaxed);
  const auto row = rgb.first(samples);
  if (direct_) {
    T* at = out_.data() + std::size_t{y} * samples;
    // Written in place by the decoder (place_row8).
    if (static_cast<const void*>(row.data()) == static_cast<const void*>(at)) return;
    if (code_ == Orientation::MirrorX) {
      convert_reversed(row, at);
    } else {
      convert(row, at);
    }
    return;
  }
  if (append_) {
    if constexpr (std::is_same_v<S, T>) {
      if (code_ == Orientation::Identity) {
        out_.insert(out_.end(), row.begin(), row.end());
        return;
      }
    }
    if (code_ == Orientation::MirrorX) {
      convert_reversed(row, scratch_.data());
    } else {
      convert(row, scratch_.data());
    }
    out_.insert(out_.end(), scratch_.begin(), scratch_.end());
    return;
  }
  if (!block_.empty()) {
    // Quarter turns collect rows in order and place them a block at a time.
    invariant(y == block_first_ + block_rows_, "decoder delivered rows out of order");
    convert(row, block_.data() + std::size_t{block_rows_} * samples);
    if (++block_rows_ == kPlaceRowsBlock || y + 1 == height_) flush_block();
    return;
  }
  if constexpr (std::is_same_v<S, T>) {
    place_row<T>(code_, width_, height_, y, row, out_);
  } else {
    convert(row, scratch_.data());
    place_row<T>(code_, width_, height_, y, scratch_, out_);
  }
}

template <class T>
void ImageSink<T>::flush_block() {
  place_rows<T>(code_, width_, height_, block_first_, block_rows_, block_, out_);
  block_first_ += block_rows_;
  block_rows_ = 0;
}

template <class T>
std::uint8_t* ImageSink<T>::place_row8(std::uint32_t y) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    if (direct_ && code_ == Orientation::Identity && y < height_) {
      return out_.data() + std::size_t{y} * width_ * 3;
    }
  }
  return nullptr;
}

template <class T>
void ImageSink<T>::row8(std::uint32_t y, std::span<const std::uint8_t> rgb) {
  put(y, rgb);
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    const std::size_t samples = std::size_t{width_} * 3;
    if (watcher_ != nullptr) watcher_->row(y, out_.data() + std::size_t{y} * samples, samples);
  }
}

template <class T>
void ImageSink<T>::row16(std::uint32_t y, std::span<const std::uint16_t> rgb) {
  put(y, rgb);
}

template <class T>
RgbImage<T> ImageSink<T>::finish() && {
  invariant(width_ != 0 && rows_.load(std::memory_order_relaxed) == height_ &&
                out_.size() == std::size_t{width_} * height_ * 3,
            "decoder left rows of the picture out");
  const ImageSize size = oriented_size(code_, width_, height_);
  return RgbImage<T>{std::move(out_), size.width, size.height};
}

template class ImageSink<std::uint8_t>;
template class ImageSink<std::uint16_t>;

}  // namespace lumivane::formats
