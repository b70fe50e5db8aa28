/*
 * Compares the max-dilation functions with slower references that scan every window, on fixed
 * pseudo-random images and ramps. Small images are checked against the square window taken
 * literally; larger ones against a row-then-column scan that is itself first compared with the
 * literal form. The forms that write into a caller's buffer are then compared with the returning
 * 16-bit form, so a failure there is best read after the tests of that form. Comparisons that
 * could depend on how work is divided run with a pool of one thread and again with eight. Bad
 * sizes, overlapping buffers and swapped radii must raise InvariantError.
 */
#include "core/analysis/dilate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/support/invariant.hpp"
#include "core/support/parallel.hpp"

namespace lumivane::core {
namespace dilate_tests {

// The definition itself: the largest value inside the clipped square window.
std::vector<std::uint16_t> brute_dilate(const std::vector<std::uint16_t>& src, std::size_t w,
                                        std::size_t h, std::uint64_t r) {
  std::vector<std::uint16_t> out(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // Zero is the smallest 16-bit value, and the window holds at least the pixel itself, so the
      // start value never shows up as a wrong maximum.
      std::uint16_t best = 0;
      for (std::size_t yy = 0; yy < h; ++yy) {
        for (std::size_t xx = 0; xx < w; ++xx) {
          // Distances are taken larger minus smaller because the indices are unsigned. Comparing a
          // distance with r, rather than forming x + r, keeps the largest 64-bit radius from
          // wrapping round.
          const std::uint64_t dx = xx > x ? xx - x : x - xx;
          const std::uint64_t dy = yy > y ? yy - y : y - yy;
          if (dx <= r && dy <= r) best = std::max(best, src[yy * w + xx]);
        }
      }
      out[y * w + x] = best;
    }
  }
  return out;
}

// Mostly faint values with sparse distinct peaks, so that a window one pixel
// too wide or too narrow changes the answer somewhere.
std::vector<std::uint16_t> sparse_peaks(std::size_t count, std::uint32_t seed) {
  // The standard fixes the output of mt19937 for a given seed, so a failing image comes back the
  // same on the next run.
  std::mt19937 rng(seed);
  std::vector<std::uint16_t> v(count);
  for (auto& s : v) {
    const auto draw = static_cast<std::uint32_t>(rng());
    // About one value in 29 becomes a peak of 100 to 65099, which still fits 16 bits; the others
    // stay within 0 to 15. The peak's height comes from the upper half of the draw.
    s = static_cast<std::uint16_t>(draw % 29 == 0 ? 100 + (draw >> 16) % 65000 : draw % 16);
  }
  return v;
}

// Rising and falling ramps put the window's maximum on its last or first
// pixel, where an end handled one position off shows.
std::vector<std::uint16_t> ramp(std::size_t count, bool rising) {
  std::vector<std::uint16_t> v(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The ramp runs through the whole image in row order, so it is monotonic along rows and down
    // columns alike. Three pixels give 1, 2, 3 or 3, 2, 1. Values reach count, so an image of more
    // than 65535 pixels would wrap and stop being a ramp.
    v[i] = static_cast<std::uint16_t>(1 + (rising ? i : count - 1 - i));
  }
  return v;
}

struct SizeCase {
  std::size_t width;
  std::size_t height;
};

TEST(DilateMax, MatchesTheClippedWindowMaximum) {
  const SizeCase sizes[] = {{1, 1},  {1, 37}, {37, 1},  {2, 2},   {5, 7},
                            {16, 9}, {17, 3}, {33, 40}, {48, 16}, {70, 23}};
  // Radius 0 must give the image back, 100 is longer than any side listed here, and the largest
  // 64-bit value wraps if it is added to a position before being clipped.
  const std::uint64_t radii[] = {
      0, 1, 2, 3, 6, 16, 36, 100, std::numeric_limits<std::uint64_t>::max()};
  for (std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
    // The pool is not passed to the dilation; it only has to be alive around the calls. Its scope
    // ends before the next thread count builds its own.
    GlobalPool pool(threads);
    for (const SizeCase& c : sizes) {
      const std::size_t count = c.width * c.height;
      const std::vector<std::uint16_t> images[] = {
          sparse_peaks(count, static_cast<std::uint32_t>(c.width * 131 + c.height)),
          ramp(count, true), ramp(count, false)};
      for (const auto& src : images) {
        for (const std::uint64_t r : radii) {
          // The loop variable refers into the array, so the pointer difference is the image's
          // index: 0 for peaks, 1 for the rising ramp, 2 for the falling one.
          SCOPED_TRACE(::testing::Message() << threads << " threads, " << c.width << "x" << c.height
                                            << " radius " << r << " image " << (&src - images));
          EXPECT_EQ(dilate_max_u16(src, c.width, c.height, r),
                    brute_dilate(src, c.width, c.height, r));
        }
      }
    }
  }
}

// The clipped window maximum along every row, then along every column (a
// square window is the two in turn), by scanning each window: fast enough
// for images a few hundred pixels on a side.
std::vector<std::uint16_t> scanned_dilate(std::vector<std::uint16_t> img, std::size_t w,
                                          std::size_t h, std::size_t r) {
  // One pass handles both directions: line l starts at l * line_step and its pixels lie step
  // apart.
  const auto pass = [&](std::size_t lines, std::size_t n, std::size_t line_step, std::size_t step) {
    std::vector<std::uint16_t> line(n);
    for (std::size_t l = 0; l < lines; ++l) {
      std::uint16_t* at = img.data() + l * line_step;
      // The line is copied first because results are written back in place; without the copy,
      // later windows would read values already dilated and the maximum would spread too far.
      for (std::size_t p = 0; p < n; ++p) line[p] = at[p * step];
      for (std::size_t p = 0; p < n; ++p) {
        // The window is cut at both ends: with n = 5 and r = 2, position 1 scans 0 to 3 and
        // position 4 scans 2 to 4. Here p + r is really added, so this reference takes only modest
        // radii, not the 64-bit maximum.
        const std::size_t first = p > r ? p - r : 0;
        const std::size_t last = std::min(n - 1, p + r);
        at[p * step] = *std::max_element(line.begin() + static_cast<std::ptrdiff_t>(first),
                                         line.begin() + static_cast<std::ptrdiff_t>(last) + 1);
      }
    }
  };
  // Rows first, with neighbours 1 apart and lines w apart; then columns, with the two steps
  // exchanged. The second pass must read the first one's result, which is what turns two line
  // windows into a square.
  pass(h, w, w, 1);
  pass(w, h, 1, w);
  return img;
}

// Larger images, whose columns are dilated in strips of 64 and bands of 128
// rows: sizes one below, at and above those, and radii whose window is just
// below, at and above a power of two, or longer than a band. The square
// definition first vouches for the scanned reference on small images.
TEST(DilateMax, MatchesTheWindowMaximumAcrossStripsAndBands) {
  struct Case {
    SizeCase size;
    std::vector<std::size_t> radii;
  };
  // A window is 2r + 1 pixels long: radii 3 and 4 give 7 and 9, either side of 8, and 31 and 32
  // give 63 and 65. Radius 64 gives 129, one more than a band. On a side of 600, radius 599 is the
  // smallest that reaches from one end to the other.
  const Case cases[] = {
      {{64, 127}, {1, 3, 4, 7, 8, 63}}, {{65, 128}, {1, 6, 10, 16, 31, 32}},
      {{129, 129}, {2, 15, 64, 65}},    {{130, 257}, {1, 6, 16, 100}},
      {{257, 130}, {5, 12, 127, 128}},  {{3, 600}, {6, 16, 300, 599}},
      {{600, 3}, {6, 16, 300, 599}},
  };
  for (const SizeCase& c : {SizeCase{5, 7}, SizeCase{17, 3}, SizeCase{33, 40}}) {
    const auto src = sparse_peaks(c.width * c.height, 5);
    // Radius 20 exceeds both sides of the two smaller images, so windows cut at both ends at once
    // are compared too.
    for (const std::size_t r : {1u, 3u, 20u}) {
      EXPECT_EQ(scanned_dilate(src, c.width, c.height, r), brute_dilate(src, c.width, c.height, r));
    }
  }
  // The reference is the slow part: made once, checked on either pool.
  struct Check {
    // Points into the cases array above, which outlives the list of checks.
    const Case* c;
    std::size_t image;
    std::size_t radius;
    // Each check owns a copy, since the array of images is gone once its case's iteration ends and
    // the checks run later.
    std::vector<std::uint16_t> src;
    std::vector<std::uint16_t> expected;
  };
  std::vector<Check> checks;
  for (const Case& c : cases) {
    const std::size_t w = c.size.width;
    const std::size_t h = c.size.height;
    const std::vector<std::uint16_t> images[] = {
        sparse_peaks(w * h, static_cast<std::uint32_t>(w * 17 + h)), ramp(w * h, true),
        ramp(w * h, false)};
    for (std::size_t i = 0; i < std::size(images); ++i) {
      for (const std::size_t r : c.radii) {
        checks.push_back({&c, i, r, images[i], scanned_dilate(images[i], w, h, r)});
      }
    }
  }
  for (std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
    GlobalPool pool(threads);
    for (const Check& k : checks) {
      const std::size_t w = k.c->size.width;
      const std::size_t h = k.c->size.height;
      SCOPED_TRACE(::testing::Message() << threads << " threads, " << w << "x" << h << " radius "
                                        << k.radius << " image " << k.image);
      EXPECT_EQ(dilate_max_u16(k.src, w, h, k.radius), k.expected);
    }
  }
}

TEST(DilateMax, CornerPixelSpreadsIntoASquareOfRadiusPlusOne) {
  struct Case {
    std::size_t x, y;
  };
  const std::size_t w = 20, h = 15;
  for (const Case corner : {Case{0, 0}, Case{w - 1, 0}, Case{0, h - 1}, Case{w - 1, h - 1}}) {
    std::vector<std::uint16_t> src(w * h, 0);
    src[corner.y * w + corner.x] = 60000;
    const auto out = dilate_max_u16(src, w, h, 6);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        // The pixel itself counts, so radius 6 fills 7 by 7 pixels. For the top right corner (19,
        // 0) these are columns 13 to 19 and rows 0 to 6. The distances are again larger minus
        // smaller to stay clear of unsigned wrap.
        const bool inside = (x > corner.x ? x - corner.x : corner.x - x) <= 6 &&
                            (y > corner.y ? y - corner.y : corner.y - y) <= 6;
        EXPECT_EQ(out[y * w + x], inside ? 60000 : 0) << x << "," << y;
      }
    }
  }
}

