// One JPEG decoded by several decoders at once, each over its own band of
// rows: the same rows as the serial decode for every sampling, size, restart
// interval and orientation, files that cannot be banded declined, and loads
// through the frame reader that give the same frame or the same error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/support/sample_pool.hpp"
#include "formats/decode.hpp"
#include "formats/read.hpp"
#include "formats/stdio_file.hpp"
#include "formats/tests/read_fixtures.hpp"

namespace lumivane::formats {
namespace banded_decode_tests {

using testing::Bytes;
using testing::TempDir;

// Smooth colour under fine noise: the noise differs in every sample, and the
// gradients make subsampled colour's smoothing visible.
Rgb8Image sky(std::uint32_t width, std::uint32_t height) {
  Rgb8Image image{std::vector<std::uint8_t>(std::size_t{width} * height * 3), width, height};
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < image.rgb.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const std::size_t x = i / 3 % width;
    const std::size_t y = i / 3 / width;
    const std::size_t c = i % 3;
    image.rgb[i] = static_cast<std::uint8_t>((x * (c + 1) + y * (3 - c) + (seed >> 28)) & 0xff);
  }
  return image;
}

// An APP1 segment whose EXIF block holds just the orientation code.
Bytes exif_turn(std::uint32_t code) {
  return testing::exif_app1(
      testing::build_tiff(ByteOrder::Little, {testing::short_value(0x0112, code)}));
}

Bytes encode(std::uint32_t width, std::uint32_t height, const testing::JpegOptions& options) {
  return testing::encode_jpeg(sky(width, height), options);
}

// The stored rows as they arrive, each in its own place; `at_once` says
// whether it lets them arrive from several threads. One that does not
// checks that they come in order.
class StoredRows final : public RowSink {
 public:
  explicit StoredRows(bool at_once) : at_once_(at_once) {}
  Result<void, FormatsError> begin(std::uint32_t width, std::uint32_t height,
                                   Orientation code) override {
    width_ = width;
    code_ = code;
    rgb_.assign(std::size_t{width} * height * 3, 0);
    seen_.assign(height, 0);
    return Ok{};
  }
  void row8(std::uint32_t y, std::span<const std::uint8_t> rgb) override {
    if (!at_once_) {
      if (y != next_) out_of_order_ = true;
      next_ = y + 1;
    }
    seen_[y] += 1;
    std::copy(rgb.begin(), rgb.begin() + std::size_t{width_} * 3,
              rgb_.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * width_ * 3));
  }
  void row16(std::uint32_t, std::span<const std::uint16_t>) override { wrong_depth_ = true; }
  bool takes_rows_at_once() const override { return at_once_; }

  const std::vector<std::uint8_t>& rgb() const { return rgb_; }
  Orientation code() const { return code_; }
  // Every row exactly once, in order where that was asked, all 8-bit.
  bool complete() const {
    for (const std::uint8_t n : seen_) {
      if (n != 1) return false;
    }
    return !out_of_order_ && !wrong_depth_ && !seen_.empty();
  }

 private:
  bool at_once_;
  std::uint32_t width_ = 0;
  Orientation code_ = Orientation::Identity;
  std::vector<std::uint8_t> rgb_;
  std::vector<std::uint8_t> seen_;
  std::uint32_t next_ = 0;
  bool out_of_order_ = false;
  bool wrong_depth_ = false;
};

struct Serial {
  std::vector<std::uint8_t> rgb;
  Orientation code = Orientation::Identity;
};

Serial decode_serially(const Bytes& bytes) {
  const FilePtr file = open_memory(bytes);
  StoredRows sink(false);
  const DecodeLimits limits;
  const auto decoded = decode_jpeg(file.get(), sink, kOrientationFromFile, limits);
  EXPECT_TRUE(static_cast<bool>(decoded));
  EXPECT_TRUE(sink.complete());
  return {sink.rgb(), sink.code()};
}

struct BandCase {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
  testing::JpegOptions options;
};

