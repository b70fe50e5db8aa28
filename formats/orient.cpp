/*
 * Moves interleaved three-sample pixels from source order into the place an orientation code gives
 * them. A code is a pair of choices: whether rows become columns, and which axes run backwards.
 * Codes that keep the sides copy whole rows, while quarter turns go through one scatter loop that
 * takes a single row or a block of them. The whole-image function splits the source into row
 * ranges, and each range is placed block by block into one shared destination. Source and
 * destination have to be separate buffers.
 */
#include "formats/orient.hpp"

#include <algorithm>
#include <cstddef>

#include "core/support/invariant.hpp"
#include "core/support/parallel.hpp"

namespace lumivane::formats {
namespace {

// The switch in place_row has no default, so a value outside the eight codes would match no case
// and leave the destination unwritten.
void check_code(Orientation code) {
  invariant(static_cast<std::uint8_t>(code) <= 7, "orientation code must be 0..7");
}

// Copies `width` pixels from src to dst, reversed when asked.
template <class T>
void copy_pixels(const T* src, T* dst, std::size_t width, bool reversed) {
  if (!reversed) {
    std::copy(src, src + width * 3, dst);
    return;
  }
  // Only the pixel order turns round; the three samples inside a pixel keep theirs. With width 4,
  // pixel 0 goes to samples 9..11.
  for (std::size_t x = 0; x < width; ++x) {
    const T* s = src + x * 3;
    T* d = dst + (width - 1 - x) * 3;
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
  }
}

// Quarter turns of a block of source rows y .. y+count-1: source pixel x of
// row y+k lands in destination row (flip ? width-1-x : x), column
// (mirror ? height-1-(y+k) : y+k). Walking x outermost writes, per
// destination row, `count` neighbouring pixels.
template <class T>
void scatter_block(const T* src, T* dst, std::size_t width, std::size_t height, std::size_t y,
                   std::size_t count, bool flip, bool mirror) {
  // A destination row is as long as the source is high. For a 3x2 source with mirror alone, pixel
  // 2 of row 0 goes to row 2, column 1, which is sample 2 * 6 + 3 = 15.
  const std::size_t stride = height * 3;
  const std::size_t src_stride = width * 3;
  for (std::size_t x = 0; x < width; ++x) {
    const std::size_t dy = flip ? width - 1 - x : x;
    T* row = dst + dy * stride;
    for (std::size_t k = 0; k < count; ++k) {
      // Needs y + k below height, or the unsigned subtraction wraps; both callers check this
      // first.
      const std::size_t dx = mirror ? height - 1 - (y + k) : y + k;
      // src begins at the block's first row, so it is indexed by k alone, while the destination
      // column needs the full y + k.
      const T* s = src + k * src_stride + x * 3;
      T* d = row + dx * 3;
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  }
}

}  // namespace

// 0, 1 and values above 8 give Identity, so an absent or damaged value leaves the image as stored.
// The others shift down by one: 6 becomes code 5.
Orientation orientation_from_exif(std::uint32_t exif_value) noexcept {
  if (exif_value < 2 || exif_value > 8) return Orientation::Identity;
  return static_cast<Orientation>(exif_value - 1);
}

bool swaps_sides(Orientation code) {
  check_code(code);
  // Relies on the enumerator order: 0..3 keep the sides, 4..7 swap them.
  return static_cast<std::uint8_t>(code) >= 4;
}

ImageSize oriented_size(Orientation code, std::uint32_t width, std::uint32_t height) {
  if (swaps_sides(code)) return {height, width};
  return {width, height};
}

template <class T>
void place_row(Orientation code, std::uint32_t width, std::uint32_t height, std::uint32_t y,
               std::span<const T> row, std::span<T> dest) {
  check_code(code);
  // Widened before multiplying: 40000 x 40000 x 3 no longer fits in 32 bits.
  const std::size_t w = width;
  const std::size_t h = height;
  // dest is the whole image even for one row, since a quarter turn spreads that row over all
  // destination rows.
  invariant(y < height && row.size() >= w * 3 && dest.size() >= w * h * 3,
            "row or destination too short for its image");
  const T* src = row.data();
  T* dst = dest.data();
  switch (code) {
    case Orientation::Identity: copy_pixels(src, dst + y * w * 3, w, false); break;
    case Orientation::MirrorX: copy_pixels(src, dst + y * w * 3, w, true); break;
    case Orientation::Rotate180: copy_pixels(src, dst + (h - 1 - y) * w * 3, w, true); break;
    case Orientation::MirrorY: copy_pixels(src, dst + (h - 1 - y) * w * 3, w, false); break;
    // Quarter turns: the destination is h pixels wide; source row y becomes
    // a column, source column x a row.
    case Orientation::Transpose: scatter_block(src, dst, w, h, y, 1, false, false); break;
    case Orientation::Rotate90: scatter_block(src, dst, w, h, y, 1, false, true); break;
    case Orientation::Transverse: scatter_block(src, dst, w, h, y, 1, true, true); break;
    case Orientation::Rotate270: scatter_block(src, dst, w, h, y, 1, true, false); break;
  }
}

template <class T>
void place_rows(Orientation code, std::uint32_t width, std::uint32_t height, std::uint32_t y,
                std::uint32_t count, std::span<const T> rows, std::span<T> dest) {
  check_code(code);
  const std::size_t w = width;
  const std::size_t h = height;
  // count is compared first so that height - count cannot wrap. With height 10 and count 4, y may
  // be at most 6.
  invariant(count <= height && y <= height - count && rows.size() >= w * 3 * count &&
                dest.size() >= w * h * 3,
            "rows or destination too short for their image");
  if (!swaps_sides(code)) {
    for (std::uint32_t k = 0; k < count; ++k) {
      place_row<T>(code, width, height, y + k, rows.subspan(k * w * 3, w * 3), dest);
    }
    return;
  }
  // These flags repeat the quarter-turn cases of place_row and must change together with them.
  const bool flip = code == Orientation::Transverse || code == Orientation::Rotate270;
  const bool mirror = code == Orientation::Rotate90 || code == Orientation::Transverse;
  scatter_block(rows.data(), dest.data(), w, h, y, count, flip, mirror);
}

template <class T>
RgbImage<T> apply_orientation(RgbImage<T> image, Orientation code) {
  check_code(code);
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  invariant(image.rgb.size() == w * h * 3, "image buffer must hold width*height*3 samples");
  if (code == Orientation::Identity) return image;
  const ImageSize turned = oriented_size(code, image.width, image.height);
  // The sample count is unchanged by a turn; only the sides may swap.
  RgbImage<T> out{std::vector<T>(image.rgb.size()), turned.width, turned.height};
  const std::span<const T> src(image.rgb);
  const std::span<T> dst(out.rgb);
  // Source rows land on disjoint destination samples, so they run in parallel.
  parallel_rows(h, [&](std::size_t begin, std::size_t end) {
    // The last block of a range may be shorter, hence the min.
    for (std::size_t y = begin; y < end; y += kPlaceRowsBlock) {
      const std::size_t count = std::min<std::size_t>(kPlaceRowsBlock, end - y);
      place_rows<T>(code, image.width, image.height, static_cast<std::uint32_t>(y),
                    static_cast<std::uint32_t>(count), src.subspan(y * w * 3, count * w * 3), dst);
    }
  });
  return out;
}

// The template bodies live in this source file, so another sample type needs its own
// instantiations here to link.
template void place_row<std::uint8_t>(Orientation, std::uint32_t, std::uint32_t, std::uint32_t,
                                      std::span<const std::uint8_t>, std::span<std::uint8_t>);
template void place_row<std::uint16_t>(Orientation, std::uint32_t, std::uint32_t, std::uint32_t,
                                       std::span<const std::uint16_t>, std::span<std::uint16_t>);
template void place_rows<std::uint8_t>(Orientation, std::uint32_t, std::uint32_t, std::uint32_t,
                                       std::uint32_t, std::span<const std::uint8_t>,
                                       std::span<std::uint8_t>);
template void place_rows<std::uint16_t>(Orientation, std::uint32_t, std::uint32_t, std::uint32_t,
                                        std::uint32_t, std::span<const std::uint16_t>,
                                        std::span<std::uint16_t>);
template Rgb8Image apply_orientation<std::uint8_t>(Rgb8Image, Orientation);
template Rgb16Image apply_orientation<std::uint16_t>(Rgb16Image, Orientation);

}  // namespace lumivane::formats
