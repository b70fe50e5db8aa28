/*
 * Checks the stack folds and the renderings made from their results against plain scalar code and
 * hand-worked numbers. The fold tests copy one set of seeded buffers, run the kernels on one copy
 * and the naive loops on the other, then compare the two. The rendering tests wrap an accumulator
 * in a result or a running stack and compare the 16-bit image, the 8-bit snapshot, the previews or
 * bands of rows with expected samples. Samples are interleaved, three to a pixel, so a stack of w
 * × h pixels needs w × h × 3 of them. Dark brush states are built by one helper, which keeps their
 * parallel arrays in step.
 */
#include "core/stack_kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/support/invariant.hpp"
#include "core/support/parallel.hpp"

namespace lumivane::core {
namespace stack_kernels_tests {

// Naive references: one scalar loop over every sample both buffers hold.
void naive_lighten(std::vector<std::uint16_t>& acc, const std::vector<std::uint16_t>& frame) {
  // Accumulator samples past the end of a shorter frame keep their old values. The length cases
  // rely on this, since they compare whole accumulators.
  for (std::size_t i = 0; i < std::min(acc.size(), frame.size()); ++i) {
    acc[i] = std::max(acc[i], frame[i]);
  }
}

void naive_comet(std::vector<float>& acc, const std::vector<std::uint16_t>& frame, float d) {
  for (std::size_t i = 0; i < std::min(acc.size(), frame.size()); ++i) {
    const float x = frame[i];
    // A frame sample at or above the accumulator leaves a lead of zero, so the result is the
    // sample itself.
    const float lead = acc[i] - x > 0.0f ? acc[i] - x : 0.0f;
    // Subtract, scale, then add, all in float: expect_same compares bit patterns, so a form that
    // is only algebraically equal, such as acc × d + x × (1 − d), can fail.
    const float decayed = lead * d;
    acc[i] = decayed + x;
  }
}

void naive_average(std::vector<std::uint32_t>& sums, const std::vector<std::uint16_t>& frame) {
  // The unsigned addition wraps modulo 2^32, which the comparison with the kernel includes:
  // 4294967295 + 1 gives 0.
  for (std::size_t i = 0; i < std::min(sums.size(), frame.size()); ++i) sums[i] += frame[i];
}

// One frame and an accumulator for each of the three folds. The accumulators share one length,
// while the frame may be longer, shorter or empty.
struct Buffers {
  std::vector<std::uint16_t> frame;
  std::vector<std::uint16_t> lighten;
  std::vector<float> comet;
  std::vector<std::uint32_t> sums;
};

// The same lengths and seed give the same buffers again within one standard library. The frame is
// drawn first, so changing frame_len also changes the accumulator values.
Buffers random_buffers(std::size_t acc_len, std::size_t frame_len, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::uint32_t> u16(0, 65535);
  // The range goes past 65535, so some comet values lie above every possible frame sample.
  std::uniform_real_distribution<float> f(0.0f, 70000.0f);
  Buffers b;
  for (std::size_t i = 0; i < frame_len; ++i)
    b.frame.push_back(static_cast<std::uint16_t>(u16(rng)));
  // Sums at even indices start at exactly 2^32 − 1, so any non-zero sample wraps them. Those at
  // odd indices start up to 65535 lower and wrap only for a large enough sample.
  for (std::size_t i = 0; i < acc_len; ++i) {
    b.lighten.push_back(static_cast<std::uint16_t>(u16(rng)));
    b.comet.push_back(f(rng));
    // Near the top so that some sums wrap.
    b.sums.push_back(std::numeric_limits<std::uint32_t>::max() -
                     u16(rng) * static_cast<std::uint32_t>(i % 2));
  }
  return b;
}

// Each fold writes its own accumulator and reads the shared frame, so the order of the three calls
// does not matter.
void fold_all(Buffers& b, std::size_t row_len, float decay) {
  fold_lighten(b.lighten, b.frame, row_len);
  fold_comet(b.comet, b.frame, row_len, decay);
  fold_average(b.sums, b.frame, row_len);
}

// Takes no row length, because splitting the samples into rows must not change the result.
void fold_all_naive(Buffers& b, float decay) {
  naive_lighten(b.lighten, b.frame);
  naive_comet(b.comet, b.frame, decay);
  naive_average(b.sums, b.frame);
}

void expect_same(const Buffers& got, const Buffers& want) {
  EXPECT_EQ(got.lighten, want.lighten);
  EXPECT_EQ(got.sums, want.sums);
  // The size check must come before the loop, which indexes both vectors by the length of the
  // first. A failed ASSERT leaves only this function, and the calling test goes on.
  ASSERT_EQ(got.comet.size(), want.comet.size());
  for (std::size_t i = 0; i < got.comet.size(); ++i) {
    // Bit for bit, not within a tolerance.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got.comet[i]),
              std::bit_cast<std::uint32_t>(want.comet[i]))
        << "sample " << i << ": " << got.comet[i] << " vs " << want.comet[i];
  }
}

TEST(FoldKernels, MatchTheNaiveReferenceOverZippedRows) {
  struct Case {
    std::string name;
    std::size_t acc_len;
    std::size_t frame_len;
    std::size_t row_len;
  };
  // The partial case has 137 samples in rows of 40: three full rows and 17 samples left over. With
  // the shorter frame, 133 of the 256 stack samples are folded and the other 123 must stay as they
  // were.
  const Case cases[] = {
      {"whole rows", 6 * 99, 6 * 99, 99},
      {"rows longer than a block", 5 * 3003, 5 * 3003, 3003},
      {"partial last row", 3 * 40 + 17, 3 * 40 + 17, 40},
      {"frame shorter than the stack", 4 * 64, 2 * 64 + 5, 64},
      {"stack shorter than the frame", 2 * 64 + 5, 4 * 64, 64},
      {"one row longer than both", 50, 50, 1000},
      {"empty frame", 30, 0, 3},
  };
  const float decay = comet_decay(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffers got = random_buffers(c.acc_len, c.frame_len, 42);
    // The copy has to be taken before either fold runs, so that both sides start from the same
    // values.
    Buffers want = got;
    fold_all(got, c.row_len, decay);
    fold_all_naive(want, decay);
    expect_same(got, want);
  }
}

TEST(FoldKernels, OneThreadAndManyGiveTheSameBits) {
  const std::size_t row_len = 3 * 1001;
  const float decay = comet_decay(3);
  const Buffers start = random_buffers(9 * row_len, 9 * row_len, 7);
  // The reference is computed once, without a pool, so each thread count is held to the same bits
  // and not merely to the other count's result.
  Buffers want = start;
  fold_all_naive(want, decay);
  for (std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(threads);
    // The pool is not passed to the folds. It has to be built before fold_all and stay in scope
    // until that returns.
    GlobalPool pool(threads);
    Buffers got = start;
    fold_all(got, row_len, decay);
    expect_same(got, want);
  }
}

TEST(FoldKernels, ZeroRowLengthIsABrokenInvariant) {
  std::vector<std::uint16_t> acc(6);
  const std::vector<std::uint16_t> frame(6);
  // Both buffers hold six samples, which leaves the zero row length as the only thing to reject.
  EXPECT_THROW(fold_lighten(acc, frame, 0), InvariantError);
}

TEST(FoldComet, FadesTowardsTheFrameNeverBelowIt) {
  EXPECT_EQ(comet_decay(1), 0.1f);
  EXPECT_EQ(comet_decay(0), comet_decay(1));  // 0 counts as 1
  // d = 0.1: (1000 − 200) × 0.1 + 200 = 280; a brighter sample replaces the value.
  std::vector<float> acc{1000.0f, 1000.0f};
  const std::vector<std::uint16_t> frame{200, 1200};
  fold_comet(acc, frame, 2, comet_decay(1));
  // Exact equality works here because 800 × 0.1f rounds to exactly 80 in float.
  EXPECT_EQ(acc, (std::vector<float>{280.0f, 1200.0f}));
}

// Takes the accumulator by value and moves it into the result. An AverageSums carries its own
// divisor: the rendering cases divide by 2 while frames_stacked stays 1.
StackResult make_result(Accumulator acc, std::uint32_t w, std::uint32_t h,
                        std::uint64_t frames_stacked = 1) {
  StackResult r;
  r.accumulator = std::move(acc);
  r.width = w;
  r.height = h;
  r.frames_stacked = frames_stacked;
  return r;
}

StackPreview live_preview(const Accumulator& acc, std::uint32_t w, std::uint32_t h,
                          const DarkBrushState* dark_brush = nullptr) {
  // The running stack holds plain pointers to the accumulator and the dark brush, so both must
  // outlive this call.
  return render_live_preview(RunningStack{&acc, w, h, 1, dark_brush});
}

// One 1 × 1 stack per row: the three renderings of the same values.
TEST(StackRenderings, EachModeConvertsAsItsRenderingRequires) {
  // The preview column is checked twice, once for the live preview and once for the result
  // preview, which must agree.
  struct Case {
    std::string name;
    Accumulator acc;
    std::vector<std::uint16_t> rgb16;
    std::vector<std::uint8_t> snapshot;
    std::vector<std::uint8_t> preview;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Only the first row has a snapshot that differs from its preview. Comet values are rounded for
  // both, so 255.5 becomes 256 and byte 1, while the lighten value 255 has nothing to round and
  // stays byte 0.
  const Case cases[] = {
      // 767 / 2: rounded 384 for the image and preview (byte 1), truncated 383 for the sink (1).
      // 511 / 2: rounded 256 (byte 1), truncated 255 (byte 0).
      {"average",
       AverageSums{{767, 511, 65535 * 2}, 2},
       {384, 256, 65535},
       {1, 0, 255},
       {1, 1, 255}},
      {"average without frames", AverageSums{{0, 0, 0}, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
      {"comet rounds halves up and clamps",
       CometValues{{65535.6f, 0.5f, 255.5f}},
       {65535, 1, 256},
       {255, 0, 1},
       {255, 0, 1}},
      {"comet out of range",
       CometValues{{-3.0f, 1e30f, nan}},
       {0, 65535, 0},
       {0, 255, 0},
       {0, 255, 0}},
      {"lighten takes the high byte",
       LightenValues{{65535, 256, 255}},
       {65535, 256, 255},
       {255, 1, 0},
       {255, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FreshSamples16 rgb16 = result_to_rgb16(make_result(c.acc, 1, 1));
    EXPECT_EQ(std::vector<std::uint16_t>(rgb16.begin(), rgb16.end()), c.rgb16);
    // Starts empty, so snapshot_rgb8 has to size the buffer as well as fill it.
    std::vector<std::uint8_t> snap;
    snapshot_rgb8(c.acc, snap);
    EXPECT_EQ(snap, c.snapshot);
    EXPECT_EQ(live_preview(c.acc, 1, 1).rgb, c.preview);
    EXPECT_EQ(render_result_preview(make_result(c.acc, 1, 1), 1600).rgb, c.preview);
  }
}

TEST(AverageToU16, RoundedMeanWithCountAtLeastOne) {
  const std::vector<std::uint32_t> sums{0, 1, 2, 3, 767, 65535 * 3};
  // With three frames, 1 ÷ 3 rounds to 0, 2 ÷ 3 to 1, and 767 ÷ 3 = 255.67 to 256.
  EXPECT_EQ(average_to_u16(sums, 3), (std::vector<std::uint16_t>{0, 0, 1, 1, 256, 65535}));
  EXPECT_EQ(average_to_u16(sums, 0), average_to_u16(sums, 1));
}

TEST(SnapshotRgb8, RefillsTheReusedBufferInPlace) {
  const Accumulator acc = LightenValues{{0x1234, 0xff00, 0x00ff, 0x8000, 0x0100, 0xffff}};
  // Longer than the six bytes needed and filled with a marker, so the call must shrink the size
  // and leave no old byte behind.
  std::vector<std::uint8_t> out(100, 0xee);
  const std::uint8_t* const storage = out.data();
  snapshot_rgb8(acc, out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x12, 0xff, 0x00, 0x80, 0x01, 0xff}));
  EXPECT_EQ(out.data(), storage);  // no new allocation: the capacity sufficed
  EXPECT_EQ(out.capacity(), 100u);
}

TEST(PreviewGeometry, StepIsTheCeilingOfTheLongSideOverTheLimit) {
  struct Case {
    std::uint32_t w, h;
    std::uint32_t long_side;  // 0: the live preview
    std::uint32_t pw, ph;
  };
  // Each preview side is the stack side divided by the step, rounded up. For 1601 × 10 the step is
  // ⌈1601 ÷ 1600⌉ = 2, giving 801 × 5; for 7 × 3 with limit 1 it is 7, giving 1 × 1.
  const Case cases[] = {
      {6000, 4000, 0, 1500, 1000},  // step 4
      {1601, 10, 0, 801, 5},        // step 2
      {1600, 1600, 0, 1600, 1600},  // step 1
      {3200, 2133, 1600, 1600, 1067},
      {3200, 2133, 3200, 3200, 2133},  // full size
      {7, 3, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " at " +
                 std::to_string(c.long_side));
    const Accumulator acc = LightenValues{std::vector<std::uint16_t>(std::size_t{c.w} * c.h * 3)};
    // Zero is only this table's mark for the live preview. Passed to render_result_preview it
    // would throw, as PreviewErrors checks.
    const StackPreview p = c.long_side == 0
                               ? live_preview(acc, c.w, c.h)
                               : render_result_preview(make_result(acc, c.w, c.h), c.long_side);
    EXPECT_EQ(p.width, c.pw);
    EXPECT_EQ(p.height, c.ph);
    EXPECT_EQ(p.rgb.size(), std::size_t{c.pw} * c.ph * 3);
  }
}

// Large enough that the rows are rendered in many blocks side by side: each
// preview row must sample its own stack row, the last column and row clamped.
TEST(PreviewSampling, EveryRowOfALargePreviewSamplesItsOwnStackRow) {
  struct Case {
    std::uint32_t w, h, long_side;  // long side 0: the live preview
  };
  const Case cases[] = {{6001, 2999, 0}, {1201, 901, 600}, {900, 1203, 301}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    std::vector<std::uint16_t> v(std::size_t{c.w} * c.h * 3);
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::size_t pixel = i / 3;
      // The shift and the narrowing leave the low byte of 7x + 13y + channel as the sample's high
      // byte. Pixel (1, 1), channel 2, gives 22, so a sample from a neighbouring row or column
      // shows up as a different byte.
      v[i] = static_cast<std::uint16_t>(((pixel % c.w) * 7 + (pixel / c.w) * 13 + i % 3) << 8);
    }
    const Accumulator acc = LightenValues{v};
    const StackPreview p = c.long_side == 0
                               ? live_preview(acc, c.w, c.h)
                               : render_result_preview(make_result(acc, c.w, c.h), c.long_side);
    // Integer ceiling of the long side over the limit: (6001 + 1600 − 1) ÷ 1600 gives step 4.
    const std::uint32_t k = (std::max(c.w, c.h) + (c.long_side == 0 ? 1600 : c.long_side) - 1) /
                            (c.long_side == 0 ? 1600 : c.long_side);
    std::vector<std::uint8_t> expected;
    // The loop bounds come from the preview itself; PreviewGeometry is the test that pins the
    // dimensions.
    for (std::uint32_t py = 0; py < p.height; ++py) {
      for (std::uint32_t px = 0; px < p.width; ++px) {
        const std::size_t i =
            (std::size_t{std::min(py * k, c.h - 1)} * c.w + std::min(px * k, c.w - 1)) * 3;
        for (std::size_t ch = 0; ch < 3; ++ch)
          expected.push_back(static_cast<std::uint8_t>(v[i + ch] >> 8));
      }
    }
    EXPECT_EQ(p.rgb, expected);
  }
}

TEST(PreviewSampling, TakesTheTopLeftPixelOfEveryBlock) {
  // 5 × 3 stack whose red high byte is 10 y + x; long side 3 gives step 2
  // and a 3 × 2 preview of the pixels at x 0, 2, 4 and y 0, 2.
  std::vector<std::uint16_t> v;
  for (std::uint16_t y = 0; y < 3; ++y) {
    for (std::uint16_t x = 0; x < 5; ++x)
      v.insert(v.end(), {std::uint16_t((10 * y + x) << 8), 0, 0});
  }
  // The frame count 9 differs from the helper's default of 1, so the check below shows that it is
  // carried through.
  const StackPreview p = render_result_preview(make_result(LightenValues{v}, 5, 3, 9), 3);
  ASSERT_EQ(p.width, 3u);
  ASSERT_EQ(p.height, 2u);
  EXPECT_EQ(p.frames_stacked, 9u);
  std::vector<std::uint8_t> red;
  // Red is the first byte of each pixel. In the expected values the tens digit is the stack row
  // and the units digit the column, so 24 is row 2, column 4.
  for (std::size_t i = 0; i < p.rgb.size(); i += 3) red.push_back(p.rgb[i]);
  EXPECT_EQ(red, (std::vector<std::uint8_t>{0, 2, 4, 20, 22, 24}));
}

TEST(PreviewErrors, BrokenInvariantsStopWithTheirMessages) {
  // A try block rather than EXPECT_THROW, because the message is compared too. Changing its
  // wording in the code under test fails this test.
  try {
    (void)render_live_preview(RunningStack{nullptr, 4, 4, 0, nullptr});
    ADD_FAILURE() << "no error";
  } catch (const InvariantError& e) {
    EXPECT_STREQ(e.what(), "preview is requested after the first fold");
  }
  // The 1 × 1 stack has its three samples, so the long side of zero is what must be refused.
  EXPECT_THROW((void)render_result_preview(make_result(LightenValues{{1, 2, 3}}, 1, 1), 0),
               InvariantError);
}

// A dark brush state over the given pixels, every one with the same weight and the
// means (summed over one frame) given per pixel.
DarkBrushState dark_brush_over(std::uint32_t w, std::uint32_t h, std::vector<std::uint32_t> pixels,
                               std::uint8_t weight, std::array<std::uint16_t, 3> mean,
                               std::uint32_t frames = 1) {
  DarkBrushState dark_brush;
  dark_brush.width = w;
  dark_brush.height = h;
  dark_brush.frames = frames;
  // Weights hold one entry per pixel and sums three, in channel order, both in the order of the
  // pixel list.
  dark_brush.weights.assign(pixels.size(), weight);
  for (std::size_t j = 0; j < pixels.size(); ++j) {
    // Storing mean × frames makes the division by the frame count give the mean back. With zero
    // frames every sum is zero.
    for (std::uint16_t m : mean) dark_brush.sums.push_back(std::uint32_t{m} * frames);
  }
  // Moved last, because the lines above still read the size of the list.
  dark_brush.pixels = std::move(pixels);
  return dark_brush;
}

TEST(LivePreviewDarkBrush, ShowsOnlyDarkBrushPixelsOnTheSamplingGrid) {
  // 4801 × 9 has step 4. Dark brush pixels at x = 5 (off the grid) and x = 8 (preview column 2).
  const std::uint32_t w = 4801;
  const std::uint32_t h = 9;
  const Accumulator acc = LightenValues{std::vector<std::uint16_t>(std::size_t{w} * h * 3, 60000)};
  // Pixels are listed by index, y × w + x. Both lie in row 0, so here the index equals x.
  const DarkBrushState dark_brush = dark_brush_over(w, h, {5, 8}, 255, {40000, 0, 65535});
  const StackPreview p = live_preview(acc, w, h, &dark_brush);
  ASSERT_EQ(p.width, 1201u);
  const auto pixel = [&](std::size_t x) {
    const auto first = p.rgb.begin() + static_cast<std::ptrdiff_t>(x * 3);
    return std::vector<std::uint8_t>(first, first + 3);
  };
  EXPECT_EQ(pixel(1), (std::vector<std::uint8_t>{234, 234, 234}));  // 60000 ÷ 256
  EXPECT_EQ(pixel(2), (std::vector<std::uint8_t>{156, 0, 255}));    // the means' high bytes

  // Weight 128: (127 × 60000 + 128 × 40000 + 127) ÷ 65280 = 195.
  const DarkBrushState half = dark_brush_over(w, h, {8}, 128, {40000, 40000, 40000});
  // Byte 6 is the red of preview column 2. The divisor 65280 is 255 × 256: it undoes the weight
  // scale and takes the high byte in one step.
  EXPECT_EQ(live_preview(acc, w, h, &half).rgb[6], 195);

  // Before a frame was summed the overlay does not show.
  const DarkBrushState unsummed = dark_brush_over(w, h, {8}, 255, {0, 0, 0}, 0);
  // If this brush were applied at weight 255 with mean 0, column 2 would turn black, so equality
  // with the plain preview shows it is skipped.
  EXPECT_EQ(live_preview(acc, w, h, &unsummed).rgb, live_preview(acc, w, h).rgb);
}

TEST(ResultPreview, MapsThroughTablesAndBlendsDarkBrushBeforeMapping) {
  // Red: a step at 30000; green: inverted; blue: identity.
  std::vector<std::uint16_t> step(65536);
  std::vector<std::uint16_t> inverted(65536);
  std::vector<std::uint16_t> identity(65536);
  // The counter is wider than the table entries, since a 16-bit one would wrap to 0 before
  // reaching 65536 and never end the loop.
  for (std::uint32_t i = 0; i < 65536; ++i) {
    // The threshold lies between the blended value 29882 and the plain 60000, so red shows whether
    // blending came before the mapping.
    step[i] = i >= 30000 ? 65535 : 0;
    inverted[i] = static_cast<std::uint16_t>(65535 - i);
    identity[i] = static_cast<std::uint16_t>(i);
  }
  const ChannelTables tables{step, inverted, identity};
  // Two pixels of 60000; the second is dark brush with weight 128 and mean 0.
  StackResult r = make_result(LightenValues{std::vector<std::uint16_t>(6, 60000)}, 2, 1);
  r.dark_brush = dark_brush_over(2, 1, {1}, 128, {0, 0, 0});
  const StackPreview p = render_result_preview(r, 2, &tables);
  // Plain pixel: T[c][60000] ÷ 256. Dark brush pixel: J = (127 × 60000 + 127) ÷ 255 =
  // 29882, then T[c][J] ÷ 256; blending the mapped values instead would give
  // red 127, not 0.
  EXPECT_EQ(p.rgb, (std::vector<std::uint8_t>{255, 21, 234, 0, 139, 116}));
  // Without tables the dark brush pixel is J ÷ 256.
  EXPECT_EQ(render_result_preview(r, 2).rgb,
            (std::vector<std::uint8_t>{234, 234, 234, 116, 116, 116}));
}

TEST(ResultToRgb16, BlendsDarkBrushMeansIntoTheImage) {
  StackResult r = make_result(LightenValues{{60000, 60000, 60000, 60000, 60000, 60000}}, 2, 1);
  r.dark_brush = dark_brush_over(2, 1, {0}, 128, {40000, 0, 60000});
  // Red is (127 × 60000 + 128 × 40000 + 127) ÷ 255 = 49961. Blue has a mean equal to the stack
  // value and stays 60000, and the second pixel is not in the brush.
  EXPECT_EQ(result_to_rgb16(r), (FreshSamples16{49961, 29882, 60000, 60000, 60000, 60000}));
}

// A band's rows are the whole image's rows, whatever the band: every mode,
// with and without tables, with dark brush pixels on both sides of band edges.
TEST(ResultRows, AnyBandIsTheSameRowsOfTheWholeImage) {
  const std::uint32_t w = 7, h = 9;
  const std::size_t n = std::size_t{w} * h * 3;
  std::mt19937 rng(5);
  std::vector<std::uint16_t> values(n);
  std::vector<float> comet(n);
  std::vector<std::uint32_t> sums(n);
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = static_cast<std::uint16_t>(rng());
    // The half makes every value a rounding tie, and those above 65535 must clamp.
    comet[i] = static_cast<float>(rng() % 70000) + 0.5f;
    // The largest sum is 196607, so with a count of 3 the mean is at most 65535.67.
    sums[i] = static_cast<std::uint32_t>(rng() % (65536 * 3));
  }
  std::vector<std::uint16_t> table(65536);
  for (std::size_t v = 0; v < table.size(); ++v) table[v] = static_cast<std::uint16_t>(65535 - v);
  const ChannelTables tables{table, table, table};
  // Pixels 6 and 7 straddle the edge of rows 0 and 1, 62 is in the last row.
  const DarkBrushState dark_brush =
      dark_brush_over(w, h, {0, 6, 7, 20, 34, 35, 62}, 100, {1000, 30000, 65535});
  const Accumulator accs[] = {LightenValues{values}, CometValues{comet}, AverageSums{sums, 3}};
  // Band 3 to 7 starts just after dark brush pixel 20, the last of row 2, and holds 34 and 35 on
  // both sides of an inner row edge. Band 4 to 4 is empty and must be accepted.
  const std::pair<std::size_t, std::size_t> bands[] = {{0, 9}, {0, 1}, {1, 2},
                                                       {3, 7}, {8, 9}, {4, 4}};
  for (const Accumulator& acc : accs) {
    for (const bool with_dark_brush : {false, true}) {
      // The cast gives both list entries one pointer type; a bare nullptr beside &tables would not
      // compile here.
      for (const ChannelTables* t : {static_cast<const ChannelTables*>(nullptr), &tables}) {
        SCOPED_TRACE(::testing::Message() << "mode " << acc.index() << " calm " << with_dark_brush
                                          << " tables " << (t != nullptr));
        StackResult r = make_result(acc, w, h);
        // Set before ResultRows is built, because its constructor checks the dark brush pixels.
        if (with_dark_brush) r.dark_brush = dark_brush;
        const FreshSamples16 whole = result_to_rgb16(r, t);
        const ResultRows rows(r, t);
        ASSERT_EQ(rows.rows(), h);
        ASSERT_EQ(rows.row_samples(), std::size_t{w} * 3);
        for (const auto& [y0, y1] : bands) {
          // Filled with 7 so that samples render leaves unwritten are likely to differ from the
          // whole image.
          std::vector<std::uint16_t> band((y1 - y0) * w * 3, 7);
          rows.render(y0, y1, band);
          EXPECT_TRUE(std::equal(band.begin(), band.end(),
                                 whole.begin() + static_cast<std::ptrdiff_t>(y0 * w * 3)))
              << "rows " << y0 << " to " << y1;
        }
      }
    }
  }
}

TEST(ResultRows, BrokenInvariantsStopWithTheirMessages) {
  StackResult r = make_result(LightenValues{std::vector<std::uint16_t>(2 * 3 * 3, 1)}, 2, 3);
  const ResultRows rows(r, nullptr);
  // One row of two pixels needs six samples, so five are one too few.
  std::vector<std::uint16_t> short_band(5);
  EXPECT_THROW(rows.render(0, 1, short_band), InvariantError);
  std::vector<std::uint16_t> band(6);
  // The buffer fits one row this time, but the image ends at row 3, so the range is what fails.
  EXPECT_THROW(rows.render(3, 4, band), InvariantError);
  // Dark brush pixels out of order cannot be found a band at a time.
  r.dark_brush = dark_brush_over(2, 3, {4, 1}, 255, {0, 0, 0});
  EXPECT_THROW(ResultRows(r, nullptr), InvariantError);
  // A 2 × 3 image has pixels 0 to 5, so 6 is the first index outside it. The list is in order,
  // which leaves the range as the cause.
  r.dark_brush = dark_brush_over(2, 3, {1, 6}, 255, {0, 0, 0});
  EXPECT_THROW(ResultRows(r, nullptr), InvariantError);
}

}  // namespace stack_kernels_tests
}  // namespace lumivane::core