TEST(BandedJpeg, GivesTheSerialRowsByteForByte) {
  const BandCase cases[] = {
      {"4:4:4", 96, 160, {}},
      {"4:2:2", 96, 160, {.luma_h = 2, .luma_v = 1}},
      {"4:2:0", 96, 160, {.luma_h = 2, .luma_v = 2}},
      {"4:4:0", 96, 160, {.luma_h = 1, .luma_v = 2}},
      {"grey", 96, 160, {.grey = true}},
      {"4:2:0, sides not multiples of 16", 101, 157, {.luma_h = 2, .luma_v = 2}},
      {"4:2:2, sides not multiples of 16", 77, 131, {.luma_h = 2, .luma_v = 1}},
      {"4:4:0, a last row of one line", 50, 145, {.luma_h = 1, .luma_v = 2}},
      {"grey, narrow and tall", 9, 301, {.grey = true}},
      {"4:2:0, four iMCU rows: two bands", 64, 64, {.luma_h = 2, .luma_v = 2}},
      {"4:4:4, four iMCU rows: two bands", 40, 32, {}},
      {"4:2:0, a restart marker every row",
       120,
       200,
       {.luma_h = 2, .luma_v = 2, .restart_rows = 1}},
      {"4:4:4, a restart marker every third row", 70, 150, {.restart_rows = 3}},
      {"4:2:2, restart markers", 88, 170, {.luma_h = 2, .luma_v = 1, .restart_rows = 2}},
      {"4:2:0, EXIF quarter turn", 96, 160, {.app1 = exif_turn(6), .luma_h = 2, .luma_v = 2}},
      {"4:4:4, EXIF half turn", 96, 160, {.app1 = exif_turn(3)}},
      // Tall pictures: many chunks of rows, so threads take turns at the
      // Huffman decoding and decoders continue, skip ahead or start afresh.
      {"4:2:0, many chunks", 72, 1400, {.luma_h = 2, .luma_v = 2}},
      {"4:2:0, many chunks, odd sides", 45, 1207, {.luma_h = 2, .luma_v = 2}},
      {"4:2:2, many chunks", 50, 1100, {.luma_h = 2, .luma_v = 1}},
      {"4:4:0, many chunks", 40, 1090, {.luma_h = 1, .luma_v = 2}},
      {"4:4:4, many chunks, restart markers", 48, 1100, {.restart_rows = 5}},
      {"4:2:0, many chunks, a restart marker every row",
       64,
       1500,
       {.luma_h = 2, .luma_v = 2, .restart_rows = 1}},
      {"grey, many chunks", 33, 1030, {.grey = true}},
  };
  for (const BandCase& c : cases) {
    const Bytes bytes = encode(c.width, c.height, c.options);
    const Serial serial = decode_serially(bytes);
    for (const std::uint32_t bands : {2u, 3u, 4u, 7u}) {
      for (const bool at_once : {true, false}) {
        StoredRows sink(at_once);
        EXPECT_TRUE(decode_jpeg_banded(bytes, sink, kOrientationFromFile, DecodeLimits{}, bands))
            << c.name << ", " << bands << " bands";
        EXPECT_TRUE(sink.complete()) << c.name << ", " << bands << " bands";
        EXPECT_TRUE(sink.rgb() == serial.rgb) << c.name << ", " << bands << " bands";
        EXPECT_EQ(sink.code(), serial.code) << c.name;
      }
    }
  }
}

