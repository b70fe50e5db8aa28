// Fitting into an edge and the Lanczos3 resampler, against a naive
// double-precision reference that applies the 2-D kernel directly.
#include "formats/resize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <numbers>
#include <vector>

#include "core/support/invariant.hpp"
#include "core/support/parallel.hpp"
#include "core/support/sample_pool.hpp"

namespace lumivane::formats {
namespace resize_tests {

struct FitCase {
  std::uint32_t w, h, edge, want_w, want_h;
};

TEST(FitWithin, ShrinksTheLongSideAndNeverEnlarges) {
  const FitCase cases[] = {
      {6000, 4000, 1600, 1600, 1067}, {4000, 6000, 1600, 1067, 1600},
      {800, 600, 1600, 800, 600},     {10000, 1, 100, 100, 1},  // a 0 becomes 1
      {1600, 900, 1600, 1600, 900},   {3, 3, 0, 1, 1},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " into " << c.edge);
    EXPECT_EQ(fit_within(c.w, c.h, c.edge), (ImageSize{c.want_w, c.want_h}));
  }
}

// ------------------------------------------------------------ reference

double lanczos3(double x) {
  if (x == 0) return 1;
  if (std::abs(x) >= 3) return 0;
  const double p = std::numbers::pi * x;
  return std::sin(p) / p * std::sin(p / 3) / (p / 3);
}

// Normalised 1-D weights of output index i over all source indices.
std::vector<double> weights_1d(std::uint32_t src, std::uint32_t dst, std::uint32_t i) {
  const double scale = double(src) / dst;
  const double fs = std::max(scale, 1.0);
  const double center = (i + 0.5) * scale;
  std::vector<double> w(src);
  double total = 0;
  for (std::uint32_t j = 0; j < src; ++j) {
    w[j] = lanczos3((j + 0.5 - center) / fs);
    total += w[j];
  }
  for (double& v : w) v /= total;
  return w;
}

template <class T>
std::vector<T> reference_resize(const std::vector<T>& src, std::uint32_t sw, std::uint32_t sh,
                                std::uint32_t tw, std::uint32_t th) {
  std::vector<T> out(std::size_t{tw} * th * 3);
  const double top = std::numeric_limits<T>::max();
  for (std::uint32_t y = 0; y < th; ++y) {
    const auto wy = weights_1d(sh, th, y);
    for (std::uint32_t x = 0; x < tw; ++x) {
      const auto wx = weights_1d(sw, tw, x);
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (std::uint32_t i = 0; i < sh; ++i) {
          if (wy[i] == 0) continue;
          for (std::uint32_t j = 0; j < sw; ++j) {
            v += wy[i] * wx[j] * src[(std::size_t{i} * sw + j) * 3 + c];
          }
        }
        out[(std::size_t{y} * tw + x) * 3 + c] =
            static_cast<T>(std::clamp(std::floor(v + 0.5), 0.0, top));
      }
    }
  }
  return out;
}

// Smooth gradients, a hard-edged bright block (ringing that must clamp at
// both ends) and pseudo-random texture.
template <class T>
std::vector<T> test_image(std::uint32_t w, std::uint32_t h) {
  std::vector<T> v(std::size_t{w} * h * 3);
  const unsigned top = std::numeric_limits<T>::max();
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      const bool block = x > w / 3 && x < w / 2 && y > h / 4 && y < h / 2;
      const std::size_t i = (std::size_t{y} * w + x) * 3;
      v[i] = static_cast<T>(block ? top : top * x / std::max(w, 1u) / 2);
      v[i + 1] = static_cast<T>(block ? 0 : (seed >> 8) % (top + 1));
      v[i + 2] = static_cast<T>(block ? top : top * y / std::max(h, 1u));
    }
  }
  return v;
}

template <class T>
int max_difference(const std::vector<T>& a, const std::vector<T>& b) {
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

struct SizeCase {
  std::uint32_t sw, sh, tw, th;
};

const SizeCase kSizes[] = {
    {97, 61, 31, 20},                      // shrink by about 3 both ways
    {300, 200, 80, 53}, {40, 30, 97, 71},  // enlarge
    {200, 3, 7, 1},                        // to a single row
    {1, 1, 3, 2},                          // from a single pixel
    {5, 70, 5, 9},                         // one axis only
    {64, 48, 48, 64},                      // shrink one way, enlarge the other
};

template <class T>
void check_against_reference() {
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th);
    const auto src = test_image<T>(c.sw, c.sh);
    auto fast = lanczos3_resize<T>(src, c.sw, c.sh, c.tw, c.th);
    ASSERT_TRUE(fast.ok()) << fast.error();
    const auto ref = reference_resize(src, c.sw, c.sh, c.tw, c.th);
    ASSERT_EQ(fast->size(), ref.size());
    // Float accumulation may land on the other side of a rounding boundary.
    EXPECT_LE(max_difference(*fast, ref), 1);
  }
}