TEST(DilateMax, ReadsOnlyTheImageAndRejectsAShortSource) {
  // Four values of 65535 follow the six that make up the 3 × 2 image. Reading even one of them
  // would turn a 7 in the result into 65535.
  std::vector<std::uint16_t> src(3 * 2 + 4, 65535);
  std::fill(src.begin(), src.begin() + 6, std::uint16_t{7});
  EXPECT_EQ(dilate_max_u16(src, 3, 2, 2), std::vector<std::uint16_t>(6, 7));
  EXPECT_EQ(dilate_max_u16(src, 3, 2, 0), std::vector<std::uint16_t>(6, 7));
  // An image without columns is valid and gives an empty result, even though the source holds
  // values.
  EXPECT_TRUE(dilate_max_u16(src, 0, 5, 3).empty());
  EXPECT_THROW(dilate_max_u16(std::vector<std::uint16_t>(5), 3, 2, 1), InvariantError);
  // The product of the sides is 2^80, which wraps to 0 in 64 bits. A bare comparison of that
  // product with the source's length would let it through.
  EXPECT_THROW(dilate_max_u16(src, std::uint64_t{1} << 40, std::uint64_t{1} << 40, 1),
               InvariantError);
}

TEST(DilateMaxInto, MatchesTheReturningFormWhateverTheTargetHeld) {
  const SizeCase sizes[] = {{1, 1}, {1, 37}, {37, 1}, {5, 7}, {33, 40}, {70, 23}};
  GlobalPool pool(8);
  for (const SizeCase& c : sizes) {
    const std::size_t count = c.width * c.height;
    const auto src = sparse_peaks(count, static_cast<std::uint32_t>(c.width + 7 * c.height));
    for (const std::uint64_t r : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{6},
                                  std::uint64_t{16}, std::uint64_t{100}}) {
      SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " radius " << r);
      const auto want = dilate_max_u16(src, c.width, c.height, r);
      // A reused buffer holds an older image's values, and more of them.
      std::vector<std::uint16_t> out = sparse_peaks(count + 5, 99);
      // The last five values lie beyond the image and must survive the call, as a target may be
      // longer than the image needs.
      const std::vector<std::uint16_t> tail(out.end() - 5, out.end());
      dilate_max_u16_into(src, c.width, c.height, r, out);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
      EXPECT_TRUE(std::equal(tail.begin(), tail.end(), out.end() - 5));
      std::vector<std::uint16_t> in_place = src;
      // Source and target may be the very same buffer; only a partial overlap is refused, as the
      // next test shows.
      dilate_max_u16_into(in_place, c.width, c.height, r, in_place);
      EXPECT_EQ(in_place, want);
    }
  }
}