// Damaged files: the banded decode declines them or gives the serial rows,
// never other rows; under the sanitizers, it never reads or writes outside
// its buffers whatever the entropy data says.
TEST(BandedJpeg, DamagedFilesGiveTheSerialRowsOrNone) {
  struct Damage {
    const char* name;
    std::size_t at_percent;  // where in the file, in hundredths of its size
    int kind;                // 0: flip 32 bytes, 1: cut there, 2: a marker there, 3: zeros
  };
  const Damage damages[] = {
      {"flipped near the start of the data", 8, 0},
      {"flipped in the middle", 50, 0},
      {"flipped near the end", 95, 0},
      {"cut in the first chunk", 5, 1},
      {"cut in the middle", 50, 1},
      {"cut just before the end", 99, 1},
      {"a stray marker in the middle", 40, 2},
      {"a stray marker near the end", 90, 2},
      {"zeroed in the middle", 60, 3},
  };
  const Bytes files[] = {
      encode(120, 1200, {.luma_h = 2, .luma_v = 2}),
      encode(64, 1100, {.restart_rows = 2}),
      encode(80, 900, {.grey = true}),
  };
  for (const Bytes& original : files) {
    for (const Damage& d : damages) {
      Bytes bytes = original;
      const std::size_t at = std::max<std::size_t>(bytes.size() * d.at_percent / 100, 700);
      switch (d.kind) {
        case 0:
          for (std::size_t i = at; i < std::min(bytes.size(), at + 32); ++i) bytes[i] ^= 0x5a;
          break;
        case 1: bytes.resize(at); break;
        case 2:
          bytes[at] = 0xff;
          bytes[at + 1] = 0xd9;
          break;
        default:
          std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 500)),
                    0);
      }
      const FilePtr file = open_memory(bytes);
      StoredRows serial(false);
      const bool serial_ok =
          static_cast<bool>(decode_jpeg(file.get(), serial, kOrientationFromFile, DecodeLimits{}));
      for (const std::uint32_t bands : {2u, 4u}) {
        StoredRows sink(true);
        if (!decode_jpeg_banded(bytes, sink, kOrientationFromFile, DecodeLimits{}, bands)) continue;
        EXPECT_TRUE(serial_ok) << d.name << ", " << bands << " bands";
        EXPECT_TRUE(sink.complete()) << d.name << ", " << bands << " bands";
        EXPECT_TRUE(sink.rgb() == serial.rgb()) << d.name << ", " << bands << " bands";
      }
    }
  }
}

TEST(BandedJpeg, AGivenOrientationOverridesTheFiles) {
  const Bytes bytes = encode(64, 96, {.app1 = exif_turn(6), .luma_h = 2, .luma_v = 2});
  StoredRows sink(true);
  ASSERT_TRUE(decode_jpeg_banded(bytes, sink, Orientation::MirrorX, DecodeLimits{}, 3));
  EXPECT_EQ(sink.code(), Orientation::MirrorX);
  EXPECT_TRUE(sink.rgb() == decode_serially(bytes).rgb);
}

TEST(BandedJpeg, DeclinesWhatItCannotBand) {
  struct Declined {
    const char* name;
    Bytes bytes;
  };
  Bytes truncated = encode(96, 160, {.luma_h = 2, .luma_v = 2});
  truncated.resize(truncated.size() * 2 / 3);
  const Declined cases[] = {
      {"progressive", encode(96, 160, {.progressive = true, .luma_h = 2, .luma_v = 2})},
      {"arithmetic coding", encode(96, 160, {.arithmetic = true})},
      {"a scan a component", encode(96, 160, {.scan_per_component = true})},
      {"CMYK", encode(96, 160, {.cmyk = true})},
      {"one iMCU row", encode(96, 16, {.luma_h = 2, .luma_v = 2})},
      {"two iMCU rows", encode(96, 32, {.luma_h = 2, .luma_v = 2})},
      {"three iMCU rows", encode(96, 24, {})},
      {"truncated", truncated},
      {"no bytes", {}},
      {"not a JPEG", Bytes(64, 0x5a)},
  };
  for (const Declined& c : cases) {
    StoredRows sink(true);
    EXPECT_FALSE(decode_jpeg_banded(c.bytes, sink, kOrientationFromFile, DecodeLimits{}, 4))
        << c.name;
  }
  StoredRows one(true);
  EXPECT_FALSE(
      decode_jpeg_banded(encode(96, 160, {}), one, kOrientationFromFile, DecodeLimits{}, 1))
      << "one band is the serial decode";
  DecodeLimits small;
  small.max_width = 95;
  StoredRows limited(true);
  EXPECT_FALSE(decode_jpeg_banded(encode(96, 160, {}), limited, kOrientationFromFile, small, 4))
      << "over the limits";
}