TEST(Lanczos3, EightBitMatchesTheReference) { check_against_reference<std::uint8_t>(); }
TEST(Lanczos3, SixteenBitMatchesTheReference) { check_against_reference<std::uint16_t>(); }

TEST(Lanczos3, KeepsAFlatImageExactlyFlat) {
  for (const std::uint16_t level : {std::uint16_t{0}, std::uint16_t{12345}, std::uint16_t{65535}}) {
    const std::vector<std::uint16_t> src(std::size_t{123} * 77 * 3, level);
    auto out = lanczos3_resize<std::uint16_t>(src, 123, 77, 40, 25);
    ASSERT_TRUE(out.ok());
    for (const std::uint16_t v : *out) ASSERT_EQ(v, level);
  }
  const std::vector<std::uint8_t> src(std::size_t{50} * 50 * 3, 255);
  auto out = lanczos3_resize<std::uint8_t>(src, 50, 50, 117, 13);
  ASSERT_TRUE(out.ok());
  for (const std::uint8_t v : *out) ASSERT_EQ(v, 255);
}

// Every output row is computed on its own, so the split over threads cannot
// change a bit.
TEST(Lanczos3, OneThreadAndManyGiveTheSameBits) {
  const auto src16 = test_image<std::uint16_t>(640, 480);
  const auto src8 = test_image<std::uint8_t>(640, 480);
  std::vector<std::uint16_t> one16;
  std::vector<std::uint8_t> one8;
  {
    GlobalPool single(1);
    one16 = lanczos3_resize<std::uint16_t>(src16, 640, 480, 151, 113).value();
    one8 = lanczos3_resize<std::uint8_t>(src8, 640, 480, 1001, 17).value();
  }
  GlobalPool many(8);
  EXPECT_EQ(lanczos3_resize<std::uint16_t>(src16, 640, 480, 151, 113).value(), one16);
  EXPECT_EQ(lanczos3_resize<std::uint8_t>(src8, 640, 480, 1001, 17).value(), one8);
}

// FNV-1a over the samples' bytes, low byte first.
template <class T>
std::uint64_t sample_hash(const std::vector<T>& v) {
  std::uint64_t h = 14695981039346656037ull;
  for (const T s : v) {
    for (std::size_t b = 0; b < sizeof(T); ++b) {
      h = (h ^ ((static_cast<std::uint64_t>(s) >> (8 * b)) & 0xffu)) * 1099511628211ull;
    }
  }
  return h;
}

struct PinnedCase {
  std::uint32_t sw, sh, tw, th;
  std::uint64_t hash8, hash16;
};

// Every build of the loops: on a processor without the wide ones, each falls
// back to the next narrower build.
const ResizeLoops kAllLoops[] = {ResizeLoops::Fastest, ResizeLoops::Avx2, ResizeLoops::Portable};

const char* loops_name(ResizeLoops loops) {
  switch (loops) {
    case ResizeLoops::Fastest: return "fastest";
    case ResizeLoops::Avx2: return "avx2";
    case ResizeLoops::Portable: break;
  }
  return "portable";
}

// The resampler's exact output, pinned: a faster loop must keep every bit,
// since thumbnails, exports and videos made before compare with it.
TEST(Lanczos3, KeepsItsExactOutput) {
  const PinnedCase cases[] = {
      // the shrink of a 6000-pixel frame into 1920
      {625, 417, 200, 133, 18247914985823989262ull, 15071000857791175746ull},
      {97, 61, 31, 20, 726825842273452196ull, 5589838835093901157ull},    // a small odd shrink
      {40, 30, 97, 71, 11723476730946563205ull, 4833553435259558545ull},  // an enlargement
  };
  for (const ResizeLoops loops : kAllLoops) {
    for (const PinnedCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th
                                        << " " << loops_name(loops));
      const auto out8 = lanczos3_resize<std::uint8_t>(test_image<std::uint8_t>(c.sw, c.sh), c.sw,
                                                      c.sh, c.tw, c.th, loops);
      const auto out16 = lanczos3_resize<std::uint16_t>(test_image<std::uint16_t>(c.sw, c.sh), c.sw,
                                                        c.sh, c.tw, c.th, loops);
      ASSERT_TRUE(out8.ok() && out16.ok());
      EXPECT_EQ(sample_hash(*out8), c.hash8);
      EXPECT_EQ(sample_hash(*out16), c.hash16);
    }
  }
}