TEST(DilateMaxInto, RejectsAShortOrOverlappingTarget) {
  std::vector<std::uint16_t> src(12, 3);
  std::vector<std::uint16_t> out(5);
  EXPECT_THROW(dilate_max_u16_into(src, 3, 2, 1, out), InvariantError);
  // Here the source is the short one, 5 values for 6 pixels, while the target has room to spare.
  EXPECT_THROW(dilate_max_u16_into(std::span(src).first(5), 3, 2, 1, src), InvariantError);
  // The source covers values 0 to 5 and the target starts at 3, so they share three values without
  // starting at the same place.
  EXPECT_THROW(dilate_max_u16_into(std::span(src).first(6), 3, 2, 1, std::span(src).subspan(3)),
               InvariantError);
  // A target starting at 6, right where the source ends, touches it but shares nothing and is
  // accepted.
  EXPECT_NO_THROW(dilate_max_u16_into(std::span(src).first(6), 3, 2, 1, std::span(src).subspan(6)));
  EXPECT_EQ(src, std::vector<std::uint16_t>(12, 3));
}

// The two dilations made at once are each the dilation made alone, at
// odd widths, one-pixel sides, the strips' and bands' borders and radii
// capped by a side.
TEST(DilateMaxTwo, EachIsItsOwnDilation) {
  const SizeCase sizes[] = {{1, 1},  {1, 37},  {37, 1},   {2, 3},    {5, 7},
                            {17, 3}, {33, 40}, {65, 128}, {130, 257}};
  struct Radii {
    std::uint64_t small, large;
  };
  // The smaller radius comes first and the two may be equal. A radius of 0 makes its output a
  // plain copy, alone or beside a real dilation.
  const Radii radii[] = {{0, 0},
                         {0, 3},
                         {1, 1},
                         {2, 5},
                         {6, 16},
                         {6, 100},
                         {3, std::numeric_limits<std::uint64_t>::max()}};
  for (std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
    GlobalPool pool(threads);
    for (const SizeCase& c : sizes) {
      const std::size_t count = c.width * c.height;
      const std::vector<std::uint16_t> images[] = {
          sparse_peaks(count, static_cast<std::uint32_t>(c.width * 7 + c.height)),
          ramp(count, true), ramp(count, false)};
      for (const auto& src : images) {
        for (const Radii& r : radii) {
          SCOPED_TRACE(::testing::Message()
                       << threads << " threads, " << c.width << "x" << c.height << " radii "
                       << r.small << ", " << r.large << " image " << (&src - images));
          // Reused buffers hold older values, and more of them.
          std::vector<std::uint16_t> small = sparse_peaks(count + 3, 1);
          std::vector<std::uint16_t> large = sparse_peaks(count + 3, 2);
          const std::vector<std::uint16_t> tail(small.end() - 3, small.end());
          dilate_max_u16_two_into(src, c.width, c.height, r.small, r.large, small, large);
          EXPECT_TRUE(std::equal(tail.begin(), tail.end(), small.end() - 3));
          // The spare values are cut off so that whole vectors, lengths included, can be compared
          // with the returning form.
          small.resize(count);
          large.resize(count);
          EXPECT_EQ(small, dilate_max_u16(src, c.width, c.height, r.small));
          EXPECT_EQ(large, dilate_max_u16(src, c.width, c.height, r.large));
        }
      }
    }
  }
}