// What a banded decode asked of its caller's turn, step by step.
class RecordedTurn final : public BandTurn {
 public:
  void enter() override { steps.push_back("scan"); }
  void begin_bands(std::size_t samples) override {
    steps.push_back("bands of " + std::to_string(samples));
  }
  void leave(bool made) noexcept override { steps.push_back(made ? "made" : "left"); }

  std::vector<std::string> steps;
};

// A decode that bands decodes its scan in its caller's turn, begins its
// bands for its frame's samples and leaves with every row made; a sink that
// takes rows only in order has the turn left before the serial decode, a
// file that fails in its bands leaves with nothing made, and one that cannot
// band, or is turned, never enters.
TEST(BandedJpeg, TakesTheCallersTurnForItsBandsOnly) {
  Bytes truncated = encode(96, 160, {.luma_h = 2, .luma_v = 2});
  truncated.resize(truncated.size() * 2 / 3);
  const std::string small = "bands of " + std::to_string(96 * 160 * 3);
  struct TurnCase {
    const char* name;
    Bytes bytes;
    Orientation code;
    bool at_once;
    bool banded;
    std::vector<std::string> steps;
  };
  const TurnCase cases[] = {
      {"bands", encode(96, 160, {}), Orientation::Identity, true, true, {"scan", small, "made"}},
      {"pieces of a larger scan",
       encode(1024, 704, {.luma_h = 2, .luma_v = 2}),
       Orientation::MirrorX,
       true,
       true,
       {"scan", "bands of " + std::to_string(1024 * 704 * 3), "made"}},
      {"rows in order",
       encode(96, 160, {}),
       Orientation::Identity,
       false,
       true,
       {"scan", small, "left"}},
      {"cut short in its bands",
       truncated,
       Orientation::Identity,
       true,
       false,
       {"scan", small, "left"}},
      {"turned", encode(96, 160, {}), Orientation::Rotate90, false, true, {}},
      {"progressive",
       encode(96, 160, {.progressive = true}),
       Orientation::Identity,
       true,
       false,
       {}},
  };
  for (const TurnCase& c : cases) {
    StoredRows sink(c.at_once);
    RecordedTurn turn;
    EXPECT_EQ(decode_jpeg_banded(c.bytes, sink, c.code, DecodeLimits{}, 4, &turn), c.banded)
        << c.name;
    EXPECT_EQ(turn.steps, c.steps) << c.name;
    if (!c.banded) continue;
    EXPECT_TRUE(sink.complete()) << c.name;
    EXPECT_EQ(sink.rgb(), decode_serially(c.bytes).rgb) << c.name;
  }
}

// The frame's own sink takes rows at once only where each row has its own
// place already: a reused buffer of the frame's size, rows kept in order.
TEST(BandedJpeg, AFrameSinkTakesBandsIntoAReusedBuffer) {
  const SamplePoolScope pool;
  struct SinkCase {
    const char* name;
    Orientation code;
    bool pooled;
    bool at_once;
  };
  const SinkCase cases[] = {
      {"reused buffer", Orientation::Identity, true, true},
      {"reused buffer, mirrored", Orientation::MirrorX, true, true},
      {"reused buffer, half turn", Orientation::Rotate180, true, false},
      {"reused buffer, quarter turn", Orientation::Rotate90, true, false},
      {"fresh buffer", Orientation::Identity, false, false},
  };
  const Bytes bytes = encode(1024, 704, {.luma_h = 2, .luma_v = 2});
  const FilePtr file = open_memory(bytes);
  const DecodeLimits limits;
  for (const SinkCase& c : cases) {
    ASSERT_EQ(std::fseek(file.get(), 0, SEEK_SET), 0);
    ImageSink<std::uint16_t> serial(limits);
    ASSERT_TRUE(static_cast<bool>(decode_jpeg(file.get(), serial, c.code, limits)));
    const Rgb16Image expected = std::move(serial).finish();
    if (c.pooled) SamplePool::shared().give(std::vector<std::uint16_t>(expected.rgb.size(), 7));
    ImageSink<std::uint16_t> banded(limits);
    EXPECT_TRUE(decode_jpeg_banded(bytes, banded, c.code, limits, 4)) << c.name;
    EXPECT_EQ(banded.takes_rows_at_once(), c.at_once) << c.name;
    EXPECT_TRUE(std::move(banded).finish().rgb == expected.rgb) << c.name;
    SamplePool::shared().release();
  }
}