// The wide loops take the columns in longer blocks, the rows in bands of
// sixteen and the rounding in vectors; rows whose sample count is no
// multiple of either, single columns and rows, heights with and without rows
// past the last band, and saturating overshoot must still come out bit for
// bit.
TEST(Lanczos3, WideLoopsGiveThePortableBits) {
  if (!wide_resize_loops()) GTEST_SKIP() << "this processor runs the portable loops only";
  std::vector<SizeCase> sizes(std::begin(kSizes), std::end(kSizes));
  sizes.insert(sizes.end(), {{625, 417, 200, 133},
                             {1000, 667, 320, 213},  // a time-lapse frame's shrink, scaled down
                             {640, 480, 1001, 17},
                             {23, 401, 3, 130},
                             {1, 90, 1, 29},
                             {203, 1, 64, 1},
                             // whole bands of sixteen rows only, with the
                             // time-lapse's shrink; a row under one tile
                             {1203, 803, 385, 256},
                             {5, 70, 5, 16},
                             {2, 40, 7, 32}});
  for (const SizeCase& c : sizes) {
    const auto src8 = test_image<std::uint8_t>(c.sw, c.sh);
    const auto src16 = test_image<std::uint16_t>(c.sw, c.sh);
    const auto want8 =
        lanczos3_resize<std::uint8_t>(src8, c.sw, c.sh, c.tw, c.th, ResizeLoops::Portable);
    const auto want16 =
        lanczos3_resize<std::uint16_t>(src16, c.sw, c.sh, c.tw, c.th, ResizeLoops::Portable);
    for (const ResizeLoops loops : {ResizeLoops::Fastest, ResizeLoops::Avx2}) {
      SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th
                                        << " " << loops_name(loops));
      EXPECT_EQ(lanczos3_resize<std::uint8_t>(src8, c.sw, c.sh, c.tw, c.th, loops).value(),
                want8.value());
      EXPECT_EQ(lanczos3_resize<std::uint16_t>(src16, c.sw, c.sh, c.tw, c.th, loops).value(),
                want16.value());
    }
  }
}

// A time-lapse hands each written frame back for the next resize: the kept
// buffer's old samples must not show through, and its memory is reused.
TEST(Lanczos3, WritesEightBitsIntoAKeptBufferWithoutClearingIt) {
  const SamplePoolScope pool;
  const std::uint32_t sw = 1100, sh = 700, tw = 1000, th = 700;  // above the pool's smallest size
  const auto src = test_image<std::uint8_t>(sw, sh);
  const auto want = lanczos3_resize<std::uint8_t>(src, sw, sh, tw, th).value();
  std::vector<std::uint8_t> junk(want.size(), 0xA5);
  const std::uint8_t* kept = junk.data();
  SamplePool::shared().give(std::move(junk));
  const auto got = lanczos3_resize<std::uint8_t>(src, sw, sh, tw, th).value();
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.data(), kept);
}

// ------------------------------------------------------- streamed resize

// Feeds the rows top to bottom the way decoders do: the places of a few
// rows first (one to four, as libjpeg writes them), then those rows.
std::vector<std::uint8_t> stream_rows(const std::vector<std::uint8_t>& src, const SizeCase& c,
                                      ResizeLoops loops) {
  auto streamed = StreamedResize::start(c.sw, c.sh, c.tw, c.th, loops).value();
  const std::size_t stride = std::size_t{c.sw} * 3;
  std::uint32_t y = 0;
  for (std::uint32_t batch = 1; y < c.sh; batch = batch % 4 + 1) {
    const std::uint32_t n = std::min(batch, c.sh - y);
    std::uint8_t* places[4];
    for (std::uint32_t i = 0; i < n; ++i) places[i] = streamed.row(y + i);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::copy_n(src.data() + (y + i) * stride, stride, places[i]);
      streamed.row_written(y + i);
    }
    y += n;
  }
  return std::move(streamed).finish();
}

// Tall pictures move their window of rows many times; short ones are held
// whole. Every loop build must give the whole-picture resize's bits.
TEST(StreamedResize, GivesTheWholePictureResizesBits) {
  std::vector<SizeCase> sizes(std::begin(kSizes), std::end(kSizes));
  sizes.insert(sizes.end(), {{1000, 667, 320, 213},  // a time-lapse frame's shrink, scaled down
                             {1203, 803, 385, 256},  // whole bands of sixteen rows only
                             {60, 2000, 19, 640},    // many moves of the window
                             {33, 1500, 31, 1411},   // a slight shrink: narrow taps
                             {20, 900, 7, 17},       // a strong shrink: wide taps
                             {1, 90, 1, 29},
                             {203, 1, 64, 1}});
  for (const SizeCase& c : sizes) {
    const auto src = test_image<std::uint8_t>(c.sw, c.sh);
    const auto want =
        lanczos3_resize<std::uint8_t>(src, c.sw, c.sh, c.tw, c.th, ResizeLoops::Portable).value();
    for (const ResizeLoops loops :
         {ResizeLoops::Fastest, ResizeLoops::Avx2, ResizeLoops::Portable}) {
      SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th
                                        << " " << loops_name(loops));
      EXPECT_EQ(stream_rows(src, c, loops), want);
    }
  }
}

