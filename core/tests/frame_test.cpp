/*
 * Pins how a frame checks its buffer against its dimensions, and the exact texts that formats,
 * stack errors and skip reasons turn into. Broken invariants arrive as exceptions, which a small
 * helper turns into strings, so accepted and refused sizes are compared the same way. The text
 * tests build a value and compare the whole string, so a change of wording, rounding or escaping
 * fails here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/frame.hpp"
#include "core/stack_records.hpp"
#include "core/support/invariant.hpp"

namespace lumivane::core {
namespace frame_tests {

// Returns the message of the InvariantError thrown for a zero-filled buffer, or an empty string
// when the constructor accepts the arguments.
std::string frame_error(std::size_t samples, std::uint32_t w, std::uint32_t h) {
  try {
    Frame f(std::vector<std::uint16_t>(samples), w, h, SourceFormat::Png);
  } catch (const InvariantError& e) {
    return e.what();
  }
  return "";
}

// The overflow case passes 3 samples because 0xffffffff × 0xffffffff × 3 cut to 32 bits is exactly
// 3, so a narrow product would match.
TEST(FrameConstructor, BrokenInvariantsStopWithTheirMessages) {
  EXPECT_EQ(frame_error(0, 0, 5), "frame dimensions must be non-zero");
  EXPECT_EQ(frame_error(0, 5, 0), "frame dimensions must be non-zero");
  EXPECT_EQ(frame_error(11, 2, 2),
            "assertion `left == right` failed: rgb buffer length must be width*height*3\n"
            "  left: 11\n right: 12");
  // w × h × 3 overflowing 64 bits is a mismatch, not a wrap-around match.
  EXPECT_NE(frame_error(3, 0xffffffffu, 0xffffffffu).find("rgb buffer length"), std::string::npos);
  EXPECT_EQ(frame_error(12, 2, 2), "");
}

TEST(FrameConstructor, KeepsSamplesAndKind) {
  Frame f({1, 2, 3, 4, 5, 6}, 2, 1, SourceFormat::Raw);
  EXPECT_EQ(f.width(), 2u);
  EXPECT_EQ(f.height(), 1u);
  EXPECT_EQ(f.kind(), SourceFormat::Raw);
  // rgb() reaches the frame's own buffer, so this write must show in take_rgb, which moves from
  // the frame and therefore comes last.
  f.rgb()[5] = 60;
  EXPECT_EQ(std::move(f).take_rgb(), (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 60}));
}

TEST(SourceFormatName, NamesAreTheWireTexts) {
  EXPECT_EQ(source_format_name(SourceFormat::Jpeg), "Jpeg");
  EXPECT_EQ(source_format_name(SourceFormat::Tiff), "Tiff");
  EXPECT_EQ(source_format_name(SourceFormat::Png), "Png");
  EXPECT_EQ(source_format_name(SourceFormat::Bmp), "Bmp");
  EXPECT_EQ(source_format_name(SourceFormat::Raw), "Raw");
}

TEST(StackErrorText, FixedTextsWithPlaceholders) {
  struct Case {
    StackError error;
    std::string text;
  };
  // Amounts carry one decimal: 3'456'106'497 bytes are just over 3.21 GiB and become 3.3, while
  // 40'000 bytes are 39.06 KiB and become 39.0. One byte short of 1 GiB stays in MiB.
  const Case cases[] = {
      {StackError::empty(), "nothing to stack: the frame source is empty"},
      {StackError::zero_reference(), "reference frame reports zero dimensions"},
      {StackError::all_skipped(7), "all 7 frames were skipped, nothing was stacked"},
      {StackError::cancelled(), "cancelled before any frame was stacked"},
      {StackError::dark_frame(3, "io error: gone"), "dark frame 3: io error: gone"},
      {StackError::calibration_size({1920, 1080}, {1080, 1920}),
       "calibration size (1920, 1080) does not match frame (1080, 1920)"},
      // A need rounds up and a budget down, so they never read as equal.
      {StackError::over_budget({12000, 12000}, 3'456'106'497, 2ull << 30),
       "frames of 12000x12000 need 3.3 GiB of memory, more than the memory budget of 2.0 GiB"},
      {StackError::over_budget({48, 32}, 46'080, 40'000),
       "frames of 48x32 need 45.0 KiB of memory, more than the memory budget of 39.0 KiB"},
      {StackError::over_budget({4, 3}, 288, 287),
       "frames of 4x3 need 288 bytes of memory, more than the memory budget of 287 bytes"},
      {StackError::over_budget({30000, 30000}, 1025ull << 20, (1ull << 30) - 1),
       "frames of 30000x30000 need 1.1 GiB of memory, more than the memory budget of 1023.9 "
       "MiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(SkipReasonText, DebugForm) {
  EXPECT_EQ(skip_reason_text(DimensionMismatch{{6000, 4000}, {4000, 6000}}),
            "DimensionMismatch { expected: (6000, 4000), got: (4000, 6000) }");
  EXPECT_EQ(skip_reason_text(LoadFailed{"frame loader panicked"}),
            "LoadFailed(\"frame loader panicked\")");
  // The quotes and the newline inside the message come out escaped, so the text stays on one line.
  EXPECT_EQ(skip_reason_text(LoadFailed{"bad \"file\"\n"}), "LoadFailed(\"bad \\\"file\\\"\\n\")");
}

}  // namespace frame_tests
}  // namespace lumivane::core