// An 8-bit frame in a reused buffer of its size gets upright rows written
// straight into their places, by the serial decode and by every band; the
// junk the buffer held must not show through, and turned rows still go
// through the sink's copy.
TEST(BandedJpeg, AnEightBitSinkHasUprightRowsWrittenInPlace) {
  const SamplePoolScope pool;
  struct PlaceCase {
    const char* name;
    Orientation code;
    bool pooled;
    bool in_place;
  };
  const PlaceCase cases[] = {
      {"reused buffer", Orientation::Identity, true, true},
      {"reused buffer, mirrored", Orientation::MirrorX, true, false},
      {"reused buffer, half turn", Orientation::Rotate180, true, false},
      {"fresh buffer", Orientation::Identity, false, false},
  };
  const Bytes bytes = encode(1024, 704, {.luma_h = 2, .luma_v = 1});
  const FilePtr file = open_memory(bytes);
  const DecodeLimits limits;
  for (const PlaceCase& c : cases) {
    for (const bool banded : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (banded ? ", banded" : ", serial"));
      ImageSink<std::uint8_t> plain(limits);
      ASSERT_EQ(std::fseek(file.get(), 0, SEEK_SET), 0);
      ASSERT_TRUE(static_cast<bool>(decode_jpeg(file.get(), plain, c.code, limits)));
      const Rgb8Image expected = std::move(plain).finish();

      if (c.pooled) SamplePool::shared().give(std::vector<std::uint8_t>(expected.rgb.size(), 0xA5));
      ImageSink<std::uint8_t> sink(limits);
      ASSERT_EQ(std::fseek(file.get(), 0, SEEK_SET), 0);
      const bool decoded = banded
                               ? decode_jpeg_banded(bytes, sink, c.code, limits, 3)
                               : static_cast<bool>(decode_jpeg(file.get(), sink, c.code, limits));
      ASSERT_TRUE(decoded);
      EXPECT_EQ(sink.place_row8(0) != nullptr, c.in_place);
      EXPECT_TRUE(std::move(sink).finish().rgb == expected.rgb);
      SamplePool::shared().release();
    }
  }
}

// The frame reader's banded load against its serial one. A pooled buffer of
// the frame's size lets the frame's sink take rows from the bands at once.
struct LoadCase {
  const char* name;
  Bytes bytes;
  bool pooled;
  bool upright = true;
};

// What a row watcher heard: the size, and each row's samples where it stood.
class RowsSeen final : public RowWatcher {
 public:
  void begin(std::uint32_t w, std::uint32_t h) override {
    width = w;
    rows.assign(std::size_t{w} * h * 3, 0);
  }
  void row(std::uint32_t y, const std::uint8_t* rgb, std::size_t stride) override {
    std::copy(rgb, rgb + stride, rows.begin() + static_cast<std::ptrdiff_t>(y * stride));
  }

  std::uint32_t width = 0;
  std::vector<std::uint8_t> rows;
};