TEST(DilateMaxTwo, RejectsShortOrOverlappingTargetsAndSwappedRadii) {
  // One buffer supplies the source, values 0 to 5, and both targets, so each call below sets an
  // overlap or a short length through its offsets alone.
  std::vector<std::uint16_t> buffer(18, 3);
  const std::span<std::uint16_t> all(buffer);
  const auto src = all.first(6);
  EXPECT_THROW(dilate_max_u16_two_into(src, 3, 2, 1, 2, all.subspan(6, 5), all.subspan(12)),
               InvariantError);
  // The targets cover 6 to 11 and 9 to 14: clear of the source, but not of each other.
  EXPECT_THROW(dilate_max_u16_two_into(src, 3, 2, 1, 2, all.subspan(6, 6), all.subspan(9, 6)),
               InvariantError);
  EXPECT_THROW(dilate_max_u16_two_into(src, 3, 2, 1, 2, all.subspan(3, 6), all.subspan(12)),
               InvariantError);
  EXPECT_THROW(dilate_max_u16_two_into(src, 3, 2, 2, 1, all.subspan(6, 6), all.subspan(12)),
               InvariantError);
  EXPECT_EQ(buffer, std::vector<std::uint16_t>(18, 3));
  // Three runs of six lying side by side, 0 to 5, 6 to 11 and 12 to 17, meet every condition.
  EXPECT_NO_THROW(dilate_max_u16_two_into(src, 3, 2, 1, 2, all.subspan(6, 6), all.subspan(12)));
}