// A time-lapse hands each written frame back for the next photo's fit: the
// kept buffer's old samples must not show through, and its memory is reused.
TEST(StreamedResize, WritesIntoAKeptBufferWithoutClearingIt) {
  const SamplePoolScope pool;
  const SizeCase c{1100, 700, 1000, 700};  // above the pool's smallest size
  const auto src = test_image<std::uint8_t>(c.sw, c.sh);
  const auto want = lanczos3_resize<std::uint8_t>(src, c.sw, c.sh, c.tw, c.th).value();
  std::vector<std::uint8_t> junk(want.size(), 0xA5);
  const std::uint8_t* kept = junk.data();
  SamplePool::shared().give(std::move(junk));
  const auto got = stream_rows(src, c, ResizeLoops::Fastest);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.data(), kept);
}

TEST(StreamedResize, RefusesZeroSidesAndRowsOutOfOrder) {
  EXPECT_EQ(StreamedResize::start(2, 2, 0, 1).error(), "image sides must be non-zero: 2x2 to 0x1");
  auto streamed = StreamedResize::start(10, 40, 3, 12).value();
  EXPECT_THROW(streamed.row(4), InvariantError);          // past the rows a decoder writes ahead
  EXPECT_THROW(streamed.row_written(1), InvariantError);  // row 0 is due
  (void)streamed.row(0);
  streamed.row_written(0);
  EXPECT_THROW(streamed.row(0), InvariantError);               // already in
  EXPECT_THROW(streamed.row_written(0), InvariantError);       // twice
  EXPECT_THROW(std::move(streamed).finish(), InvariantError);  // rows still missing
}

TEST(Lanczos3, RefusesZeroSidesAndWrongBuffers) {
  const std::vector<std::uint8_t> four(4 * 3);
  EXPECT_EQ(lanczos3_resize<std::uint8_t>(four, 2, 2, 0, 1).error(),
            "image sides must be non-zero: 2x2 to 0x1");
  EXPECT_EQ(lanczos3_resize<std::uint8_t>({}, 0, 5, 1, 1).error(),
            "image sides must be non-zero: 0x5 to 1x1");
  EXPECT_EQ(lanczos3_resize<std::uint8_t>(four, 2, 3, 1, 1).error(),
            "source buffer of 12 samples does not match 2x3x3");
}

TEST(DownscaleRgb8, HandsBackAnImageThatFitsWithoutCopying) {
  std::vector<std::uint8_t> rgb(std::size_t{1600} * 900 * 3, 7);
  const std::uint8_t* data = rgb.data();
  auto out = downscale_rgb8(std::move(rgb), 1600, 900, 1600);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->rgb.data(), data);
  EXPECT_EQ(out->width, 1600u);
  EXPECT_EQ(out->height, 900u);
}

TEST(DownscaleRgb8, FitsIntoTheEdgeWithLanczos3) {
  const auto src = test_image<std::uint8_t>(300, 200);
  auto out = downscale_rgb8(src, 300, 200, 80);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->width, 80u);
  EXPECT_EQ(out->height, 53u);
  EXPECT_EQ(out->rgb, lanczos3_resize<std::uint8_t>(src, 300, 200, 80, 53).value());
}

TEST(DownscaleRgb8, ReportsTheResamplersRefusal) {
  auto out = downscale_rgb8(std::vector<std::uint8_t>(10), 4, 4, 2);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), FormatsError::Kind::Resize);
  EXPECT_EQ(out.error().text(), "resize error: source buffer of 10 samples does not match 4x4x3");
}

TEST(ResizeRgb16, SameSizeIsACopyWhateverTheLength) {
  const std::vector<std::uint16_t> odd = {1, 2, 3, 4, 5};
  EXPECT_EQ(resize_rgb16(odd, 7, 9, 7, 9).value(), odd);
}

TEST(ResizeRgb16, RefusesZeroTargetsAndWrongSampleCounts) {
  const std::vector<std::uint16_t> ok(std::size_t{20} * 10 * 3);
  const std::vector<std::uint16_t> short_by_one(ok.size() - 1);
  const char* want = "resize error: frame size does not match";
  EXPECT_EQ(resize_rgb16(ok, 20, 10, 0, 10).error().text(), want);
  EXPECT_EQ(resize_rgb16(short_by_one, 20, 10, 10, 5).error().text(), want);
}

TEST(ResizeRgb16, ResamplesLikeTheResampler) {
  const auto src = test_image<std::uint16_t>(97, 61);
  EXPECT_EQ(resize_rgb16(src, 97, 61, 31, 20).value(),
            lanczos3_resize<std::uint16_t>(src, 97, 61, 31, 20).value());
}

}  // namespace resize_tests
}  // namespace lumivane::formats