void expect_same_load(const LoadCase& c, const TempDir& dir) {
  const auto path = dir.path() / "frame.jpg";
  testing::write_file(path, c.bytes);
  const auto serial = load_frame_auto(path);
  if (c.pooled && serial) {
    SamplePool::shared().give(std::vector<std::uint16_t>(serial->rgb().size(), 7));
  }
  const auto banded = load_frame_banded(path, 4);
  ASSERT_EQ(static_cast<bool>(banded), static_cast<bool>(serial)) << c.name;
  // The 8-bit samples are the frame's before their widening, or nothing
  // where the frame's load fails.
  if (c.pooled && serial) {
    SamplePool::shared().give(std::vector<std::uint8_t>(serial->rgb().size(), 7));
  }
  RowsSeen seen;
  const auto eight = load_jpeg_rgb8_banded(path, 4, &seen);
  ASSERT_EQ(eight.has_value(), static_cast<bool>(serial)) << c.name;
  if (!serial) {
    EXPECT_EQ(banded.error(), serial.error()) << c.name;
    return;
  }
  EXPECT_EQ(banded->width(), serial->width()) << c.name;
  EXPECT_EQ(banded->height(), serial->height()) << c.name;
  EXPECT_TRUE(banded->rgb().size() == serial->rgb().size() &&
              std::equal(banded->rgb().begin(), banded->rgb().end(), serial->rgb().begin()))
      << c.name;
  EXPECT_EQ(eight->width, serial->width()) << c.name;
  EXPECT_EQ(eight->height, serial->height()) << c.name;
  EXPECT_TRUE(eight->rgb.size() == serial->rgb().size() &&
              std::equal(eight->rgb.begin(), eight->rgb.end(), serial->rgb().begin(),
                         [](std::uint8_t v, std::uint16_t w) { return v * 257 == w; }))
      << c.name;
  // A watcher hears of an upright picture's rows as they stand in their
  // places, and of a turned picture nothing.
  EXPECT_EQ(seen.width, c.upright ? eight->width : 0u) << c.name;
  if (c.upright) {
    EXPECT_TRUE(seen.rows == eight->rgb) << c.name;
  }
}

TEST(BandedJpeg, LoadsTheSameFrameOrTheSameError) {
  const SamplePoolScope pool;
  // 1024 × 704 × 3 samples are enough for the pool to keep the buffer.
  const Bytes big = encode(1024, 704, {.luma_h = 2, .luma_v = 2});
  Bytes truncated = big;
  truncated.resize(big.size() * 3 / 5);
  Bytes corrupt = big;
  for (std::size_t i = big.size() / 2; i < big.size() / 2 + 64; ++i) corrupt[i] ^= 0x5a;
  Bytes mirrored_big = encode(1024, 704, {.app1 = exif_turn(2)});
  const LoadCase cases[] = {
      {"rows at once", big, true},
      {"rows one at a time", big, false},
      {"mirrored, rows at once", mirrored_big, true, false},
      {"quarter turn", encode(1024, 704, {.app1 = exif_turn(8), .luma_h = 2, .luma_v = 2}), true,
       false},
      {"truncated after the rows began", truncated, true},
      {"corrupt entropy data", corrupt, true},
      {"progressive", encode(1024, 704, {.progressive = true}), true},
      {"small", encode(40, 30, {}), false},
      {"empty", {}, false},
  };
  for (const LoadCase& c : cases) {
    const TempDir dir;
    expect_same_load(c, dir);
  }
}

TEST(BandedJpeg, EightBitLoadsTakeOnlyJpegContent) {
  const TempDir dir;
  const auto png = dir.path() / "frame.png";
  testing::write_file(png,
                      testing::encode_png(64, 64, std::vector<std::uint16_t>(64 * 64 * 3, 9), {}));
  EXPECT_TRUE(load_frame_auto(png));
  EXPECT_FALSE(load_jpeg_rgb8_banded(png, 4));
  // JPEG content is JPEG whatever the name says.
  const auto named = dir.path() / "jpeg.tif";
  testing::write_file(named, encode(64, 64, {}));
  const auto eight = load_jpeg_rgb8_banded(named, 4);
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->width, 64u);
  EXPECT_FALSE(load_jpeg_rgb8_banded(dir.path() / "missing.jpg", 4));
}

}  // namespace banded_decode_tests
}  // namespace lumivane::formats