// The 8-bit form gives the 16-bit form's values, across the 8-bit strips of
// twice the columns, the bands and the edges.
TEST(DilateMaxTwo, EightBitValuesDilateAsTheirSixteenBitOnes) {
  // Widths 127 and 129 lie either side of the 128 columns of an 8-bit strip, and height 129 is one
  // row more than a band.
  const SizeCase sizes[] = {{1, 1},   {1, 37},  {37, 1},   {2, 3},     {17, 3},
                            {33, 40}, {65, 70}, {127, 20}, {129, 300}, {300, 129}};
  struct Radii {
    std::uint64_t small, large;
  };
  const Radii radii[] = {{0, 0}, {1, 2}, {6, 16}, {3, std::numeric_limits<std::uint64_t>::max()}};
  for (std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
    GlobalPool pool(threads);
    for (const SizeCase& c : sizes) {
      const std::size_t count = c.width * c.height;
      for (const auto& wide : {sparse_peaks(count, static_cast<std::uint32_t>(count)),
                               ramp(count, true), ramp(count, false)}) {
        std::vector<std::uint8_t> src(count);
        std::vector<std::uint16_t> same(count);
        for (std::size_t i = 0; i < count; ++i) {
          // The remainder brings values into 0 to 250, so the ramps become sawteeth that drop from
          // 250 to 0. The same number is kept at both widths, so the two dilations start from
          // equal images.
          src[i] = static_cast<std::uint8_t>(wide[i] % 251);
          same[i] = src[i];
        }
        for (const Radii& r : radii) {
          SCOPED_TRACE(::testing::Message() << threads << " threads, " << c.width << "x" << c.height
                                            << " radii " << r.small << ", " << r.large);
          // Reused buffers hold older values.
          std::vector<std::uint8_t> small(count, 250);
          std::vector<std::uint8_t> large(count, 7);
          dilate_max_u8_two_into(
              c.width, c.height, r.small, r.large,
              [&](std::size_t y) { return src.data() + y * c.width; }, small, large);
          const std::vector<std::uint16_t> want_small =
              dilate_max_u16(same, c.width, c.height, r.small);
          const std::vector<std::uint16_t> want_large =
              dilate_max_u16(same, c.width, c.height, r.large);
          // The element types differ, so the ranges are compared value by value rather than as
          // vectors.
          EXPECT_TRUE(std::equal(small.begin(), small.end(), want_small.begin()));
          EXPECT_TRUE(std::equal(large.begin(), large.end(), want_large.begin()));
        }
      }
    }
  }
}

}  // namespace dilate_tests
}  // namespace lumivane::core
